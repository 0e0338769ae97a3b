/*
 * Covers both ends of a relaunch: one function writes the shell line carrying the old copy's pid,
 * the other reads that pid in the new copy and polls until the process ends.
 */
#include "platform/admin.h"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <stop_token>

#include "platform/quote.h"

namespace tavrel {

namespace {
constexpr std::string_view kWaitPid = "--wait-pid=";

// A process we may not signal still exists.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }
}  // namespace

std::string relaunchLine(const std::string& ownPath, const std::vector<std::string>& args, bool connect, pid_t pid) {
  std::string line = shellQuote(ownPath);
  // Starts at 1 because ownPath already stands for args[0].
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An old --wait-pid must go, since waitForParentExit acts on the first one it finds.
    if (a == "--connect" || a == "--autostart" || a.starts_with(kWaitPid)) continue;
    line += " " + shellQuote(a);
  }
  if (connect) line += " --connect";
  line += " --wait-pid=" + std::to_string(pid);
  // The & lets the shell return at once; otherwise it would wait for a copy that is itself waiting
  // for this one.
  line += " > /dev/null 2>&1 &";
  return line;
}

void waitForParentExit(const std::vector<std::string>& args, Clock& clock) {
  using namespace std::chrono_literals;
  for (size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with(kWaitPid)) continue;
    const std::string_view text = std::string_view(args[i]).substr(kWaitPid.size());
    long long pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // Only a whole positive id: kill(0) or kill(-n) would probe process groups.
    if (ec != std::errc() || end == text.data() || pid <= 0 || pid > INT32_MAX) return;
    const std::stop_token never;
    const auto deadline = clock.now() + 10s;
    while (clock.now() < deadline && alive(static_cast<pid_t>(pid))) {
      clock.sleepFor(never, 200ms);
    }
    clock.sleepFor(never, 300ms);
    return;
  }
}

}  // namespace tavrel
