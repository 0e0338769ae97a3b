/*
 * Gathers the facts of the running process and runs system tools as child processes with their
 * output captured. The facts come from environment variables and the platform backend's functions,
 * taken as one snapshot. A run opens two pipes, spawns the child with them as its outputs, closes
 * the parent's write ends, reads both pipes to the end and only then waits for the exit status. A
 * child blocked on a full pipe would never exit, so waiting first could hang.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/descriptors.h"

extern char** environ;

namespace tavrel {

namespace {

std::optional<std::string> envText(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty text counts as unset, so an empty TMPDIR still yields "/tmp".
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { closeAll(); }
  void closeAll() {
    for (int& f : fd) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }
};

// Reads both pipes until each reaches end of file.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // poll ignores a negative descriptor, so a finished pipe can stay in the array. Any event
      // leads to a read, since a hang-up may come without POLLIN and the read then reports end of
      // file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::string absoluteExecutablePath(const std::string& reported, const std::string& cwd) {
  if (reported.empty() || reported.front() == '/') return reported;
  std::string rel = reported;
  if (rel.starts_with("./")) rel.erase(0, 2);
  // With cwd "/opt", "./app" becomes "/opt/app"; an empty cwd leaves the path relative.
  if (cwd.empty() || cwd.back() == '/') return cwd + rel;
  return cwd + "/" + rel;
}

ProcessFacts ProcessFacts::current() {
  ProcessFacts f;
  f.euid = ::geteuid();
  f.pid = ::getpid();
  f.home = envText("HOME");
  f.xdgConfigHome = envText("XDG_CONFIG_HOME");
  f.xdgStateHome = envText("XDG_STATE_HOME");
  f.tmpDir = envText("TMPDIR").value_or("/tmp");
  f.desktop = envText("XDG_CURRENT_DESKTOP").value_or("");
  f.kdeVersion = envText("KDE_SESSION_VERSION").value_or("");
  f.ownPath = executablePath();
  f.args = processArguments();
  f.netAdmin = hasNetAdminCapability();
  return f;
}

Result<RunResult> ProcessRunner::run(const std::string& path, const std::vector<std::string>& args) {
  Pipe out, err;
  if (openPipe(out.fd) != 0 || openPipe(err.fd) != 0) {
    return fail(std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(path + ": " + std::strerror(rc));

  ::close(out.fd[1]);
  // While the parent holds a write end, drain never sees end of file; -1 keeps ~Pipe from closing
  // the number again.
  out.fd[1] = -1;
  ::close(err.fd[1]);
  err.fd[1] = -1;

  RunResult r;
  drain(out.fd[0], err.fd[0], r.out, r.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("waitpid: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child killed by SIGKILL (9) gives 137.
    r.exitCode = 128 + WTERMSIG(status);
  }
  return r;
}

}  // namespace tavrel
