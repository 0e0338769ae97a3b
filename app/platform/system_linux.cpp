// Linux facts: the kernel reports the executable through /proc; configuration follows XDG.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system.h"

namespace tavrel {

Result<std::string> executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> ProcessFacts::userConfigDir() const {
  if (xdgConfigHome && xdgConfigHome->starts_with('/')) return *xdgConfigHome;
  if (!home) return std::nullopt;
  return *home + "/.config";
}

}  // namespace tavrel
