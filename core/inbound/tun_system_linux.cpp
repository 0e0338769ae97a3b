// Linux: /dev/net/tun with rtnetlink and policy routing, either with this process's own
// right or through the TUN helper, which keeps the right and marks our sockets.
#include <optional>

#include "core/inbound/tun_system.h"
#include "core/net/socket_mark.h"
#include "core/tun/helper_client.h"
#include "core/tun/netlink.h"
#include "core/tun/routes.h"

namespace tavrel::core {
namespace {

class LinuxTunSystem final : public TunSystem {
 public:
  LinuxTunSystem(const TunInboundOptions& o, const InboundEnv& env) : opt_(o), ex_(env.executor) {}
  ~LinuxTunSystem() override { remove(); }

  Result<tun::Device> open(uint32_t addr, uint32_t /*peer: inside the prefix*/, uint8_t len) override {
    return opt_.helper.empty() ? openHere(addr, len) : openThroughHelper(addr, len);
  }

  Status installRoutes() override {
    return helper_ ? helper_->installRoutes(opt_.strictRoute) : routes_.install(*nl_, index_, opt_.strictRoute);
  }

  void remove() override {
    // Rules first: while they stand, traffic is meant for an interface about to go.
    routes_.remove();
    if (helper_) {
      setSocketMarker(nullptr);
      helper_.reset();  // the helper removes its rules before this returns (or the last mark's caller)
    }
  }

 private:
  // The interface and its address, with this process's own right.
  Result<tun::Device> openHere(uint32_t addr, uint8_t len) {
    auto nl = tun::Netlink::open();
    if (!nl) return std::unexpected(nl.error());
    nl_.emplace(std::move(*nl));
    if (opt_.autoRoute) {
      // What a process that died with the routes up left behind.
      if (auto st = tun::RouteSet::removeStale(*nl_); !st) return std::unexpected(st.error());
    }
    auto dev = tun::Device::open(ex_, opt_.interfaceName, opt_.offload);
    if (!dev) return std::unexpected(dev.error());
    index_ = dev->index();
    if (auto st = nl_->setLink(index_, opt_.mtu, true); !st) return std::unexpected(st.error());
    if (auto st = nl_->addAddress4(index_, addr, len); !st) return std::unexpected(st.error());
    return dev;
  }

  // The same through the helper, which keeps the right; it also marks our sockets from now on.
  Result<tun::Device> openThroughHelper(uint32_t addr, uint8_t len) {
    auto h = tun::HelperClient::start(opt_.helper);
    if (!h) return std::unexpected(h.error());
    helper_ = std::move(*h);
    auto i = helper_->openDevice(opt_.interfaceName, opt_.mtu, addr, len, opt_.offload);
    if (!i) return std::unexpected(i.error());
    setSocketMarker(std::make_shared<const SocketMarker>(
        [helper = std::weak_ptr<tun::HelperClient>(helper_)](int fd, uint32_t mark) -> std::error_code {
          auto h = helper.lock();
          if (!h || mark != tun::kSocketMark) return std::make_error_code(std::errc::operation_not_permitted);
          return h->markSocket(fd);
        }));
    return tun::Device::adopt(ex_, *i);
  }

  TunInboundOptions opt_;
  asio::any_io_executor ex_;
  std::optional<tun::Netlink> nl_;
  std::shared_ptr<tun::HelperClient> helper_;
  tun::RouteSet routes_;
  int index_ = 0;
};

}  // namespace

std::unique_ptr<TunSystem> makeTunSystem(const TunInboundOptions& o, const InboundEnv& env) {
  return std::make_unique<LinuxTunSystem>(o, env);
}

}  // namespace tavrel::core
