// macOS declares IPV6_RECVPKTINFO and IPV6_PKTINFO (RFC 3542) only under this, and it must
// come before any system header.
#if defined(__APPLE__) && !defined(__APPLE_USE_RFC_3542)
#define __APPLE_USE_RFC_3542 1
#endif

#include "core/inbound/udp_forward.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "core/net/errors.h"
#include "core/net/signal.h"
#include "core/route/router.h"

namespace tavrel::core {
namespace {

// The 16-bit UDP length keeps a datagram below this, so a receive does not cut one short.
constexpr std::size_t kMaxDatagram = 64 * 1024;
// With full-size datagrams this is about 2 MiB waiting for one client.
constexpr std::size_t kQueuedPerClient = 32;  // waiting for the outbound; more are dropped
constexpr std::size_t kMaxClients = 4096;     // associations at once; new clients beyond wait

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Must be called right after the failed call, before anything else can change errno.
std::error_code lastError() { return {errno, std::system_category()}; }

// A UDP socket that tells the local address each datagram was sent to and sends from a
// given local address: bound to a wildcard address it serves every local address, and a
// client expects its answer from the one it wrote to.
class PktInfoSocket {
 public:
  // The socket's family follows `host`, which must be a literal address: a name fails here, as
  // nothing is resolved. The packet-info option is set before bind, so it is already on when the
  // first datagram can arrive.
  static Result<PktInfoSocket> open(const asio::any_io_executor& ex, const std::string& host, uint16_t port) {
    const std::string where = "listen udp " + Destination{host, port}.str();
    std::error_code ec;
    const auto addr = asio::ip::make_address(host, ec);
    if (ec) return fail(where + ": invalid address");
    const asio::ip::udp::endpoint ep(addr, port);
    asio::ip::udp::socket s(ex);
    s.open(ep.protocol(), ec);
    if (ec) return std::unexpected(osError(where + ": socket", ec));
    const int on = 1;
    // On an IPv6 socket the IPv6 form also reports IPv4 clients, as mapped addresses.
    const int rv = addr.is_v4() ? ::setsockopt(s.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on)
                                : ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    if (rv != 0) return std::unexpected(osError(where + ": setsockopt", lastError()));
    s.bind(ep, ec);
    if (ec) return std::unexpected(osError(where + ": bind", ec));
    return PktInfoSocket(std::move(s));
  }

  // One datagram; `local` is the address it was sent to, unspecified if the system did not say.
  asio::awaitable<std::size_t> receive(asio::mutable_buffer buf, asio::ip::udp::endpoint& from,
                                       asio::ip::address& local, std::error_code& ec) {
    // Tries the read first and waits only when nothing is there. The msghdr is built anew on each
    // pass, because recvmsg overwrites its lengths.
    for (;;) {
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))];
      msghdr msg{};
      msg.msg_name = from.data();
      msg.msg_namelen = static_cast<socklen_t>(from.capacity());
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
      if (n >= 0) {
        // The endpoint takes the length the kernel wrote, so that it compares correctly as a key
        // of the client map.
        from.resize(msg.msg_namelen);
        local = asio::ip::address();
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi;
            // Copied out rather than cast, so that the struct's alignment in the control buffer
            // does not matter.
            std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &pi.ipi_addr, b.size());
            local = asio::ip::address_v4(b);
          } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &pi.ipi6_addr, b.size());
            local = asio::ip::address_v6(b);
          }
        }
        ec.clear();
        co_return static_cast<std::size_t>(n);
      }
      const std::error_code err = lastError();
      if (err == std::errc::interrupted) continue;
      // Only "nothing to read yet" goes on to the wait; other errors go to the caller with a count
      // of 0.
      if (err != std::errc::resource_unavailable_try_again && err != std::errc::operation_would_block) {
        ec = err;
        co_return 0;
      }
      co_await sock_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return 0;
    }
  }

  // Sends from `local` unless it is unspecified.
  asio::awaitable<void> send(asio::const_buffer buf, const asio::ip::udp::endpoint& to,
                             const asio::ip::address& local, std::error_code& ec) {
    // The iovec, control buffer and msghdr live in the coroutine frame and survive a wait, but
    // they only point at the payload and `to`, which the caller must keep alive until this
    // completes.
    iovec iov{const_cast<void*>(buf.data()), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Without a control message the system picks the source address itself.
    if (!local.is_unspecified()) {
      msg.msg_control = control;
      // `to` came from this same socket, so its protocol is the socket's family. An IPv4 client of
      // an IPv6 socket has a mapped address and takes the other branch.
      if (to.protocol() == asio::ip::udp::v4()) {
        // The length is set before CMSG_FIRSTHDR, which returns null when the control buffer is
        // declared too short for a header.
        msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo pi{};
        const auto b = unmapped(local).to_v4().to_bytes();
        // ipi_spec_dst is the field that sets the source address on sending. The interface index
        // stays 0, which leaves the choice of interface to routing.
        std::memcpy(&pi.ipi_spec_dst, b.data(), b.size());
        std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
      } else {
        msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo pi{};
        // An IPv6 socket takes an IPv4 source only in mapped form.
        const auto v6 = local.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, local.to_v4()) : local.to_v6();
        const auto b = v6.to_bytes();
        std::memcpy(&pi.ipi6_addr, b.data(), b.size());
        std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
      }
    }
    // The send is tried at once; a full socket buffer suspends the coroutine until the socket is
    // writable, and then the same message is tried again.
    for (;;) {
      if (::sendmsg(sock_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
        ec.clear();
        co_return;
      }
      const std::error_code err = lastError();
      if (err == std::errc::interrupted) continue;
      if (err != std::errc::resource_unavailable_try_again && err != std::errc::operation_would_block) {
        ec = err;
        co_return;
      }
      co_await sock_.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  bool isOpen() const { return sock_.is_open(); }
  void close() {
    std::error_code ignored;
    sock_.close(ignored);
  }

 private:
  // Private, so that a socket comes only from open(), bound and with packet info on.
  explicit PktInfoSocket(asio::ip::udp::socket s) : sock_(std::move(s)) {}
  asio::ip::udp::socket sock_;
};

class ForwardedFlow;

// The socket and the live associations by client address; kept by the inbound and by every
// association, so either may end first.
struct Shared {
  explicit Shared(PktInfoSocket s) : sock(std::move(s)) {}
  PktInfoSocket sock;
  // The pointers do not own. An association erases its own entry in close(), which its destructor
  // also calls, so no entry outlives its object. The keys are endpoints as received, still mapped
  // for IPv4 clients of an IPv6 socket.
  std::map<asio::ip::udp::endpoint, ForwardedFlow*> clients;
};

// One client address as a packet connection: what it sends waits here for the router's
// reads, each to the fixed destination; what comes back goes to it, whatever its source.
class ForwardedFlow final : public PacketConn {
 public:
  ForwardedFlow(std::shared_ptr<Shared> shared, asio::ip::udp::endpoint client,
              asio::ip::address local, Destination target)
      : shared_(std::move(shared)), client_(client), local_(local), target_(std::move(target)) {}
  ~ForwardedFlow() override { close(); }

  // Takes datagrams in order of arrival and waits when there are none. The loop checks again after
  // each wake-up, since both push() and close() notify. After close() the read ends with
  // operation_aborted, even if datagrams are still queued.
  asio::awaitable<std::size_t> readFrom(asio::mutable_buffer buf, Destination& from, std::error_code& ec) override {
    for (;;) {
      if (closed_) {
        ec = asio::error::operation_aborted;
        co_return 0;
      }
      if (!queue_.empty()) {
        std::string& d = queue_.front();
        // A datagram larger than `buf` is cut to fit and its rest is lost, as with a datagram
        // socket.
        const std::size_t n = std::min(buf.size(), d.size());
        std::memcpy(buf.data(), d.data(), n);
        from = target_;
        // The string moves out before the pop destroys its slot; its storage serves a later
        // push().
        spare_.push_back(std::move(d));
        queue_.pop_front();
        ec.clear();
        co_return n;
      }
      co_await wake_.wait();
    }
  }

  asio::awaitable<void> writeTo(asio::const_buffer buf, const Destination&, std::error_code& ec) override {
    // The socket is shared and may still be open for other clients, so a closed association has to
    // refuse by its own flag.
    if (closed_) {
      ec = asio::error::operation_aborted;
      co_return;
    }
    co_await shared_->sock.send(buf, client_, local_, ec);
  }

  // May be called more than once: by the router's side, by UdpForward::close() and by the
  // destructor. The flag is set before the wake-up, so a woken reader finds it.
  void close() override {
    if (closed_) return;
    closed_ = true;
    wake_.notify();
    auto it = shared_->clients.find(client_);
    // The entry goes only if it still points here, so that another association under the same
    // client address is left alone.
    if (it != shared_->clients.end() && it->second == this) shared_->clients.erase(it);
  }

  // A datagram from the client; dropped when too many wait already. Buffers are reused.
  void push(std::string_view d) {
    // The newest datagram is the one dropped; those already waiting keep their order.
    if (closed_ || queue_.size() >= kQueuedPerClient) return;
    std::string s;
    // A new string is made only when no spare one exists, so queued and spare strings together
    // never exceed kQueuedPerClient.
    if (!spare_.empty()) {
      s = std::move(spare_.back());
      spare_.pop_back();
    }
    s.assign(d);
    queue_.push_back(std::move(s));
    wake_.notify();
  }

 private:
  std::shared_ptr<Shared> shared_;
  asio::ip::udp::endpoint client_;
  asio::ip::address local_;
  Destination target_;
  Signal wake_;  // wakes the reader
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool closed_ = false;
};

// Copies what it uses: it may outlive the inbound object by a turn of the loop.
asio::awaitable<void> receiveLoop(std::shared_ptr<Shared> sh, InboundEnv env, InboundMetadata md,
                                  DirectInboundOptions d) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code ignored;
  const auto listenAddr = asio::ip::make_address(d.listen, ignored);
  std::string buf(kMaxDatagram, '\0');
  // One loop reads for all clients. A datagram from a known address goes to its association; one
  // from a new address creates an association and hands it to the router.
  while (sh->sock.isOpen()) {
    asio::ip::udp::endpoint from;
    asio::ip::address local;
    std::error_code ec;
    const std::size_t n = co_await sh->sock.receive(asio::buffer(buf), from, local, ec);
    if (ec) {
      if (!sh->sock.isOpen() || ec == asio::error::operation_aborted) break;
      // The pause keeps a lasting socket error from spinning the loop. Closing the socket does not
      // cancel this timer, so the loop may end up to 50 ms later.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    const std::string_view data(buf.data(), n);
    if (auto it = sh->clients.find(from); it != sh->clients.end()) {
      // push() copies the bytes, so `buf` is free for the next receive.
      it->second->push(data);
      continue;
    }
    // Known clients were served above, so at the limit only datagrams from new addresses are
    // dropped.
    if (sh->clients.size() >= kMaxClients) continue;
    // Without an override address the datagram goes on to the address it was sent to.
    const auto reached = local.is_unspecified() ? listenAddr : unmapped(local);
    // The system gave no local address and the listener is on a wildcard, so there is no real
    // address to forward to.
    if (d.overrideAddress.empty() && reached.is_unspecified()) continue;
    Destination target{d.overrideAddress.empty() ? reached.to_string() : d.overrideAddress,
                       d.overridePort ? d.overridePort : d.listenPort};
    // `local` is kept in the form it was received, since send() converts it as the socket needs.
    auto a = std::make_unique<ForwardedFlow>(sh, from, local, std::move(target));
    // Registered while `a` still owns the object: the move below leaves it null. The first
    // datagram is queued before the router starts, so its first read finds it.
    sh->clients[from] = a.get();
    a->push(data);
    // A copy for each association, as the router's call consumes it and `md` serves the next
    // client.
    InboundMetadata m = md;
    m.source = Destination{unmapped(from.address()).to_string(), from.port()};
    asio::co_spawn(ex, env.router->routePacketConnection(std::move(a), std::move(m)), asio::detached);
  }
}

class UdpForward final : public Inbound {
 public:
  UdpForward(const InboundOptions& o, const InboundEnv& env, const DirectInboundOptions& d) : env_(env), d_(d) {
    md_.inbound = o.tag;
    md_.inboundType = o.type;
  }

  Status start() override {
    auto s = PktInfoSocket::open(env_.executor, d_.listen, d_.listenPort);
    if (!s) return std::unexpected(s.error());
    shared_ = std::make_shared<Shared>(std::move(*s));
    // The loop holds its own reference to the shared state, so it does not depend on this object's
    // lifetime.
    asio::co_spawn(env_.executor, receiveLoop(shared_, env_, md_, d_), asio::detached);
    return {};
  }

  void close() override {
    // Nothing to close if start() was never called or failed.
    if (!shared_) return;
    // The socket goes first, which ends the pending receive, so that no new association joins
    // while the others are closed.
    shared_->sock.close();
    // Each close() erases its entry from the map, which would break an iteration over it; hence
    // the copy of the pointers.
    std::vector<ForwardedFlow*> open;
    for (const auto& [client, a] : shared_->clients) open.push_back(a);
    for (auto* a : open) a->close();
  }

 private:
  InboundEnv env_;
  DirectInboundOptions d_;
  InboundMetadata md_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

// Nothing is bound yet: a bad listen address or a port in use shows up as the error of start().
std::unique_ptr<Inbound> makeUdpForward(const InboundOptions& o, const InboundEnv& env,
                                        const DirectInboundOptions& d) {
  return std::make_unique<UdpForward>(o, env, d);
}

}  // namespace tavrel::core
