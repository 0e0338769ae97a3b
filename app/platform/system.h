// The seams to the operating system: the facts of this process, and the one way to run a
// system tool. Tests construct their own facts and a recording runner.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace tavrel {

struct ProcessFacts {
  uid_t euid = 0;
  pid_t pid = 0;
  Result<std::string> ownPath = fail("no executable path");  // as started, links not resolved
  std::vector<std::string> args;    // the argument vector, program name first
  bool netAdmin = false;            // CAP_NET_ADMIN in the effective set (Linux)
  std::optional<std::string> home;  // HOME; none when it cannot be determined
  std::optional<std::string> xdgConfigHome;  // XDG_CONFIG_HOME (Linux desktops only)
  std::optional<std::string> xdgStateHome;   // XDG_STATE_HOME (Linux desktops only)
  std::string tmpDir;               // TMPDIR, or "/tmp"
  std::string desktop;              // XDG_CURRENT_DESKTOP (Linux desktops only)
  std::string kdeVersion;           // KDE_SESSION_VERSION (Linux desktops only)

  // Read once at start.
  static ProcessFacts current();

  // The user configuration folder (platform convention), or none without a home.
  std::optional<std::string> userConfigDir() const;
};

// Platform backends (system_linux.cpp, system_mac.cpp).
Result<std::string> executablePath();  // as the system reports it, made absolute
std::vector<std::string> processArguments();
bool hasNetAdminCapability();

// A reported executable path made absolute against the start directory ("./" dropped first).
std::string absoluteExecutablePath(const std::string& reported, const std::string& cwd);

struct RunResult {
  int exitCode = -1;  // exit status, or 128 + signal number when killed
  std::string out;    // captured standard output
  std::string err;    // captured standard error
};

// Runs a system tool by absolute path with its argument vector, never through a shell
// (a shell runs only when `path` is the shell itself).
class Runner {
 public:
  virtual ~Runner() = default;
  // Fails only when the tool could not be started; a non-zero exit is a result.
  virtual Result<RunResult> run(const std::string& path, const std::vector<std::string>& args) = 0;
};

// posix_spawn with pipes for both outputs; the child inherits the environment.
class ProcessRunner final : public Runner {
 public:
  Result<RunResult> run(const std::string& path, const std::vector<std::string>& args) override;
};

}  // namespace tavrel
