// macOS facts: the loader reports the executable path as started (links unresolved);
// configuration lives under ~/Library/Application Support.
#include <crt_externs.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/system.h"

namespace tavrel {

Result<std::string> executablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return fail("_NSGetExecutablePath failed");
  static const std::string startDir = [] {
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
  }();
  return absoluteExecutablePath(buf.data(), startDir);
}

std::vector<std::string> processArguments() {
  std::vector<std::string> args;
  char** argv = *_NSGetArgv();
  for (int i = 0; i < *_NSGetArgc(); ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

// TUN on the Mac needs the superuser; no capability stands in for it.
bool hasNetAdminCapability() { return false; }

std::optional<std::string> ProcessFacts::userConfigDir() const {
  if (!home) return std::nullopt;
  return *home + "/Library/Application Support";
}

}  // namespace tavrel
