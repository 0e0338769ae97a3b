// The macOS system integration, reached only through the runner seam: the system proxy of
// every enabled network service, commands run with administrator rights behind the
// system's password dialog, and the login item.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace tavrel {

// The prompt of the administrator password dialog, the same for every caller.
inline constexpr std::string_view kPrivilegePrompt = "Tavrel需要修改网络代理设置";

class SystemProxy {
 public:
  explicit SystemProxy(Runner& runner, DarwinTools tools = {})
      : runner_(runner), tools_(std::move(tools)) {}

  using Command = std::vector<std::string>;  // networksetup arguments

  // Enabled network services, in the tool's order; empty when the listing fails.
  std::vector<std::string> networkServices();
  // Points the web, secure web and SOCKS proxies of every service at `listen`.
  Status setSystemProxy(const std::string& listen);
  // Switches the three proxies off; host, port and bypass list stay.
  Status clearSystemProxy();
  // The system HTTP proxy is on and points at the loopback address.
  bool systemProxyIsOurs();

  // Runs each command with the user's rights; at the first failure, the whole list once
  // more with administrator rights.
  Status applyNetworkCommands(const std::vector<Command>& commands);
  // Runs shell lines, joined with " ; ", with administrator rights through osascript.
  Status runPrivileged(const std::vector<std::string>& lines);

  const DarwinTools& tools() const { return tools_; }

 private:
  Runner& runner_;
  DarwinTools tools_;
};

// ~/Library/LaunchAgents/com.brisel.vpn.plist
std::string launchAgentPath(const ProcessFacts& facts);
// The login item exists; looked up anew on every call.
bool autostartEnabled(const ProcessFacts& facts);
// The launch agent's property list for the program at `programPath`.
std::string launchAgentPlist(const std::string& programPath);
// Writes (or removes) the launch agent; removing one that is not there succeeds.
Status setAutostart(const ProcessFacts& facts, bool on);

}  // namespace tavrel
