/*
 * Starts the helper process with one end of a socket pair and turns each operation into a request
 * and a reply on the other end. The device, route and mark operations encode their request and go
 * through call, which holds a mutex for the whole exchange so that concurrent callers do not
 * interleave. Destruction closes the socket first, which tells the helper to finish, and then
 * reaps the process.
 */
#include "core/tun/helper_client.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/net/errors.h"
#include "core/tun/helper_protocol.h"
#include "core/tun/helper_socket.h"

namespace tavrel::core::tun {

// A decoded reply and the descriptor that came with it, or -1. It is a plain int, so whoever
// receives it has to close it.
struct ReplyWithFd {
  helper::Reply reply;
  int fd = -1;
};

namespace {

constexpr int kHelperFd = 3;  // where the helper finds its end of the pair
constexpr int kReplyWaitSeconds = 20;
// The first answer may wait for a person: the helper asks polkit, which may ask for a password.
constexpr int kDeviceWaitSeconds = 180;
constexpr int kExitWaitMs = 10'000;

}  // namespace

Result<std::unique_ptr<HelperClient>> HelperClient::start(const std::string& path) {
  if (path.empty() || path[0] != '/') return fail("tun helper: not an absolute path: " + path);
  int pair[2];
  // Close-on-exec keeps our end out of the helper; if it held a copy, closing ours would not end
  // the conversation.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(osError("tun helper: socketpair", {errno, std::system_category()}));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pair[1], kHelperFd);  // dup2 leaves the copy open across exec
  const std::string fdArg = std::to_string(kHelperFd);
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--socket"), const_cast<char*>(fdArg.c_str()),
                  nullptr};
  char* envp[] = {nullptr};  // nothing of ours steers it
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno. Our copy of the helper's end is
  // closed either way: kept open, it would hide the helper's death from receiveMessage.
  const int rv = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pair[1]);
  if (rv != 0) {
    ::close(pair[0]);
    return std::unexpected(osError("tun helper: start " + path, {rv, std::system_category()}));
  }
  return std::unique_ptr<HelperClient>(new HelperClient(pair[0], pid));
}

HelperClient::~HelperClient() {
  ::close(sock_);
  // The helper undoes its routes and rules, then exits: wait for that, on the process itself.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // Stays false without a pidfd, and then the helper is killed without the wait.
  bool exited = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    exited = ::poll(&p, 1, kExitWaitMs) == 1;
    ::close(pidfd);
  }
  if (!exited) ::kill(pid_, SIGKILL);
  // The pid cannot be reused until this reaps the child, so the kill above reaches no other
  // process.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Result<ReplyWithFd> HelperClient::call(const std::vector<uint8_t>& request, int fd, bool withDevice) {
  std::lock_guard lock(mu_);
  // Replies are bounded: a helper that hangs fails the request instead of the caller.
  const timeval tv{withDevice ? kDeviceWaitSeconds : kReplyWaitSeconds, 0};
  // Set again on each call, since one socket serves both waits: 180 seconds with a device, 20
  // without.
  setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (auto st = helper::sendMessage(sock_, request, fd); !st) return std::unexpected(st.error());
  auto got = helper::receiveMessage(sock_);
  if (!got) return std::unexpected(got.error());
  if (got->closed) return fail("tun helper: it ended the conversation");
  ReplyWithFd out;
  out.fd = got->fd;
  auto reply = helper::decodeReply(got->bytes, withDevice);
  // A descriptor must be there exactly when a device was asked for; one that comes with a bad or
  // refused reply is closed here so it does not leak.
  if (!reply || !reply->ok || (withDevice != (out.fd >= 0))) {
    if (out.fd >= 0) ::close(out.fd);
    if (!reply) return std::unexpected(reply.error());
    if (!reply->ok) return fail("tun helper: " + reply->text);
    return fail("tun helper: a reply without the descriptor it promised");
  }
  out.reply = std::move(*reply);
  return out;
}

Result<Interface> HelperClient::openDevice(const std::string& name, uint32_t mtu, uint32_t address,
                                           uint8_t prefixLen, bool offload) {
  auto r = call(helper::encode(helper::OpenDevice{name, mtu, address, prefixLen, offload}), -1, true);
  if (!r) return std::unexpected(r.error());
  return Interface{r->fd, r->reply.name, static_cast<int>(r->reply.ifindex), offload};
}

Status HelperClient::installRoutes(bool strict) {
  auto r = call(helper::encode(helper::InstallRoutes{strict}), -1, false);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::error_code HelperClient::markSocket(int fd) {
  auto r = call(helper::encode(helper::MarkSocket{}), fd, false);
  // An empty error_code means success, so an error that carries only text is given a code here.
  if (!r) return r.error().code ? r.error().code : std::make_error_code(std::errc::operation_not_permitted);
  return {};
}

}  // namespace tavrel::core::tun
