/*
 * Builds the JSON document that starts the proxy core for one node, plus the connection details
 * for the latency probe. In buildCoreConfig the listen address and node port are parsed first, so
 * bad input ends the call before any JSON exists. Inbounds, outbounds, route rules and DNS rules
 * are then assembled separately and joined at the end. Smart mode feeds the same two suffix lists
 * to both routing and DNS, so a listed name is resolved on the side its traffic takes. The probe
 * and the document share the pin and TLS rules. Nothing here keeps state between calls.
 */
#include "connection/coreconfig.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/endpoints.h"
#include "hostport.h"

namespace tavrel {

namespace {
// A short initializer would leave empty entries, and an empty suffix matches every name.
constexpr bool noneEmpty(const auto& table) {
  // Evaluated at compile time by the static_asserts below, so a table declared longer than its
  // initializer stops the build.
  for (std::string_view s : table) {
    if (s.empty()) return false;
  }
  return true;
}
}  // namespace

// The header's earlier extern declaration gives this constexpr array external linkage; without it
// the table would be local to this translation unit. The array size is part of the type, so adding
// an entry means changing the 27 in both places.
constexpr std::array<std::string_view, 27> proxySuffixes = {
    // search and video
    "google.com", "googleapis.com", "gstatic.com", "youtube.com", "ytimg.com", "googlevideo.com",
    // social networks and messaging
    "facebook.com", "fbcdn.net", "instagram.com", "twitter.com", "x.com", "twimg.com",
    "telegram.org", "t.me", "whatsapp.com",
    // code hosting, encyclopaedia, AI assistants
    "github.com", "githubusercontent.com", "wikipedia.org", "openai.com", "chatgpt.com",
    "claude.ai",
    // streaming and communities
    "netflix.com", "nflxvideo.net", "spotify.com", "reddit.com", "discord.com", "medium.com",
};

static_assert(noneEmpty(proxySuffixes));

// Only ".cn" carries a leading dot. buildCoreConfig strips it from its own copy, so this table and
// directSuffixes() keep the stored form.
constexpr std::array<std::string_view, 27> builtinDirectSuffixes = {
    ".cn",
    // search, shopping, payment
    "baidu.com", "bdstatic.com", "taobao.com", "tmall.com", "jd.com", "pinduoduo.com",
    "alipay.com",
    // cloud and content delivery
    "alicdn.com", "aliyun.com", "qcloud.com", "hdslb.com",
    // messaging, social networks, video
    "qq.com", "wechat.com", "weibo.com", "zhihu.com", "bilibili.com", "iqiyi.com", "youku.com",
    "douyin.com", "kuaishou.com",
    // mail, travel, device makers
    "163.com", "126.com", "ctrip.com", "meituan.com", "xiaomi.com", "huawei.com",
};
static_assert(noneEmpty(builtinDirectSuffixes));

std::vector<std::string> directSuffixes(const std::vector<std::string>& serviceDomains) {
  // Built-in entries come first, then the service's in the order given. Duplicates are kept.
  std::vector<std::string> out(builtinDirectSuffixes.begin(), builtinDirectSuffixes.end());
  for (const auto& domain : serviceDomains) {
    if (!domain.empty()) out.push_back(domain);
  }
  return out;
}

std::vector<std::string> parseCidrLines(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::vector<std::string> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a line feed the rest of the text is the last line and everything is consumed;
    // otherwise the line feed goes too. Either way the text shrinks on each pass, which ends the
    // loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto first = line.find_first_not_of(kSpace);
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(kSpace) - first + 1);
    // Tested after trimming, so an indented "#" line is skipped as well.
    if (line.front() == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> chinaCIDRs() { return parseCidrLines(chinaCidrsResource()); }

namespace {

using Json = nlohmann::ordered_json;

// A whole decimal integer with an optional sign.
std::optional<int64_t> parseInt(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so the plus is removed by hand. The second test
  // refuses "+-5", which would otherwise be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses empty text, values beyond 64 bits, and trailing characters: "443x" parses 443 but
  // stops before the end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Listen {
  std::string host;
  int64_t port = 0;
};

// The mixed inbound must bind one named address on a real port: an empty host would listen on
// every interface and port 0 on a port nobody knows. Splitting errors pass through unchanged.
Result<Listen> splitListen(const std::string& addr) {
  auto parts = splitHostPort(addr);
  if (!parts) return fail(parts.error());
  const auto port = parseInt(parts->port);
  // The port is tested for presence before it is dereferenced, so the order of these conditions
  // matters.
  if (parts->host.empty() || !port || *port < 1 || *port > 65535) {
    return fail("监听地址无效：" + addr);
  }
  return Listen{std::move(parts->host), *port};
}

// The server's own address as a block, when the host is a literal: IPv4 as /32, IPv6 as /128
// (a /32 there would be a whole provider's network sent direct).
std::optional<std::string> serverBlock(const std::string& host) {
  // inet_pton stops at the first NUL, so it would judge only the part before it while the returned
  // block carried the whole string.
  if (host.find('\0') != std::string::npos) return std::nullopt;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return host + "/32";
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return host + "/128";
  return std::nullopt;
}

// Serves both the string_view tables and the string vectors; each entry is copied into the JSON,
// so the result does not depend on the source's lifetime.
template <class Strings>
Json stringArray(const Strings& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(std::string(s));
  return out;
}

Json tlsObject(const Node& node) {
  Json tls = Json::object({{"enabled", true}, {"server_name", node.SNI}});
  // "insecure" is left out rather than written as false when neither the node's flag nor a pin
  // asks for it.
  if (node.Insecure) tls["insecure"] = true;
  if (auto pin = normalizePin(node.PinSHA); !pin.empty()) {
    tls["insecure"] = true;
    tls["certificate_pin_sha256"] = std::move(pin);
  }
  return tls;
}

}  // namespace

std::optional<core::hy2::ProbeTarget> probeTarget(const Node& node) {
  const auto port = parseInt(node.Port);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  std::string pin = normalizePin(node.PinSHA);
  // As tlsObject: a pinned certificate needs no authority.
  const bool insecure = node.Insecure || !pin.empty();
  // The range check above makes the narrowing to 16 bits lossless: "70000" has already returned
  // none instead of wrapping to 4464. The pin is moved last, after `insecure` was derived from it.
  return core::hy2::ProbeTarget{node.Host, static_cast<uint16_t>(*port), node.SNI, insecure, std::move(pin)};
}

Result<std::string> buildCoreConfig(const Node& node, bool global, bool tun,
                                    const std::string& listen,
                                    const std::vector<std::string>& serviceDomains,
                                    const std::string& tunHelper) {
  auto where = splitListen(listen);
  if (!where) return fail(where.error());
  const auto serverPort = parseInt(node.Port);
  if (!serverPort) return fail("节点端口无效：" + node.Port);

  // Json::object and Json::array are spelled out because nlohmann otherwise infers the kind from
  // the braces' shape: a list of pairs that each start with a string turns into an object.
  Json outbounds = Json::array({
      Json::object({{"type", "hysteria2"},
                    {"tag", "proxy"},
                    {"server", node.Host},
                    {"server_port", *serverPort},
                    {"password", node.Auth},
                    {"tls", tlsObject(node)}}),
      Json::object({{"type", "direct"}, {"tag", "direct"}}),
      Json::object({{"type", "block"}, {"tag", "block"}}),
  });

  Json inbounds = Json::array({Json::object({{"type", "mixed"},
                                             {"tag", "mixed-in"},
                                             {"listen", where->host},
                                             {"listen_port", where->port}})});
  if (tun) {
    inbounds.push_back(Json::object({{"type", "tun"},
                                     {"tag", "tun-in"},
                                     {"address", Json::array({"172.19.0.1/30"})},
                                     {"mtu", 9000},
                                     {"auto_route", true},
                                     {"strict_route", true},
                                     {"stack", "mixed"}}));
    // back() is the TUN inbound just added. The key exists only when a helper was given.
    if (!tunHelper.empty()) inbounds.back()["helper"] = tunHelper;
  }

  // These rules hold in both modes and stand ahead of the smart-mode lists. The node's own host
  // goes direct because sending it to "proxy" would need the very link that is being set up.
  Json routeRules = Json::array({
      Json::object({{"action", "sniff"}}),
      Json::object({{"protocol", "dns"}, {"action", "hijack-dns"}}),
      Json::object({{"domain", Json::array({node.Host})}, {"outbound", "direct"}}),
      Json::object({{"ip_is_private", true}, {"outbound", "direct"}}),
  });
  if (auto block = serverBlock(node.Host)) {
    routeRules.push_back(
        Json::object({{"ip_cidr", Json::array({*block})}, {"outbound", "direct"}}));
  }

  // The node's name must be resolved by "local": "remote" is reached through the proxy, which
  // cannot connect before that name has an address.
  Json dnsRules = Json::array({
      Json::object({{"domain", Json::array({node.Host})}, {"server", "local"}}),
  });
  if (!global) {
    // The stored table keeps its leading dots; the core wants bare suffixes.
    auto direct = directSuffixes(serviceDomains);
    for (auto& s : direct) {
      if (s.starts_with('.')) s.erase(0, 1);
    }
    const Json proxyList = stringArray(proxySuffixes);
    const Json directList = stringArray(direct);
    // Routing tries names before addresses in this order: foreign suffixes, direct suffixes, then
    // the mainland blocks. The DNS rules below mirror the two suffix lists but have no counterpart
    // for the blocks.
    routeRules.push_back(Json::object({{"domain_suffix", proxyList}, {"outbound", "proxy"}}));
    routeRules.push_back(Json::object({{"domain_suffix", directList}, {"outbound", "direct"}}));
    Json blocks = Json::array();
    for (auto& b : chinaCIDRs()) blocks.push_back(std::move(b));
    routeRules.push_back(Json::object({{"ip_cidr", std::move(blocks)}, {"outbound", "direct"}}));
    dnsRules.push_back(Json::object({{"domain_suffix", proxyList}, {"server", "remote"}}));
    dnsRules.push_back(Json::object({{"domain_suffix", directList}, {"server", "local"}}));
  }

  // The two "final" entries differ on purpose. Unmatched traffic goes to "proxy" in both modes,
  // but unmatched names use "remote" only in global mode. In smart mode an unlisted name is
  // resolved locally, and its address can then match a mainland block and go direct; otherwise it
  // takes the proxy.
  Json doc = Json::object({
      {"log", Json::object({{"level", "warn"}, {"timestamp", true}})},
      {"dns", Json::object({
                  {"servers", Json::array({
                                  Json::object({{"type", "https"},
                                                {"tag", "remote"},
                                                {"server", "1.1.1.1"},
                                                {"detour", "proxy"}}),
                                  Json::object({{"type", "udp"},
                                                {"tag", "local"},
                                                {"server", "223.5.5.5"}}),
                              })},
                  {"rules", std::move(dnsRules)},
                  {"final", global ? "remote" : "local"},
                  {"strategy", "ipv4_only"},
              })},
      {"inbounds", std::move(inbounds)},
      {"outbounds", std::move(outbounds)},
      {"route", Json::object({
                    {"rules", std::move(routeRules)},
                    {"final", "proxy"},
                    {"auto_detect_interface", true},
                    {"default_domain_resolver", "local"},
                })},
  });

  // The writer refuses text that is not UTF-8 (a password decoded from "%FF", say); passing it
  // on altered would only fail later at the server with a less useful message.
  try {
    return doc.dump();
  } catch (const Json::exception&) {
    return fail("节点参数不是有效的 UTF-8 文本");
  }
}

Result<std::string> buildCoreConfig(const Node& node, bool global, bool tun,
                                    const std::string& listen) {
  // No helper is passed, so a TUN inbound built through this overload has no "helper" key.
  return buildCoreConfig(node, global, tun, listen, defaultEndpoints().serviceDomains);
}

// Only separators and letter case change; length and hexadecimal digits are not checked. Callers
// here read an empty result as no pin.
std::string normalizePin(std::string_view pin) {
  std::string out;
  out.reserve(pin.size());
  for (char c : pin) {
    if (c == ':' || c == '-') continue;
    // The cast to unsigned char is required: tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace tavrel
