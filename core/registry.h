// Protocol types by name, one table per kind of object in a document. A type that is not
// registered makes the document unreadable. A type brings its option reader and its factory
// together, both in the type's own file, and registering it is one line:
//   registry.addOutbound("hysteria2", {readHysteria2Options, makeHysteria2Outbound});
// The document reader (option/reader.h) reads the fields every object of a kind has (type,
// tag), then hands the same object to the type's reader for the rest; the key check after
// it refuses whatever neither asked for.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/option/options.h"
#include "core/outbound.h"
#include "core/result.h"
#include "core/tuning.h"

namespace tavrel::core {

class Fields;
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
  Logger log = {};  // the instance's; by default, nothing
  uint32_t socketMark = 0;  // on every socket the outbound opens (net/socket_mark.h)
};

struct InboundEnv {
  asio::any_io_executor executor;
  Router* router = nullptr;
  Sessions* sessions = nullptr;
  const Tuning* tuning = nullptr;
  Logger log = {};
  // The servers the outbounds dial, as written (addresses or names): on macOS the TUN gives
  // the addresses among them host routes around the tunnel, beside the bound sockets.
  std::vector<std::string> serverAddresses;
};

struct DnsTransportEnv {
  asio::any_io_executor executor;
  std::function<Outbound*(std::string_view tag)> outbound;  // for "detour"
  Sessions* sessions = nullptr;
  const Tuning* tuning = nullptr;
  Logger log = {};
  uint32_t socketMark = 0;  // on every socket a transport opens itself
};

// A type's option reader: the fields of one object beyond the common ones, which are in
// already (type, tag). It sets the options' body (or, for DNS servers, their fields), and
// refuses a bad value with readFail (option/fields.h) naming it. Runs inside readOptions.
using InboundReader = std::function<void(Fields&, InboundOptions&)>;
using OutboundReader = std::function<void(Fields&, OutboundOptions&)>;
using DnsServerReader = std::function<void(Fields&, DnsServerOptions&)>;

using InboundFactory =
    std::function<Result<std::unique_ptr<Inbound>>(const InboundOptions&, const InboundEnv&)>;
using OutboundFactory =
    std::function<Result<std::shared_ptr<Outbound>>(const OutboundOptions&, const OutboundEnv&)>;
using DnsTransportFactory = std::function<Result<std::unique_ptr<DnsTransport>>(
    const DnsServerOptions&, const DnsTransportEnv&)>;

// One registered type: how its options are read, and how it is made from them.
struct InboundType {
  InboundReader read;
  InboundFactory make;
};
struct OutboundType {
  OutboundReader read;
  OutboundFactory make;
};
struct DnsTransportType {
  DnsServerReader read;
  DnsTransportFactory make;
};

class Registry {
 public:
  void addInbound(std::string type, InboundType t) { inbounds_[std::move(type)] = std::move(t); }
  void addOutbound(std::string type, OutboundType t) { outbounds_[std::move(type)] = std::move(t); }
  void addDnsTransport(std::string type, DnsTransportType t) {
    dnsTransports_[std::move(type)] = std::move(t);
  }
  // A type without a reader: its name is known, but a document that uses it does not read
  // ("... has no option reader"); an instance can still be made from hand-built options.
  void addInbound(std::string type, InboundFactory f) { addInbound(std::move(type), {nullptr, std::move(f)}); }
  void addOutbound(std::string type, OutboundFactory f) {
    addOutbound(std::move(type), {nullptr, std::move(f)});
  }
  void addDnsTransport(std::string type, DnsTransportFactory f) {
    addDnsTransport(std::move(type), {nullptr, std::move(f)});
  }

  const InboundType* inbound(std::string_view type) const { return find(inbounds_, type); }
  const OutboundType* outbound(std::string_view type) const { return find(outbounds_, type); }
  const DnsTransportType* dnsTransport(std::string_view type) const {
    return find(dnsTransports_, type);
  }

 private:
  template <class Map>
  static const typename Map::mapped_type* find(const Map& m, std::string_view type) {
    auto it = m.find(type);
    return it == m.end() ? nullptr : &it->second;
  }
  std::map<std::string, InboundType, std::less<>> inbounds_;
  std::map<std::string, OutboundType, std::less<>> outbounds_;
  std::map<std::string, DnsTransportType, std::less<>> dnsTransports_;
};

// The types the client uses: inbounds tun, mixed, direct; outbounds direct, block, selector,
// urltest, hysteria2; DNS transports tcp, udp, tls, https, local.
void registerStandardTypes(Registry& registry);
std::shared_ptr<const Registry> standardRegistry();

}  // namespace tavrel::core
