/*
 * Autostart is read from the file system alone: an entry at the launch agent path means on.
 */
#include "sysproxy_darwin.h"

#include <sys/stat.h>

namespace tavrel {

std::string launchAgentPath(const ProcessFacts& facts) {
  return facts.home.value_or("") + "/Library/LaunchAgents/com.brisel.vpn.plist";
}

bool autostartEnabled(const ProcessFacts& facts) {
  // Without a home the path would name the system-wide /Library.
  if (!facts.home) return false;
  struct stat st {};
  return ::stat(launchAgentPath(facts).c_str(), &st) == 0;
}

}  // namespace tavrel
