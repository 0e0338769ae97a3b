/*
 * Runs the server as a child process, tracked by its pid and the write end of its stdin pipe.
 * start() first stops an earlier child, then spawns a new one and reads its stdout until it
 * reports its port, which a later start() asks for again. stop() sends SIGTERM and falls back on
 * kill(), which also closes the pipe when no child runs.
 */
#include "support/hy2_peer.h"
#include "support/paths.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <utility>
#include <vector>

extern char** environ;

namespace tavrel::test {

std::string Hy2Peer::binary() { return sourcePath("tests/hy2peer/bin/hy2peer"); }

std::string Hy2Peer::start() {
  stop();
  if (access(binary().c_str(), X_OK) != 0) return "the test peer is not built: run tests/hy2peer/build.sh";
  std::vector<std::string> args{binary(),
                                "-listen",
                                settings_.host + ":" + std::to_string(port_ ? port_ : settings_.port),
                                "-cert",
                                settings_.certFile,
                                "-key",
                                settings_.keyFile,
                                "-password",
                                settings_.password,
                                "-bandwidth",
                                std::to_string(settings_.bandwidth)};
  if (settings_.disableUdp) args.push_back("-disable-udp");
  if (!settings_.allow.empty()) args.insert(args.end(), {"-allow", settings_.allow});
  args.push_back("-exit-with-stdin");
  // Built only once args is complete: these pointers lead into its strings, which a later
  // push_back could move.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The peer's stdin is a pipe that only we hold open: it exits when this process dies.
  int out[2], in[2];
  // Close-on-exec keeps the pipes' own descriptors out of the child; the dup2 copies below lose
  // the flag and become its stdin and stdout.
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  if (pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  int rv = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With our copy of the write end closed, read() sees end of file if the child dies early.
  close(out[1]);
  close(in[0]);
  stdin_ = in[1];
  if (rv != 0) {
    close(out[0]);
    pid_ = -1;
    return "cannot start the test peer";
  }
  // Wait for "listening 127.0.0.1:PORT".
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  auto colon = line.rfind(':');
  if (line.rfind("listening ", 0) != 0 || colon == std::string::npos) {
    stop();
    return "the test peer did not start: " + line;
  }
  port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
  return {};
}

void Hy2Peer::kill() {
  if (stdin_ >= 0) close(std::exchange(stdin_, -1));
  // kill(2) with pid -1 would signal every process we may signal, so this guard has to come first.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void Hy2Peer::stop() {
  // Without a child there may still be a stdin pipe to close, which kill() does.
  if (pid_ <= 0) return kill();
  // A process descriptor turns readable when the process exits: wait on that, not on a clock.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  ::kill(pid_, SIGTERM);
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const bool exited = poll(&p, 1, 10'000) == 1;
    close(pidfd);
    if (exited && waitpid(pid_, nullptr, 0) == pid_) {
      pid_ = -1;
      return;
    }
  }
  kill();
}

}  // namespace tavrel::test
