// Linux facts: the path the program was started by comes from the loader's auxiliary vector
// (links not resolved), the arguments and capabilities from /proc; configuration follows XDG.
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/system.h"

namespace tavrel {

Result<std::string> executablePath() {
  static const std::string startDir = [] {
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
  }();
  // The file name handed to execve, as the kernel saw it; unlike /proc/self/exe it keeps
  // links unresolved, and unlike argv[0] the caller cannot make it name another file.
  if (const auto* fn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); fn && *fn) {
    return absoluteExecutablePath(fn, startDir);
  }
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> processArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool hasNetAdminCapability() {
  constexpr int kCapNetAdmin = 12;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("CapEff:")) continue;
    std::istringstream hex(line.substr(7));
    unsigned long long caps = 0;
    hex >> std::hex >> caps;
    return (caps >> kCapNetAdmin) & 1;
  }
  return false;
}

std::optional<std::string> ProcessFacts::userConfigDir() const {
  if (xdgConfigHome && xdgConfigHome->starts_with('/')) return *xdgConfigHome;
  if (!home) return std::nullopt;
  return *home + "/.config";
}

}  // namespace tavrel
