/*
 * Sends and receives single datagrams on a Unix socket, with a descriptor beside them as ancillary
 * data. Both directions retry on EINTR and report other failures with their errno. On receipt the
 * descriptors are gathered before the message is judged, so that a rejected one can have them all
 * closed.
 */
#include "core/tun/helper_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/net/errors.h"

namespace tavrel::core::tun::helper {

Status sendMessage(int sock, std::span<const uint8_t> bytes, int fd) {
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  ssize_t n;
  // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end the
  // process.
  do n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(osError("tun helper: send", {errno, std::system_category()}));
  return {};
}

Result<Received> receiveMessage(int sock) {
  Received r;
  r.bytes.resize(kMessageMax);
  iovec iov{r.bytes.data(), r.bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for more descriptors than the one allowed, so that a message with two is received whole
  // and refused by its count.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  int flags = 0;
#ifdef MSG_CMSG_CLOEXEC
  flags |= MSG_CMSG_CLOEXEC;
#endif
  ssize_t n;
  do n = ::recvmsg(sock, &msg, flags);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(osError("tun helper: receive", {errno, std::system_category()}));
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // CMSG_LEN(0) is the header alone: on 64-bit Linux 16 bytes, so a cmsg_len of 20 gives (20 -
    // 16) / 4 = 1 descriptor.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  const bool cut = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  if (cut || fds.size() > 1) {
    for (const int fd : fds) ::close(fd);
    return fail(cut ? "tun helper: message too long" : "tun helper: more than one descriptor in a message");
  }
  if (!fds.empty()) r.fd = fds[0];
  r.bytes.resize(static_cast<std::size_t>(n));
  r.closed = n == 0 && r.fd < 0;
  return r;
}

}  // namespace tavrel::core::tun::helper
