// macOS: a utun interface, set up by this process (which needs the right: it runs as the
// administrator), routes through the routing socket. The core's own sockets are kept off
// the tunnel by binding them to the default route's interface (net/bound_if.h), which
// markSocket does on macOS when the instance asks for the mark.
#include <arpa/inet.h>

#include "core/inbound/tun_system.h"
#include "core/tun/routes_mac.h"
#include "core/tun/utun.h"

namespace tavrel::core {
namespace {

class MacTunSystem final : public TunSystem {
 public:
  MacTunSystem(const TunInboundOptions& o, const InboundEnv& env) : opt_(o), env_(env) {}
  ~MacTunSystem() override { remove(); }

  Result<tun::Device> open(uint32_t addr, uint32_t peer, uint8_t len) override {
    if (!opt_.helper.empty()) {
      return fail("tun: the TUN helper is for Linux; on macOS the core sets up utun itself and needs the right to");
    }
    if (opt_.autoRoute) {
      // What a process that died with the routes up left behind.
      if (auto st = tun::UtunRoutes::removeStale(); !st) return std::unexpected(st.error());
    }
    // utun has no offloads: with `offload` (on by default) the device carries one packet per
    // MTU all the same.
    if (opt_.offload) env_.log.debug("tun: utun has no offloads; offload is ignored");
    auto dev = tun::Device::open(env_.executor, opt_.interfaceName, false);
    if (!dev) return std::unexpected(dev.error());
    if (auto st = tun::setUtunMtu(dev->name(), opt_.mtu); !st) return std::unexpected(st.error());
    // Point to point: packets to `peer` (the flows' stand-in) go into the interface.
    if (auto st = tun::setUtunAddress(dev->name(), addr, peer, len); !st) return std::unexpected(st.error());
    index_ = static_cast<uint16_t>(dev->index());
    return dev;
  }

  Status installRoutes() override {
    // Host routes go only to IPv4 servers given as addresses; the rest rely on bound sockets.
    std::vector<tun::rtmsg::Ip> servers;
    for (const auto& text : env_.serverAddresses) {
      tun::rtmsg::Ip ip;
      if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) servers.push_back(ip);
    }
    return routes_.install(index_, opt_.strictRoute, servers);
  }

  void remove() override { routes_.remove(); }

 private:
  TunInboundOptions opt_;
  InboundEnv env_;
  tun::UtunRoutes routes_;
  uint16_t index_ = 0;
};

}  // namespace

std::unique_ptr<TunSystem> makeTunSystem(const TunInboundOptions& o, const InboundEnv& env) {
  return std::make_unique<MacTunSystem>(o, env);
}

}  // namespace tavrel::core
