// Start-up's pure parts: the command-line switches and the Windows web-view options.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrel {

struct Switches {
  bool autostart = false;  // "--autostart", from the login item
  bool connect = false;    // "--connect", from the administrator relaunch
  bool bridgeTest = false; // "--bridge-test": no window, no tray; the one-time address on stdout

  bool startHidden() const { return autostart && !connect; }
  bool autoConnect() const { return autostart || connect; }
};

// Every argument after the program name is compared byte for byte; others are ignored.
Switches parseSwitches(int argc, const char* const* argv);

struct WebViewOptions {
  std::vector<std::string> browserArgs;
};

// Options for the Windows web view: a remote-debugging port when "KRV_DEBUG_PORT" is set
// and not empty. `debugPort` is that variable's value (none when unset).
WebViewOptions windowsOpts(const std::optional<std::string>& debugPort);
// The same, read from this process's environment.
WebViewOptions windowsOpts();

}  // namespace tavrel
