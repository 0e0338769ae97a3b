#include <net/route.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "core/net/errors.h"
#include "core/tun/route_socket.h"

namespace tavrel::core::tun {
namespace {

std::unexpected<Error> sysFail(const std::string& what, int err = errno) {
  return std::unexpected(osError(what, {err, std::system_category()}));
}

std::string describe(const rtmsg::Request& r) {
  const char* verb = r.type == rtmsg::kAdd ? "add" : r.type == rtmsg::kDelete ? "delete" : "get";
  return std::string("route ") + verb + (r.dst.v6 ? " (IPv6)" : " (IPv4)") + " /" + std::to_string(r.prefixLen);
}

}  // namespace

Result<RouteSocket> RouteSocket::open() {
  const int fd = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (fd < 0) return sysFail("routing socket");
  RouteSocket s(fd);
  // Answers come at once; the limit is for a kernel that drops ours from a full queue.
  const timeval wait{1, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return sysFail("routing socket time-out");
  return s;
}

RouteSocket::~RouteSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Status RouteSocket::send(rtmsg::Request& r) {
  r.pid = ::getpid();
  r.seq = ++seq_;
  const auto msg = rtmsg::buildRequest(r);
  const ssize_t n = ::write(fd_, msg.data(), msg.size());
  if (n < 0) return sysFail(describe(r));
  if (static_cast<std::size_t>(n) != msg.size()) return fail(describe(r) + ": short write");
  return {};
}

Status RouteSocket::change(rtmsg::Request r) {
  // The kernel answers a change by the write's own result; the copy it also sends to every
  // routing socket is not awaited (the socket lives for one batch).
  return send(r);
}

Result<rtmsg::Reply> RouteSocket::defaultRoute(bool v6) {
  rtmsg::Request r;
  r.type = rtmsg::kGet;
  r.dst.v6 = v6;
  r.prefixLen = 0;
  if (auto st = send(r); !st) return std::unexpected(st.error());
  // Every routing socket hears every change: skip to our answer.
  uint8_t buf[2048];
  for (int i = 0; i < 256; ++i) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail(errno == EAGAIN ? describe(r) + ": no answer" : describe(r));
    }
    auto m = rtmsg::parseMessage({buf, static_cast<std::size_t>(n)});
    if (!m || m->pid != r.pid || m->seq != r.seq || m->type != rtmsg::kGet) continue;
    if (m->error) return sysFail(describe(r), m->error);
    if (!m->dst || m->ifindex == 0) return fail(describe(r) + ": the answer names no interface");
    return *m;
  }
  return fail(describe(r) + ": no answer among the routing socket's messages");
}

Result<std::vector<rtmsg::Reply>> RouteSocket::routesWith(int flags) {
  int mib[6] = {CTL_NET, PF_ROUTE, 0, 0, NET_RT_FLAGS, flags};
  std::vector<uint8_t> buf;
  // The table may grow between asking its size and reading it: ask again, with room.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::size_t size = 0;
    if (::sysctl(mib, 6, nullptr, &size, nullptr, 0) != 0) return sysFail("routing table size");
    buf.resize(size + size / 4 + 512);
    size = buf.size();
    if (::sysctl(mib, 6, buf.data(), &size, nullptr, 0) == 0) {
      buf.resize(size);
      auto all = rtmsg::parseDump(buf);
      if (!all) return std::unexpected(all.error());
      std::vector<rtmsg::Reply> out;
      for (auto& m : *all) {
        if ((m.flags & flags) == flags) out.push_back(std::move(m));
      }
      return out;
    }
    if (errno != ENOMEM) return sysFail("routing table");
  }
  return fail("routing table: it kept growing while read");
}

}  // namespace tavrel::core::tun
