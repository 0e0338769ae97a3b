// The Linux desktop integration, reached only through the runner seam: the system proxy of
// GNOME (gsettings) and KDE (kioslaverc), commands run as root through pkexec, and the XDG
// autostart entry.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace tavrel {

class LinuxProxy {
 public:
  // KDE's settings are written too when `desktop` (XDG_CURRENT_DESKTOP) names KDE;
  // `kdeVersion` picks the tools' generation.
  LinuxProxy(Runner& runner, LinuxTools tools, const std::string& desktop, const std::string& kdeVersion);

  Status setSystemProxy(const std::string& listen);
  Status clearSystemProxy();
  bool systemProxyIsOurs();
  // Runs shell lines, joined with " ; ", as root through pkexec.
  Status runPrivileged(const std::vector<std::string>& lines);

 private:
  using Call = std::vector<std::string>;  // tool path, then its arguments
  Status runAll(const std::vector<Call>& calls);
  std::vector<Call> gnomeSet(const std::string& host, const std::string& port) const;
  std::vector<Call> kdeSet(const std::string& host, const std::string& port) const;
  std::string read(const Call& call);
  void notifyKde();

  Runner& runner_;
  LinuxTools tools_;
  bool kde_;
  std::string kwrite_, kread_;
};

// A GVariant text literal of a string (gsettings reads its values in that form).
std::string gvariantQuote(const std::string& text);

// $XDG_CONFIG_HOME/autostart/tavrel.desktop (else ~/.config/autostart/...).
std::string autostartEntryPath(const ProcessFacts& facts);
// The desktop entry that starts `programPath` with "--autostart".
std::string autostartEntry(const std::string& programPath);
Status setAutostartEntry(const ProcessFacts& facts, bool on);

}  // namespace tavrel
