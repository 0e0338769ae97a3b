// The hand-over between a running copy and the one it starts with more rights: the shell
// line that starts the new copy, and the new copy's wait for the old one to end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/clock.h"

namespace tavrel {

// The quoted program path, the current arguments but "--connect", "--autostart" and
// "--wait-pid=...", then "--connect" when asked, "--wait-pid=<pid>", and a redirection that
// puts the new copy in the background.
std::string relaunchLine(const std::string& ownPath, const std::vector<std::string>& args, bool connect, pid_t pid);

// At start: when "--wait-pid=<n>" names a process, waits until it is gone (at most 10 s),
// then 300 ms more. Without a usable id it returns at once.
void waitForParentExit(const std::vector<std::string>& args, Clock& clock = Clock::system());

}  // namespace tavrel
