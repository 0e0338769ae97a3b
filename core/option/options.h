// The typed form of a configuration document. Plain structs with their defaults; the reader
// (reader.h) fills them and checks every value once, so nothing downstream re-validates.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/net/prefix.h"

namespace tavrel::core {

struct LogOptions {
  std::string level = "info";  // trace, debug, info, warn, error, fatal, panic
  bool timestamp = false;
  bool disabled = false;
};

struct TlsOptions {
  bool enabled = false;
  std::string serverName;
  bool insecure = false;
  // Lower-case hex SHA-256 of the server certificate's DER form. Taken as written: a text that
  // is not a fingerprint simply matches no certificate.
  std::string certificatePinSha256;
};

// ---- inbounds

struct MixedInboundOptions {
  std::string listen = "127.0.0.1";
  uint16_t listenPort = 0;
};

struct TunInboundOptions {
  std::string interfaceName;
  std::vector<Prefix> address;
  uint32_t mtu = 9000;
  bool autoRoute = false;
  bool strictRoute = false;
  std::string stack = "mixed";  // system, gvisor, mixed
  // The TUN helper's absolute path: it creates the interface and the routes, and marks our
  // sockets, so this process needs no right of its own. Empty: all done here.
  std::string helper;
  // The kernel's segmentation offloads on the device (Linux): whole TCP segments of up to
  // 64 KiB cross it instead of one packet per MTU. macOS's utun has none: ignored there.
  bool offload = true;
};

struct DirectInboundOptions {
  std::string listen = "127.0.0.1";
  uint16_t listenPort = 0;
  std::string network;  // "tcp", "udp" or empty for both
  std::string overrideAddress;
  uint16_t overridePort = 0;
};

struct InboundOptions {
  std::string type;
  std::string tag;
  std::variant<MixedInboundOptions, TunInboundOptions, DirectInboundOptions> body;
};

// ---- outbounds

struct DirectOutboundOptions {};
struct BlockOutboundOptions {};

struct Hysteria2OutboundOptions {
  std::string server;
  uint16_t serverPort = 0;
  std::string password;
  TlsOptions tls;
  // The user's line, in Mbit/s; 0: not given. Up: we send at that fixed rate whatever the
  // loss; down: the server is told we can take that much.
  uint64_t upMbps = 0;
  uint64_t downMbps = 0;
};

struct SelectorOutboundOptions {
  std::vector<std::string> outbounds;
  std::string defaultTag;  // empty: the first member
};

struct UrlTestOutboundOptions {
  std::vector<std::string> outbounds;
  std::string url;  // http:// or https://
  std::chrono::milliseconds interval{std::chrono::minutes(3)};
  std::chrono::milliseconds tolerance{50};
};

struct OutboundOptions {
  std::string type;
  std::string tag;
  std::variant<DirectOutboundOptions, BlockOutboundOptions, Hysteria2OutboundOptions,
               SelectorOutboundOptions, UrlTestOutboundOptions>
      body;
};

// ---- DNS

struct DnsServerOptions {
  std::string type;  // udp, tcp, tls, https, local
  std::string tag;
  std::string server;       // address or name; empty only for "local"
  uint16_t serverPort = 0;  // 0: the type's default (53, 853, 443)
  std::string path = "/dns-query";
  std::string detour;  // outbound tag carrying the queries, empty: direct
  TlsOptions tls;
};

struct DnsRuleOptions {
  std::vector<std::string> domain;
  std::vector<std::string> domainSuffix;
  std::string server;
};

enum class DnsStrategy { PreferIpv4, PreferIpv6, Ipv4Only, Ipv6Only };

struct DnsOptions {
  std::vector<DnsServerOptions> servers;
  std::vector<DnsRuleOptions> rules;
  std::string final;  // empty: the first server
  DnsStrategy strategy = DnsStrategy::PreferIpv4;
  bool disableCache = false;
};

// ---- route

enum class RuleAction { Route, Sniff, HijackDns, Reject };

struct RouteRuleOptions {
  RuleAction action = RuleAction::Route;
  std::string outbound;  // for Route
  std::vector<std::string> inbound;
  std::vector<std::string> network;
  std::vector<std::string> protocol;
  std::vector<std::string> domain;
  std::vector<std::string> domainSuffix;
  std::vector<Prefix> ipCidr;
  std::optional<bool> ipIsPrivate;
  std::vector<uint16_t> port;
  std::chrono::milliseconds sniffTimeout{300};
  std::string text;  // a short description for logs and trackers
};

struct RouteOptions {
  std::vector<RouteRuleOptions> rules;
  std::string final;  // empty: the first outbound
  bool autoDetectInterface = false;
  std::string defaultDomainResolver;  // DNS server tag; empty: the DNS client with its rules
};

struct Options {
  LogOptions log;
  DnsOptions dns;
  std::vector<InboundOptions> inbounds;
  std::vector<OutboundOptions> outbounds;
  RouteOptions route;
};

}  // namespace tavrel::core
