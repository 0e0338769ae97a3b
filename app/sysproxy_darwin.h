// The macOS system integration reached through the runner seam: system proxy, privileged
// commands and the login item.
#pragma once

#include <string>

#include "system.h"

namespace tavrel {

// ~/Library/LaunchAgents/com.brisel.vpn.plist
std::string launchAgentPath(const ProcessFacts& facts);
// The login item exists; looked up anew on every call.
bool autostartEnabled(const ProcessFacts& facts);

}  // namespace tavrel
