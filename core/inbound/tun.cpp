#include "core/inbound/tun.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/inbound/inbound.h"
#include "core/option/fields.h"

#include "core/inbound/tun_system.h"
#include "core/net/errors.h"
#include "core/net/tcp_stream.h"
#include "core/route/router.h"
#include "core/tun/device.h"
#include "core/tun/packet.h"
#include "core/tun/tcp_nat.h"
#include "core/tun/udp_sessions.h"

namespace tavrel::core {
namespace {

constexpr std::size_t kReadBatch = 64;  // packets per wake-up, so that one busy flow cannot starve the loop
constexpr auto kSweepEvery = std::chrono::seconds(10);
uint8_t kNoVnet[tun::kVnetHeader] = {};  // a virtio-net header that asks nothing

// The interface address as written ("172.19.0.1/30": the host part matters here).
struct TunAddress {
  uint32_t addr = 0, spare = 0;
  uint8_t len = 0;
};

Result<TunAddress> tunAddress(const std::vector<Prefix>& list) {
  for (const auto& p : list) {
    if (!p.v4) continue;
    const auto slash = p.text.find('/');
    in_addr a{};
    if (inet_pton(AF_INET, p.text.substr(0, slash).c_str(), &a) != 1) continue;
    TunAddress t;
    t.addr = ntohl(a.s_addr);
    t.len = static_cast<uint8_t>(p.bits - 96);
    // The TCP path needs a second address inside the prefix to stand for the flows' peers.
    if (t.len > 30) return fail("tun address " + p.text + ": the prefix must be /30 or wider");
    const uint32_t host = (t.len == 0 ? 0xffffffffu : (1u << (32 - t.len)) - 1);
    const uint32_t next = t.addr + 1;
    t.spare = (next & host) != host ? next : t.addr - 1;
    if ((t.spare & host) == 0 || (t.addr & host) == 0 || (t.addr & host) == host) {
      return fail("tun address " + p.text + ": not a host address");
    }
    return t;
  }
  return fail("tun: an IPv4 address is required");
}

class TunInbound final : public Inbound {
 public:
  TunInbound(const InboundOptions& o, const InboundEnv& env)
      : env_(env), opt_(std::get<TunInboundOptions>(o.body)), system_(makeTunSystem(opt_, env)),
        listener_(env.executor), sweep_(env.executor) {
    md_.inbound = o.tag;
    md_.inboundType = o.type;
  }
  ~TunInbound() override { teardown(); }

  Status start() override {
    auto st = bringUp();
    if (!st) teardown();
    return st;
  }

  void close() override { teardown(); }

 private:
  Status bringUp() {
    auto addr = tunAddress(opt_.address);
    if (!addr) return std::unexpected(addr.error());
    addr_ = *addr;
    auto dev = system_->open(addr_.addr, addr_.spare, addr_.len);
    if (!dev) return std::unexpected(dev.error());
    dev_.emplace(std::move(*dev));

    auto acc = listenTcp(env_.executor, tun::ipv4Text(addr_.addr), 0);
    if (!acc) return std::unexpected(acc.error());
    listener_ = std::move(*acc);
    nat_.emplace(addr_.addr, addr_.spare);
    nat_->setListenPort(listener_.local_endpoint().port());
    udp_.emplace([this](uint32_t s, uint16_t sp, uint32_t d, uint16_t dp,
                        std::span<const uint8_t> payload) { writeUdp(s, sp, d, dp, payload); },
                 [this](std::unique_ptr<PacketConn> c, const tun::FlowKey& k) { openUdp(std::move(c), k); });

    if (opt_.autoRoute) {
      if (auto st = system_->installRoutes(); !st) return st;
    }
    // With the offloads a read holds a whole segment of up to 64 KiB after its header.
    hdr_ = dev_->vnetHeader();
    packet_.resize(hdr_ ? hdr_ + 65536 : std::max<std::size_t>(opt_.mtu, 1500) + 64);
    asio::co_spawn(env_.executor, readLoop(), asio::detached);
    asio::co_spawn(env_.executor,
                   acceptLoop(listener_, [this](asio::ip::tcp::socket s) { return tcpSession(std::move(s)); }),
                   asio::detached);
    asio::co_spawn(env_.executor, sweepLoop(), asio::detached);
    return {};
  }

  void teardown() {
    if (closed_) return;
    closed_ = true;
    // Routes first: while they stand, traffic is meant for an interface about to go.
    system_->remove();
    std::error_code ignored;
    listener_.close(ignored);
    sweep_.cancel();
    if (udp_) udp_->closeAll();
    if (dev_) dev_->close();
  }

  asio::awaitable<void> readLoop() {
    auto& fd = dev_->descriptor();
    for (;;) {
      std::error_code ec;
      co_await fd.async_wait(asio::posix::descriptor_base::wait_read,
                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closed_) co_return;
      const auto now = tun::TcpNat::Clock::now();
      for (std::size_t i = 0; i < kReadBatch && !closed_; ++i) {
        const ssize_t n = dev_->readPacket(packet_.data(), packet_.size());
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          co_return;  // the device is gone
        }
        handle(static_cast<std::size_t>(n), now);
      }
    }
  }

  void handle(std::size_t n, tun::TcpNat::Clock::time_point now) {
    if (n < hdr_) return;
    uint8_t* pkt = packet_.data() + hdr_;
    n -= hdr_;
    tun::Ipv4View ip;
    if (!tun::parseIpv4(pkt, n, ip)) {
      // IPv6 reaches us only when strict routing sends it here to stop it leaking: refuse.
      uint8_t out[1280];
      if (const std::size_t len = tun::refuseIpv6(pkt, n, out, sizeof out)) writeRaw(out, len);
      return;
    }
    ip.partialChecksum = hdr_ && (packet_[0] & tun::kVnetNeedsChecksum);
    // Reassembly is left out: the kernel fragments nothing below the interface's MTU, and
    // a datagram larger than that is refused as a network would.
    if (ip.fragment) return;
    switch (ip.protocol) {
      case tun::kProtoTcp:
        if (nat_->translate(ip, now)) {
          // Back with the header it came with: a whole segment stays one, its checksum
          // still the kernel's to finish.
          const iovec v{packet_.data(), hdr_ + ip.size};
          dev_->writePacket({&v, 1});
        }
        return;
      case tun::kProtoUdp:
        udp_->onPacket(ip);
        return;
      case tun::kProtoIcmp:
        icmp(ip);
        return;
      default:
        return;
    }
  }

  void icmp(tun::Ipv4View& ip) {
    const uint32_t mask = addr_.len == 0 ? 0 : ~((1u << (32 - addr_.len)) - 1);
    if ((ip.dst & mask) == (addr_.addr & mask)) {
      if (tun::makeEchoReply(ip)) writeRaw(ip.data, ip.size);
      return;
    }
    // Echo beyond the interface is not carried: say so at once rather than let it time out.
    if (ip.payloadSize() < 1 || ip.payload()[0] != 8) return;
    uint8_t out[128];
    const std::size_t len = tun::makeProhibited(ip, addr_.addr, out, sizeof out);
    if (len) writeRaw(out, len);
  }

  // A packet of our own making, complete with its checksums (an empty header before it).
  void writeRaw(const uint8_t* p, std::size_t n) {
    const iovec v[2] = {{kNoVnet, hdr_}, {const_cast<uint8_t*>(p), n}};
    dev_->writePacket({v + (hdr_ ? 0 : 1), hdr_ ? 2u : 1u});
  }

  void writeUdp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, std::span<const uint8_t> payload) {
    if (closed_) return;
    tun::buildUdp(src, sport, dst, dport, payload, opt_.mtu, ++ipId_, [this](const tun::PacketParts& p) {
      const iovec v[3] = {{kNoVnet, hdr_},
                          {const_cast<uint8_t*>(p.header.data()), p.header.size()},
                          {const_cast<uint8_t*>(p.body.data()), p.body.size()}};
      dev_->writePacket({v + (hdr_ ? 0 : 1), hdr_ ? 3u : 2u});
    });
  }

  void openUdp(std::unique_ptr<PacketConn> conn, const tun::FlowKey& k) {
    InboundMetadata md = md_;
    md.source = {tun::ipv4Text(k.src), k.sport};
    asio::co_spawn(env_.executor, env_.router->routePacketConnection(std::move(conn), std::move(md)),
                   asio::detached);
  }

  asio::awaitable<void> tcpSession(asio::ip::tcp::socket sock) {
    std::error_code ec;
    const auto peer = sock.remote_endpoint(ec);
    if (ec) co_return;
    const auto flow = nat_->flowFor(peer.port());
    if (!flow || peer.address().to_v4().to_uint() != addr_.spare) co_return;
    InboundMetadata md = md_;
    md.source = {tun::ipv4Text(flow->src), flow->sport};
    md.destination = {tun::ipv4Text(flow->dst), flow->dport};
    co_await env_.router->routeConnection(std::make_unique<TcpStream>(std::move(sock)), std::move(md));
  }

  asio::awaitable<void> sweepLoop() {
    for (;;) {
      sweep_.expires_after(kSweepEvery);
      std::error_code ec;
      co_await sweep_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closed_) co_return;
      // A flow outlives its relay's idle limit a little, so the relay is what ends it.
      nat_->sweep(tun::TcpNat::Clock::now(), env_.tuning->tcpIdleTimeout + std::chrono::minutes(1));
    }
  }

  InboundEnv env_;
  TunInboundOptions opt_;
  InboundMetadata md_;
  std::unique_ptr<TunSystem> system_;
  TunAddress addr_;
  std::optional<tun::Device> dev_;
  asio::ip::tcp::acceptor listener_;
  asio::steady_timer sweep_;
  std::optional<tun::TcpNat> nat_;
  std::optional<tun::UdpSessions> udp_;
  std::vector<uint8_t> packet_;
  std::size_t hdr_ = 0;  // the device's virtio-net header before each packet, or 0
  uint16_t ipId_ = 0;
  bool closed_ = false;
};

}  // namespace

void readTunInboundOptions(Fields& f, InboundOptions& o) {
  TunInboundOptions t;
  t.interfaceName = f.str("interface_name");
  t.address = f.prefixes("address");
  t.mtu = static_cast<uint32_t>(f.uint("mtu", 65535, t.mtu));
  t.autoRoute = f.boolean("auto_route");
  t.strictRoute = f.boolean("strict_route");
  if (f.has("stack")) t.stack = f.str("stack");
  if (t.stack != "system" && t.stack != "gvisor" && t.stack != "mixed") {
    readFail(f.at("stack"), "unknown stack \"" + t.stack + "\"");
  }
  if (t.address.empty()) readFail(f.at("address"), "missing");
  if (t.mtu < 576) readFail(f.at("mtu"), "below 576");
  if (f.has("offload")) t.offload = f.boolean("offload");
  if (f.has("helper")) {
    t.helper = f.str("helper");
    if (t.helper.empty() || t.helper[0] != '/') readFail(f.at("helper"), "must be an absolute path");
  }
  o.body = t;
}

Result<std::unique_ptr<Inbound>> makeTunInbound(const InboundOptions& o, const InboundEnv& env) {
  return std::make_unique<TunInbound>(o, env);
}

}  // namespace tavrel::core
