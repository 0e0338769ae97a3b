/*
 * Pins down the JSON text that buildCoreConfig makes from a node, a global or smart mode, a TUN
 * flag and a listen address, and checks the CIDR list used by smart mode. Most cases start from
 * nameNode, change one field and parse the result, so they compare JSON values, not formatting.
 * Rules are compared by position, so reordering them in the builder fails these tests even when
 * their contents stay the same. The CIDR tests cover the line parser first, then the embedded list
 * against its source file and against readBlock, a separate strict reader.
 */
#include "connection/coreconfig.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "hostport.h"
#include "support/paths.h"

namespace tavrel {
namespace {

using nlohmann::json;

// Passed to the document builds here. In smart mode these two must come out as the last entries of
// the direct suffix list.
const std::vector<std::string> kDomains = {"account.example.test", "www.example.test"};

// The host is a name, not an address, so no extra address rule appears. The space and colon in
// Auth and the capitals in SNI must reach the document unchanged, and the empty pin leaves the pin
// key out of the TLS object.
Node nameNode() {
  return Node{.Name = "东京 1",
              .Host = "hy2.example.test",
              .Port = "443",
              .Auth = "user:pa ss",
              .SNI = "Edge.Example.test",
              .PinSHA = ""};
}

// ASSERT macros return void and can't be used in a function with a result, so a failed build is
// recorded with ADD_FAILURE and yields a null json. The caller keeps running on that null value,
// which may add further failures after the first one.
json build(const Node& node, bool global, bool tun, const std::string& listen = "127.0.0.1:17890") {
  auto doc = buildCoreConfig(node, global, tun, listen, kDomains);
  if (!doc) {
    ADD_FAILURE() << "buildCoreConfig failed: " << doc.error().text();
    return json();
  }
  return json::parse(*doc);
}

// A rule in short form: its match key(s) and where it sends traffic.
std::string shape(const json& rule) {
  std::string out;
  // Plain json keeps object keys sorted, so the result doesn't depend on the order in the
  // document. Match values are dropped: {"domain": [...], "outbound": "direct"} becomes "domain ->
  // direct", and {"action": "sniff"} becomes "-> sniff".
  for (const auto& [key, value] : rule.items()) {
    if (key == "outbound" || key == "server" || key == "action") continue;
    out += key + " ";
  }
  for (const char* to : {"action", "outbound", "server"}) {
    if (rule.contains(to)) out += std::string("-> ") + rule[to].get<std::string>();
  }
  return out;
}

std::vector<std::string> shapes(const json& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(shape(r));
  return out;
}

// The global-mode document is small enough to pin down whole: exact key sets everywhere, and
// conditional members (rule 5, TLS "insecure", the DNS detour of "local") really absent.
TEST(CoreConfig, GlobalDocumentIsExactAndCompact) {
  auto text = buildCoreConfig(nameNode(), true, true, "127.0.0.1:17890", kDomains);
  ASSERT_TRUE(text) << text.error().text();
  const json want = json::parse(R"({
    "log": {"level": "warn", "timestamp": true},
    "dns": {
      "servers": [
        {"type": "https", "tag": "remote", "server": "1.1.1.1", "detour": "proxy"},
        {"type": "udp", "tag": "local", "server": "223.5.5.5"}
      ],
      "rules": [{"domain": ["hy2.example.test"], "server": "local"}],
      "final": "remote",
      "strategy": "ipv4_only"
    },
    "inbounds": [
      {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 17890},
      {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "mtu": 9000,
       "auto_route": true, "strict_route": true, "stack": "mixed"}
    ],
    "outbounds": [
      {"type": "hysteria2", "tag": "proxy", "server": "hy2.example.test", "server_port": 443,
       "password": "user:pa ss",
       "tls": {"enabled": true, "server_name": "Edge.Example.test"}},
      {"type": "direct", "tag": "direct"},
      {"type": "block", "tag": "block"}
    ],
    "route": {
      "rules": [
        {"action": "sniff"},
        {"protocol": "dns", "action": "hijack-dns"},
        {"domain": ["hy2.example.test"], "outbound": "direct"},
        {"ip_is_private": true, "outbound": "direct"}
      ],
      "final": "proxy",
      "auto_detect_interface": true,
      "default_domain_resolver": "local"
    }
  })");
  EXPECT_EQ(json::parse(*text), want);
  // Compact: the text is exactly what the writer gives with no indentation.
  EXPECT_EQ(*text, nlohmann::ordered_json::parse(*text).dump());

  // Through the TUN helper, the interface names it; nothing else changes.
  auto viaHelper = buildCoreConfig(nameNode(), true, true, "127.0.0.1:17890", kDomains,
                                   "/usr/lib/tavrel/tavrel-tun-helper");
  ASSERT_TRUE(viaHelper) << viaHelper.error().text();
  json helped = want;
  // Index 1 is the TUN inbound; assigning to the absent key adds it to the copy.
  helped["inbounds"][1]["helper"] = "/usr/lib/tavrel/tavrel-tun-helper";
  EXPECT_EQ(json::parse(*viaHelper), helped);
}

// Runs all four pairs of mode and TUN flag. The flag may change only the inbounds; the mode
// changes the rules and the DNS fallback, while the route fallback stays "proxy".
TEST(CoreConfig, ModeAndTunCombinations) {
  const std::vector<std::string> smartRoute = {
      "-> sniff",
      "protocol -> hijack-dns",
      "domain -> direct",
      "ip_is_private -> direct",
      "domain_suffix -> proxy",
      "domain_suffix -> direct",
      "ip_cidr -> direct"};
  // Global mode keeps just the first four route rules, the ones that smart mode puts ahead of its
  // lists.
  const std::vector<std::string> globalRoute(smartRoute.begin(), smartRoute.begin() + 4);
  const std::vector<std::string> smartDns = {
      "domain -> local", "domain_suffix -> remote", "domain_suffix -> local"};
  const std::vector<std::string> globalDns = {"domain -> local"};

  struct Case {
    bool global, tun;
    std::vector<std::string> inbounds, route, dns;
    std::string final;
  };
  const Case cases[] = {
      {false, false, {"mixed-in"}, smartRoute, smartDns, "local"},
      {false, true, {"mixed-in", "tun-in"}, smartRoute, smartDns, "local"},
      {true, false, {"mixed-in"}, globalRoute, globalDns, "remote"},
      {true, true, {"mixed-in", "tun-in"}, globalRoute, globalDns, "remote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.global ? "global" : "smart") + (c.tun ? ", tun" : ", no tun"));
    json doc = build(nameNode(), c.global, c.tun);
    std::vector<std::string> tags;
    for (const auto& in : doc["inbounds"]) tags.push_back(in["tag"]);
    EXPECT_EQ(tags, c.inbounds);
    EXPECT_EQ(shapes(doc["route"]["rules"]), c.route);
    EXPECT_EQ(shapes(doc["dns"]["rules"]), c.dns);
    EXPECT_EQ(doc["dns"]["final"], c.final);
    EXPECT_EQ(doc["route"]["final"], "proxy");
  }
}

TEST(CoreConfig, SmartListsUseBareSuffixesAndEveryBlock) {
  json doc = build(nameNode(), false, false);
  json& route = doc["route"]["rules"];
  json& dns = doc["dns"]["rules"];
  // The sizes must hold before indexing: on a non-const json array, operator[] past the end grows
  // the array with nulls instead of failing.
  ASSERT_EQ(route.size(), 7u);
  ASSERT_EQ(dns.size(), 3u);
  using Strings = std::vector<std::string>;

  const std::vector<std::string> proxyList(proxySuffixes.begin(), proxySuffixes.end());
  EXPECT_EQ(route[4]["domain_suffix"].get<Strings>(), proxyList);
  EXPECT_EQ(dns[1]["domain_suffix"].get<Strings>(), proxyList);

  // The stored table keeps ".cn"; the document gets "cn", and the service's own domains last.
  const auto stored = directSuffixes(kDomains);
  // 27 built-in suffixes plus the two in kDomains. Adding to or removing from the table means
  // updating this count and the 28 below, which is 27 plus the one domain that isn't empty.
  ASSERT_EQ(stored.size(), 29u);
  EXPECT_EQ(stored.front(), ".cn");
  std::vector<std::string> bare = route[5]["domain_suffix"];
  ASSERT_EQ(bare.size(), 29u);
  EXPECT_EQ(bare.front(), "cn");
  EXPECT_EQ(std::vector<std::string>(bare.end() - 2, bare.end()), kDomains);
  for (const auto& s : bare) EXPECT_FALSE(s.empty() || s.front() == '.') << s;
  // DNS and routing must share one list, so that a name sent direct is also looked up by the local
  // server.
  EXPECT_EQ(dns[2]["domain_suffix"].get<Strings>(), bare);
  EXPECT_EQ(directSuffixes(kDomains), stored) << "building must not change the table";
  // An empty service domain would match every name: it is left out.
  EXPECT_EQ(directSuffixes({"", "www.example.test"}).size(), 28u);

  const std::vector<std::string> blocks = route[6]["ip_cidr"];
  EXPECT_EQ(blocks, chinaCIDRs());
  // The comparison above would also pass if both lists were empty or cut short; this floor rules
  // that out.
  EXPECT_GT(blocks.size(), 5000u);
}

// A pin is written in lower case without ':' or '-', so "AA:BB-cc" becomes "aabbcc". A pin also
// turns "insecure" on, even when the node's own flag is false. One made only of separators is
// empty after that step and counts as no pin.
TEST(CoreConfig, TlsObject) {
  struct Case {
    const char* name;
    bool insecure;
    std::string pin;
    json want;
  };
  const json plain = {{"enabled", true}, {"server_name", "Edge.Example.test"}};
  // Works on a copy of plain, so no case sees keys added by another.
  auto with = [&](json extra) {
    json t = plain;
    t.update(extra);
    return t;
  };
  const Case cases[] = {
      {"verified", false, "", plain},
      {"insecure", true, "", with({{"insecure", true}})},
      {"pinned", false, "AA:BB-cc", with({{"insecure", true}, {"certificate_pin_sha256", "aabbcc"}})},
      {"insecure and pinned", true, "0f-0F",
       with({{"insecure", true}, {"certificate_pin_sha256", "0f0f"}})},
      {"separators only", false, ":-:--:", plain},
      {"separators only, insecure", true, "::", with({{"insecure", true}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n = nameNode();
    n.Insecure = c.insecure;
    n.PinSHA = c.pin;
    EXPECT_EQ(build(n, true, false)["outbounds"][0]["tls"], c.want);
  }
}

TEST(CoreConfig, ServerHostRules) {
  struct Case {
    std::string host;
    std::optional<std::string> block;  // the extra route rule 5, if any
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7/32"},
      {"hy2.example.test", std::nullopt},
      {"203.0.113", std::nullopt},
      {"203.0.113.07", std::nullopt},
      // The server alone, not the /32 network around it.
      {"2001:db8::7", "2001:db8::7/128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Node n = nameNode();
    n.Host = c.host;
    for (bool global : {true, false}) {
      json doc = build(n, global, false);
      json& rules = doc["route"]["rules"];
      // An address host in smart mode gives 7 + 1 = 8 rules, and the extra one pushes the proxy
      // suffix list from index 4 to 5.
      ASSERT_EQ(rules.size(), (global ? 4u : 7u) + (c.block ? 1 : 0));
      EXPECT_EQ(doc["outbounds"][0]["server"], c.host);
      EXPECT_EQ(rules[2], json({{"domain", json::array({c.host})}, {"outbound", "direct"}}));
      EXPECT_EQ(doc["dns"]["rules"][0],
                json({{"domain", json::array({c.host})}, {"server", "local"}}));
      if (c.block) {
        EXPECT_EQ(rules[4], json({{"ip_cidr", json::array({*c.block})}, {"outbound", "direct"}}));
      } else if (!global) {
        // Without the extra rule, smart mode has its proxy list here. Global mode then has only
        // indexes 0 to 3, so there is nothing to check.
        EXPECT_EQ(shape(rules[4]), "domain_suffix -> proxy");
      }
    }
  }
}

// The node port may have a leading plus but no leading space or trailing letters, and a number too
// large for 64 bits is an error. The listen address is split first, then checked for a non-empty
// host and a usable port. Error texts quote the input exactly as given.
TEST(CoreConfig, PortsAndListenAddress) {
  // A marker, not a real message: such cases fetch the expected text from splitHostPort, so its
  // wording isn't repeated here.
  const std::string kSplitError = "(the splitter's own error)";
  struct Case {
    std::string port, listen;
    std::string error;  // empty: the document builds
    int64_t serverPort = 0;
    std::string listenHost = {};
    int64_t listenPort = 0;
  };
  const Case cases[] = {
      {"443", "127.0.0.1:17890", "", 443, "127.0.0.1", 17890},
      {"+8443", "127.0.0.1:51234", "", 8443, "127.0.0.1", 51234},
      // Out of range ports go to the core unchanged; it reports them when it reads the document.
      {"70000", "[::1]:17890", "", 70000, "::1", 17890},
      {"44x", "127.0.0.1:17890", "节点端口无效：44x"},
      {"", "127.0.0.1:17890", "节点端口无效："},
      {" 443", "127.0.0.1:17890", "节点端口无效： 443"},
      {"99999999999999999999", "127.0.0.1:17890", "节点端口无效：99999999999999999999"},
      {"443", "127.0.0.1", kSplitError},
      {"443", "::1:17890", kSplitError},
      {"443", "[::1]17890", kSplitError},
      // Split fine, but not one address on a real port.
      {"443", ":17890", "监听地址无效：:17890"},
      {"443", "127.0.0.1:0", "监听地址无效：127.0.0.1:0"},
      {"443", "127.0.0.1:port", "监听地址无效：127.0.0.1:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port + " / " + c.listen);
    Node n = nameNode();
    n.Port = c.port;
    auto text = buildCoreConfig(n, true, false, c.listen, kDomains);
    if (!c.error.empty()) {
      ASSERT_FALSE(text);
      if (c.error == kSplitError) {
        auto split = splitHostPort(c.listen);
        ASSERT_FALSE(split);
        EXPECT_EQ(text.error().text(), split.error().text());
      } else {
        EXPECT_EQ(text.error().text(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(text) << text.error().text();
    json doc = json::parse(*text);
    // Compared as JSON numbers, so a port written as the string "443" would fail.
    EXPECT_EQ(doc["outbounds"][0]["server_port"], json(c.serverPort));
    EXPECT_EQ(doc["inbounds"][0]["listen"], c.listenHost);
    EXPECT_EQ(doc["inbounds"][0]["listen_port"], json(c.listenPort));
  }
}

TEST(CoreConfig, TextThatIsNotUtf8IsAnErrorNotACrash) {
  Node n = nameNode();
  // The byte 0xff never occurs in valid UTF-8, and nlohmann's dump throws on it by default. The
  // failure must come back as an error value, not as an exception.
  n.Auth = "pass\xff";
  auto text = buildCoreConfig(n, false, false, "127.0.0.1:17890", kDomains);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "节点参数不是有效的 UTF-8 文本");
}

// Spaces, tabs and carriage returns are trimmed before a line is tested for being empty or
// starting with '#', so indented comments are skipped too. A last line without a newline still
// counts, and duplicates stay. The parser doesn't validate: "not a block" passes through, which is
// why the built-in list is checked separately below.
TEST(CidrLines, TrimSkipAndKeepOrder) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"", {}},
      {"1.0.1.0/24\n2.0.0.0/8\n", {"1.0.1.0/24", "2.0.0.0/8"}},
      {"# list\r\n 1.0.1.0/24 \r\n\r\n\t\n  # indented\n3.0.0.0/16", {"1.0.1.0/24", "3.0.0.0/16"}},
      {"9.9.9.0/24\n1.1.1.0/24\n9.9.9.0/24\n", {"9.9.9.0/24", "1.1.1.0/24", "9.9.9.0/24"}},
      {"not a block\n", {"not a block"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseCidrLines(text), want) << text;
}

// A strict reading of "a.b.c.d/len": the address in canonical dotted form, no bits set past the
// prefix.
std::optional<std::pair<uint32_t, int>> readBlock(std::string_view line) {
  const auto slash = line.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  in_addr addr{};
  // inet_pton needs a null-terminated string, which a string_view slice isn't, hence the copy.
  if (inet_pton(AF_INET, std::string(line.substr(0, slash)).c_str(), &addr) != 1) {
    return std::nullopt;
  }
  int len = -1;
  const auto lenText = line.substr(slash + 1);
  auto [end, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), len);
  // from_chars stops at the first character it can't use, so the end check is what rejects "24x".
  // It also accepts a minus sign, hence the test for negative lengths.
  if (ec != std::errc() || end != lenText.data() + lenText.size() || len < 0 || len > 32) {
    return std::nullopt;
  }
  const uint32_t start = ntohl(addr.s_addr);
  const uint64_t size = uint64_t{1} << (32 - len);
  if (start % size != 0) return std::nullopt;
  return std::pair{start, len};
}

TEST(CidrResource, BuiltInListIsValidSortedAndDisjoint) {
  const std::string_view text = chinaCidrsResource();
  // Opened in binary mode so that no line-ending translation can hide a difference. A file that
  // can't be opened reads as empty and fails the comparison.
  std::ifstream file(tavrel::test::sourcePath("resources/china_cidrs.txt"),
                     std::ios::binary);
  std::stringstream onDisk;
  onDisk << file.rdbuf();
  EXPECT_EQ(text, onDisk.str()) << "the embedded list differs from resources/china_cidrs.txt";

  ASSERT_FALSE(text.empty());
  // The loop below looks for a newline after every line, the last one included.
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  uint64_t nextFree = 0;  // first address after the previous block
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string_view::npos);
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    SCOPED_TRACE(std::string(line));
    const auto block = readBlock(line);
    ASSERT_TRUE(block) << "not a block";
    const auto [start, len] = *block;
    // No block may be larger than a /10, which is 2^22 = 4194304 addresses.
    EXPECT_GE(len, 10);
    ASSERT_GE(start, nextFree) << "out of order or overlapping";
    nextFree = start + (uint64_t{1} << (32 - len));
    lines.emplace_back(line);
  }
  // Every raw line has passed readBlock by now, so the parsed list must match them one for one,
  // with nothing skipped or reordered.
  EXPECT_EQ(chinaCIDRs(), lines);
}

}  // namespace
}  // namespace tavrel
