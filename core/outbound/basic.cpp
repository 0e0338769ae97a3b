/*
 * Provides outbounds that need no proxy protocol. Direct ones resolve the destination through the
 * environment's resolver and then open a TCP stream or a UDP socket on this machine; blocking and
 * unavailable ones answer each request with an error and touch no network. The UDP socket's
 * address family is fixed when it is opened, and DirectPacketConn converts addresses in both
 * directions to match it. Errors come back as results or error codes, and the factories at the end
 * wrap each kind as a shared Outbound.
 */
#include "core/outbound/basic.h"

#include "core/dns/resolver.h"
#include "core/net/errors.h"
#include "core/net/socket_mark.h"
#include "core/net/tcp_stream.h"

namespace tavrel::core {
namespace {

class NamedOutbound : public Outbound {
 public:
  NamedOutbound(std::string tag, std::string type) : tag_(std::move(tag)), type_(std::move(type)) {}
  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }

 private:
  std::string tag_;
  std::string type_;
};

// An unconnected UDP socket sending to any destination; names are resolved per packet
// through the resolver (its cache makes repeats cheap).
class DirectPacketConn final : public PacketConn {
 public:
  // v6 must tell the family sock was opened with, as writeTo picks the address form by it. The
  // resolver is borrowed and has to outlive the connection.
  DirectPacketConn(asio::ip::udp::socket sock, bool v6, Resolver* resolver)
      : sock_(std::move(sock)), v6_(v6), resolver_(resolver) {}
  ~DirectPacketConn() override { close(); }

  asio::awaitable<std::size_t> readFrom(asio::mutable_buffer buf, Destination& from,
                                        std::error_code& ec) override {
    asio::ip::udp::endpoint ep;
    const std::size_t n = co_await sock_.async_receive_from(
        buf, ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      auto addr = ep.address();
      // On a dual-stack socket an IPv4 peer shows up as an IPv4-mapped IPv6 address. Unwrapping it
      // gives callers the plain IPv4 text. On an error, from is left as it was.
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      }
      from.host = addr.to_string();
      from.port = ep.port();
    }
    co_return n;
  }

  asio::awaitable<void> writeTo(asio::const_buffer buf, const Destination& to,
                                std::error_code& ec) override {
    ec.clear();
    // A parse error here only means that the host is a name, so it is cleared once the lookup
    // succeeds. If the lookup fails, this packet is not sent but the socket stays open for others.
    asio::ip::address addr = asio::ip::make_address(to.host, ec);
    if (ec) {
      auto addrs = co_await resolver_->lookup(to.host);
      if (!addrs) {
        ec = asio::error::host_not_found;
        co_return;
      }
      ec.clear();
      addr = addrs->front();
    }
    // An IPv6 socket cannot take an IPv4 endpoint, so the address is wrapped in its mapped form,
    // the reverse of what readFrom does.
    if (addr.is_v4() && v6_) {
      addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
    }
    co_await sock_.async_send_to(buf, asio::ip::udp::endpoint(addr, to.port),
                                 asio::redirect_error(asio::use_awaitable, ec));
  }

  void close() override {
    std::error_code ignored;
    sock_.close(ignored);
  }

 private:
  asio::ip::udp::socket sock_;
  bool v6_;
  Resolver* resolver_;
};

class DirectOutbound final : public NamedOutbound {
 public:
  DirectOutbound(std::string tag, const OutboundEnv& env)
      : NamedOutbound(std::move(tag), "direct"), env_(env) {}

  asio::awaitable<Result<std::unique_ptr<Stream>>> dialTcp(const Destination& to) override {
    auto addrs = co_await env_.resolver->lookup(to.host);
    if (!addrs) {
      Error e = std::move(addrs.error());
      // The resolver's text is kept; a code is filled in only when it gave none, so the caller
      // gets one either way.
      if (!e.code) e.code = asio::error::host_not_found;
      co_return std::unexpected(std::move(e));
    }
    // The dial timeout is passed for the connection attempts alone; the lookup above has already
    // finished.
    auto s = co_await dialTcpAddrs(*addrs, to.port, env_.tuning->dialTimeout, env_.socketMark);
    if (!s) co_return std::unexpected(s.error());
    co_return std::unique_ptr<Stream>(std::move(*s));
  }

  asio::awaitable<Result<std::unique_ptr<PacketConn>>> listenUdp(const Destination& to) override {
    auto addrs = co_await env_.resolver->lookup(to.host);
    if (!addrs) co_return std::unexpected(addrs.error());
    // The family of the first destination decides; an IPv6 socket also reaches IPv4 peers.
    const bool v6 = addrs->front().is_v6();
    const auto protocol = v6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
    asio::ip::udp::socket sock(env_.executor);
    std::error_code ec;
    // Each step runs only if the earlier ones succeeded, so ec holds the first failure. Marking
    // comes before any traffic, and v6_only has to be cleared before bind. Port 0 lets the system
    // choose a free port.
    sock.open(protocol, ec);
    if (!ec) ec = markSocket(sock.native_handle(), env_.socketMark);
    if (!ec && v6) sock.set_option(asio::ip::v6_only(false), ec);
    if (!ec) sock.bind(asio::ip::udp::endpoint(protocol, 0), ec);
    if (ec) co_return std::unexpected(osError("listen udp", ec));
    co_return std::make_unique<DirectPacketConn>(std::move(sock), v6, env_.resolver);
  }

 private:
  OutboundEnv env_;
};

class BlockOutbound final : public NamedOutbound {
 public:
  using NamedOutbound::NamedOutbound;
  // The refusal is an ordinary error result, available as soon as the call is awaited.
  asio::awaitable<Result<std::unique_ptr<Stream>>> dialTcp(const Destination& to) override {
    co_return fail("connection to " + to.str() + " blocked");
  }
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> listenUdp(const Destination& to) override {
    co_return fail("packets to " + to.str() + " blocked");
  }
};

class UnavailableOutbound final : public NamedOutbound {
 public:
  using NamedOutbound::NamedOutbound;
  asio::awaitable<Result<std::unique_ptr<Stream>>> dialTcp(const Destination&) override {
    co_return fail(type() + " outbound not available");
  }
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> listenUdp(const Destination&) override {
    co_return fail(type() + " outbound not available");
  }
};

}  // namespace

// Neither has fields of its own.
void readDirectOutboundOptions(Fields&, OutboundOptions& o) { o.body = DirectOutboundOptions{}; }
// DirectOutboundOptions is the variant's first alternative, so without this assignment a block
// outbound would carry the direct body.
void readBlockOutboundOptions(Fields&, OutboundOptions& o) { o.body = BlockOutboundOptions{}; }

Result<std::shared_ptr<Outbound>> makeDirectOutbound(const OutboundOptions& o, const OutboundEnv& env) {
  return std::make_shared<DirectOutbound>(o.tag, env);
}

Result<std::shared_ptr<Outbound>> makeBlockOutbound(const OutboundOptions& o, const OutboundEnv&) {
  return std::make_shared<BlockOutbound>(o.tag, "block");
}

Result<std::shared_ptr<Outbound>> makeUnavailableOutbound(const OutboundOptions& o,
                                                          const OutboundEnv&) {
  // Keeps the configured type, unlike the fixed "block" above, so the error text names the engine
  // that is absent.
  return std::make_shared<UnavailableOutbound>(o.tag, o.type);
}

}  // namespace tavrel::core
