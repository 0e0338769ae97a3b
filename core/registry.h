// Protocol types by name, one table per kind of object in a document. A type that is not
// registered makes the document unreadable. Registering a type is one line:
//   registry.addOutbound("hysteria2", makeHysteria2Outbound);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/option/options.h"
#include "core/outbound.h"
#include "core/result.h"
#include "core/tuning.h"

namespace tavrel::core {

class Inbound;
class Router;
class Sessions;
class Resolver;
class DnsTransport;

// What an outbound may use besides its options. Valid for the instance's lifetime.
struct OutboundEnv {
  asio::any_io_executor executor;
  Resolver* resolver = nullptr;  // the document's default domain resolver
  // Other outbounds by tag; complete once every outbound is created (not inside a factory).
  std::function<Outbound*(std::string_view tag)> outbound;
  Sessions* sessions = nullptr;  // for background loops that shutdown must end
  const Tuning* tuning = nullptr;
};

struct InboundEnv {
  asio::any_io_executor executor;
  Router* router = nullptr;
  Sessions* sessions = nullptr;
  const Tuning* tuning = nullptr;
};

struct DnsTransportEnv {
  asio::any_io_executor executor;
  std::function<Outbound*(std::string_view tag)> outbound;  // for "detour"
  Sessions* sessions = nullptr;
  const Tuning* tuning = nullptr;
};

using InboundFactory =
    std::function<Result<std::unique_ptr<Inbound>>(const InboundOptions&, const InboundEnv&)>;
using OutboundFactory =
    std::function<Result<std::shared_ptr<Outbound>>(const OutboundOptions&, const OutboundEnv&)>;
using DnsTransportFactory = std::function<Result<std::unique_ptr<DnsTransport>>(
    const DnsServerOptions&, const DnsTransportEnv&)>;

class Registry {
 public:
  void addInbound(std::string type, InboundFactory f) { inbounds_[std::move(type)] = std::move(f); }
  void addOutbound(std::string type, OutboundFactory f) {
    outbounds_[std::move(type)] = std::move(f);
  }
  void addDnsTransport(std::string type, DnsTransportFactory f) {
    dnsTransports_[std::move(type)] = std::move(f);
  }

  const InboundFactory* inbound(std::string_view type) const { return find(inbounds_, type); }
  const OutboundFactory* outbound(std::string_view type) const { return find(outbounds_, type); }
  const DnsTransportFactory* dnsTransport(std::string_view type) const {
    return find(dnsTransports_, type);
  }

 private:
  template <class Map>
  static const typename Map::mapped_type* find(const Map& m, std::string_view type) {
    auto it = m.find(type);
    return it == m.end() ? nullptr : &it->second;
  }
  std::map<std::string, InboundFactory, std::less<>> inbounds_;
  std::map<std::string, OutboundFactory, std::less<>> outbounds_;
  std::map<std::string, DnsTransportFactory, std::less<>> dnsTransports_;
};

// The types the client uses: inbounds tun, mixed, direct; outbounds direct, block, selector,
// urltest, hysteria2; DNS transports tcp, udp, tls, https, local.
void registerStandardTypes(Registry& registry);
std::shared_ptr<const Registry> standardRegistry();

}  // namespace tavrel::core
