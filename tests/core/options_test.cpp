// Reading documents: what must be refused, with an error text that names the fault, and the
// client's own document shape, which must read.
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/option/fields.h"

namespace tavrel::core {
namespace {

// Gives a test a context that carries the standard registry. readOptions takes the set of known
// inbound, outbound and DNS server types from the context it is handed, not from a global, so a
// test that needs other types builds its own context instead of changing this one.
std::shared_ptr<Context> standardContext() {
  return Context::withRegistry(Context::background(), standardRegistry());
}

// A document in the shape the client generates (smart mode, TUN on); read, never run.
const char* kClientDocument = R"({
  "log": {"level": "warn", "timestamp": true},
  "dns": {
    "servers": [
      {"type": "https", "tag": "remote", "server": "1.1.1.1", "detour": "proxy"},
      {"type": "udp", "tag": "local", "server": "223.5.5.5"}
    ],
    "rules": [
      {"domain": ["hy.example.net"], "server": "local"},
      {"domain_suffix": ["google.com", "youtube.com"], "server": "remote"},
      {"domain_suffix": ["cn", "baidu.com"], "server": "local"}
    ],
    "final": "local",
    "strategy": "ipv4_only"
  },
  "inbounds": [
    {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 17890},
    {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "mtu": 9000,
     "auto_route": true, "strict_route": true, "stack": "mixed"}
  ],
  "outbounds": [
    {"type": "hysteria2", "tag": "proxy", "server": "hy.example.net", "server_port": 443,
     "password": "secret", "tls": {"enabled": true, "server_name": "hy.example.net",
     "insecure": true, "certificate_pin_sha256": "aabbcc"}},
    {"type": "direct", "tag": "direct"},
    {"type": "block", "tag": "block"}
  ],
  "route": {
    "rules": [
      {"action": "sniff"},
      {"protocol": "dns", "action": "hijack-dns"},
      {"domain": ["hy.example.net"], "outbound": "direct"},
      {"ip_is_private": true, "outbound": "direct"},
      {"domain_suffix": ["google.com"], "outbound": "proxy"},
      {"domain_suffix": ["cn"], "outbound": "direct"},
      {"ip_cidr": ["1.0.1.0/24", "1.0.2.0/23"], "outbound": "direct"}
    ],
    "final": "proxy",
    "auto_detect_interface": true,
    "default_domain_resolver": "local"
  }
})";

// Checks a few values from different sections instead of the whole result: strings, numbers and
// flags copied as written, texts turned into enums ("ipv4_only", "hijack-dns"), a nested tls
// object, and a key left out. A type, action or key that stops being accepted anywhere in the
// document fails the first assertion, even where no later line looks at it.
TEST(Options, ReadsTheClientDocument) {
  // The temporary shared_ptr lives until the end of this full expression, so the context outlasts
  // the call that borrows it by reference.
  auto o = readOptions(*standardContext(), kClientDocument);
  // Must be an ASSERT: the lines below reach through o, which holds options only when reading
  // succeeded. On failure the error text is printed.
  ASSERT_TRUE(o) << o.error().text;
  // Also guards the index used next.
  ASSERT_EQ(o->outbounds.size(), 3u);
  // Entries keep the document's order, so index 0 is the hysteria2 outbound. The body is a variant
  // holding the options of the entry's own type; std::get throws std::bad_variant_access if the
  // type text was mapped to another alternative, which fails the test.
  const auto& hy = std::get<Hysteria2OutboundOptions>(o->outbounds[0].body);
  EXPECT_EQ(hy.server, "hy.example.net");
  EXPECT_EQ(hy.serverPort, 443);
  EXPECT_EQ(hy.password, "secret");
  EXPECT_TRUE(hy.tls.insecure);
  EXPECT_EQ(hy.tls.certificatePinSha256, "aabbcc");
  EXPECT_EQ(hy.upMbps, 0u);  // the client's document gives no bandwidth
  EXPECT_EQ(o->dns.strategy, DnsStrategy::Ipv4Only);
  // Stops the test on a wrong count, since the checks below index up to 6. Adding a rule to the
  // document means changing this number and perhaps those positions.
  ASSERT_EQ(o->route.rules.size(), 7u);
  // The first two rules give an action and no outbound, which is accepted. A rule with neither is
  // refused, as the table of malformed documents shows.
  EXPECT_EQ(o->route.rules[0].action, RuleAction::Sniff);
  EXPECT_EQ(o->route.rules[1].action, RuleAction::HijackDns);
  EXPECT_EQ(o->route.rules[6].ipCidr.size(), 2u);
  // Index 1 because the mixed listener comes first in the document.
  const auto& tun = std::get<TunInboundOptions>(o->inbounds[1].body);
  EXPECT_EQ(tun.mtu, 9000u);
}

// The document is well formed and "block" is a type the standard registry knows, so the refusal
// can come only from the registry built here. It shows that the type names are not fixed in the
// reader.
TEST(Options, RejectsTypesMissingFromTheRegistry) {
  auto reg = std::make_shared<Registry>();
  // Only the name matters: the document has no direct outbound, and the test stops at reading,
  // without creating an instance.
  reg->addOutbound("direct", nullptr);
  auto ctx = Context::withRegistry(Context::background(), reg);
  auto o = readOptions(*ctx, R"({"outbounds":[{"type":"block","tag":"b"}]})");
  ASSERT_FALSE(o);
  // Compares the whole text, unlike the table below, so the path prefix, the quotes around the
  // type and the absence of any suffix are all fixed here.
  EXPECT_EQ(o.error().text, "outbounds[0]: unknown outbound type \"block\"");
}

// Each document is the base with one fault; the error must point at it.
TEST(Options, RejectsMalformedDocuments) {
  // One row of the table. The name serves only the failure messages. The wanted text is matched as
  // a substring, so a row can include the path to the fault, as in "outbounds[0].tag: missing", or
  // leave it out where only the reason matters.
  struct Case {
    const char* name;
    const char* doc;
    const char* want;  // a part of the error text
  };
  // Reading returns a single error, so a second fault in a document could hide the one under test.
  // Several rows sit just past a limit: prefix 33 on an IPv4 address, 100001 Mbps against 100000,
  // 25h against 24h, and 18446744073709551616, which is 2^64, one more than an unsigned 64-bit
  // integer holds. A port of twenty nines is reported as 1e+20, so huge numbers must be refused by
  // range and not wrapped into a valid port. Cycle texts start at the group listed first and end
  // by repeating it; "d", a plain outbound, is not part of the path.
  const Case cases[] = {
      {"not json", "{", "invalid JSON"},
      {"trailing garbage", R"({} x)", "invalid JSON"},
      {"repeated key", R"({"log":{},"log":{}})", "duplicate key \"log\""},
      {"top level not object", "[]", "expected an object"},
      {"unknown top-level key", R"({"experimental":{}})", "unknown field \"experimental\""},
      {"unknown inbound type", R"({"inbounds":[{"type":"socks9","tag":"a"}],"outbounds":[{"type":"direct","tag":"d"}]})",
       "inbounds[0]: unknown inbound type \"socks9\""},
      {"unknown outbound type", R"({"outbounds":[{"type":"vmessx","tag":"x"}]})", "unknown outbound type \"vmessx\""},
      {"unknown dns type", R"({"dns":{"servers":[{"type":"quic","tag":"q","server":"127.0.0.1"}]}})",
       "unknown DNS server type \"quic\""},
      {"unknown key in outbound", R"({"outbounds":[{"type":"direct","tag":"d","speed":1}]})",
       "outbounds[0]: unknown field \"speed\""},
      {"port as text", R"({"outbounds":[{"type":"hysteria2","tag":"p","server":"h","server_port":"443"}]})",
       "outbounds[0].server_port: expected a port number, got a string"},
      {"port too large", R"({"outbounds":[{"type":"hysteria2","tag":"p","server":"h","server_port":70000}]})",
       "invalid port 70000"},
      {"port zero", R"({"outbounds":[{"type":"hysteria2","tag":"p","server":"h","server_port":0}]})",
       "invalid port 0"},
      {"port fraction", R"({"inbounds":[{"type":"mixed","listen_port":1.5}],"outbounds":[{"type":"direct","tag":"d"}]})",
       "expected a port number, got a fraction"},
      {"negative port", R"({"inbounds":[{"type":"mixed","listen_port":-1}],"outbounds":[{"type":"direct","tag":"d"}]})",
       "invalid port -1"},
      {"bool as text", R"({"log":{"timestamp":"yes"}})", "log.timestamp: expected true or false"},
      {"bad listen address", R"({"inbounds":[{"type":"mixed","listen":"localhost"}],"outbounds":[{"type":"direct","tag":"d"}]})",
       "invalid listen address \"localhost\""},
      {"bad cidr prefix", R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"ip_cidr":["10.0.0.0/33"],"outbound":"d"}]}})",
       "route.rules[0].ip_cidr[0]: invalid CIDR \"10.0.0.0/33\""},
      {"bad cidr address", R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"ip_cidr":"300.1.1.1/8","outbound":"d"}]}})",
       "invalid CIDR \"300.1.1.1/8\""},
      {"cidr not a list", R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"ip_cidr":8,"outbound":"d"}]}})",
       "expected a string or an array of strings"},
      {"bad tun address", R"({"inbounds":[{"type":"tun","address":["172.19.0.1/40"]}],"outbounds":[{"type":"direct","tag":"d"}]})",
       "inbounds[0].address[0]: invalid CIDR"},
      {"duplicate outbound tag", R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"block","tag":"d"}]})",
       "outbounds[1]: duplicate tag \"d\""},
      {"duplicate dns tag", R"({"dns":{"servers":[{"type":"local","tag":"a"},{"type":"local","tag":"a"}]}})",
       "dns.servers[1]: duplicate tag \"a\""},
      {"rule to missing outbound", R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"domain":"a.b","outbound":"proxy"}]}})",
       "route.rules[0].outbound: outbound \"proxy\" not found"},
      {"final to missing outbound", R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"final":"proxy"}})",
       "route.final: outbound \"proxy\" not found"},
      {"detour to missing outbound", R"({"dns":{"servers":[{"type":"https","tag":"r","server":"127.0.0.1","detour":"proxy"}]}})",
       "dns.servers[0].detour: outbound \"proxy\" not found"},
      {"dns rule to missing server", R"({"dns":{"servers":[{"type":"local","tag":"a"}],"rules":[{"domain":"x.y","server":"b"}]}})",
       "dns.rules[0].server: DNS server \"b\" not found"},
      {"dns final to missing server", R"({"dns":{"servers":[{"type":"local","tag":"a"}],"final":"b"}})",
       "dns.final: DNS server \"b\" not found"},
      {"resolver to missing server", R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"default_domain_resolver":"local"}})",
       "route.default_domain_resolver: DNS server \"local\" not found"},
      {"selector member missing", R"({"outbounds":[{"type":"selector","tag":"s","outbounds":["x"]}]})",
       "outbounds[0].outbounds[0]: outbound \"x\" not found"},
      {"unknown action", R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"action":"teleport"}]}})",
       "unknown action \"teleport\""},
      {"route rule without outbound", R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"domain":"a.b"}]}})",
       "route.rules[0].outbound: missing"},
      {"unknown strategy", R"({"dns":{"strategy":"ipv5_only"}})", "unknown strategy \"ipv5_only\""},
      {"unknown log level", R"({"log":{"level":"loud"}})", "unknown log level \"loud\""},
      {"missing type", R"({"outbounds":[{"tag":"d"}]})", "outbounds[0].type: missing"},
      {"missing tag", R"({"outbounds":[{"type":"direct"}]})", "outbounds[0].tag: missing"},
      {"bad duration", R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"urltest","tag":"u","outbounds":["d"],"url":"http://127.0.0.1/","interval":"soon"}]})",
       "outbounds[1].interval: invalid duration \"soon\""},
      {"two groups naming each other",
       R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"selector","tag":"a","outbounds":["d","b"]},{"type":"selector","tag":"b","outbounds":["a"]}]})",
       "groups form a cycle: \"a\" -> \"b\" -> \"a\""},
      {"cycle through a urltest group",
       R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"selector","tag":"s","outbounds":["u"]},{"type":"urltest","tag":"u","outbounds":["d","t"],"url":"http://127.0.0.1/"},{"type":"selector","tag":"t","outbounds":["s"]}]})",
       "groups form a cycle: \"s\" -> \"u\" -> \"t\" -> \"s\""},
      {"duration beyond any range", R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"urltest","tag":"u","outbounds":["d"],"url":"http://127.0.0.1/","interval":"99999999999999999h"}]})",
       "outbounds[1].interval: invalid duration \"99999999999999999h\""},
      {"interval too long", R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"urltest","tag":"u","outbounds":["d"],"url":"http://127.0.0.1/","interval":"25h"}]})",
       "duration \"25h\" out of range 1s to 24h"},
      {"sniff timeout too long", R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"action":"sniff","timeout":"2m"}]}})",
       "route.rules[0].timeout: duration \"2m\" out of range 1ms to 1m"},
      {"port beyond 64 bits", R"({"inbounds":[{"type":"mixed","listen_port":99999999999999999999}],"outbounds":[{"type":"direct","tag":"d"}]})",
       "invalid port 1e+20: out of range 1 to 65535"},
      {"integer beyond 64 bits", R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"urltest","tag":"u","outbounds":["d"],"url":"http://127.0.0.1/","tolerance":1e30}]})",
       "tolerance: value 1e+30 out of range 0 to 60000"},
      {"rule port beyond 64 bits", R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"port":[443,18446744073709551616],"outbound":"d"}]}})",
       "route.rules[0].port[1]: invalid port"},
      {"urltest address not http", R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"urltest","tag":"u","outbounds":["d"],"url":"ftp://127.0.0.1/"}]})",
       "outbounds[1].url: expected an http:// or https:// address"},
      {"bandwidth beyond reason", R"({"outbounds":[{"type":"hysteria2","tag":"p","server":"h","server_port":443,"up_mbps":100001}]})",
       "outbounds[0].up_mbps: value 100001 out of range 0 to 100000"},
      {"bandwidth negative", R"({"outbounds":[{"type":"hysteria2","tag":"p","server":"h","server_port":443,"down_mbps":-1}]})",
       "outbounds[0].down_mbps: value -1 out of range"},
  };
  // Held in a variable so that one context and its registry serve every row.
  auto ctx = standardContext();
  for (const auto& c : cases) {
    auto o = readOptions(*ctx, c.doc);
    // An ASSERT, because the next check asks for the error, which exists only after a refusal. A
    // document that reads therefore ends the whole test, and the rows after it are not tried.
    ASSERT_FALSE(o) << c.name << ": read without error";
    // An EXPECT, so one run reports all rows whose wording differs, each with the text it got and
    // the part it wanted.
    EXPECT_NE(o.error().text.find(c.want), std::string::npos)
        << c.name << ": got \"" << o.error().text << "\", want a part \"" << c.want << "\"";
  }
}

// The two values differ so that swapped fields would show. The document has no tls object or
// password, and still reads.
TEST(Options, ReadsTheHysteria2Bandwidths) {
  auto o = readOptions(*standardContext(),
                       R"({"outbounds":[{"type":"hysteria2","tag":"p","server":"h","server_port":443,"up_mbps":40,"down_mbps":200}]})");
  ASSERT_TRUE(o) << o.error().text;
  const auto& hy = std::get<Hysteria2OutboundOptions>(o->outbounds[0].body);
  EXPECT_EQ(hy.upMbps, 40u);
  EXPECT_EQ(hy.downMbps, 200u);
}

// Covers the parser on its own, apart from the limits of each field. 300ms parses here although a
// urltest interval must be at least 1s, and 1.5h parses although a sniff timeout may be at most
// 1m: those ranges are applied by the reader, not by parseDuration.
TEST(Options, DurationsAndLists) {
  // Expected values are in milliseconds. Parts add up: "1h0.5m" is 3,600,000 + 30,000. A fraction
  // below one millisecond is cut, not rounded, so "1.5ms" gives 1. Digits may be absent on one
  // side of the point (".5s", "2.s") but not on both, which is why ".s" is among the refused
  // texts.
  const std::pair<const char*, int64_t> good[] = {
      {"1m30s", 90'000}, {"300ms", 300}, {"1.5h", 5'400'000}, {".5s", 500},     {"2.s", 2'000},
      {"0.25m", 15'000}, {"1.5ms", 1},    {"0.001s", 1},       {"1h0.5m", 3'630'000},
  };
  // Compares the result itself with the value: a refused text holds no value and so compares
  // unequal, failing the check without being dereferenced.
  for (auto [text, ms] : good) EXPECT_EQ(parseDuration(text), std::chrono::milliseconds(ms)) << text;
  // A number needs a unit; there is no default one. "5h5" below fails for the same reason at its
  // end.
  EXPECT_FALSE(parseDuration("10"));
  EXPECT_FALSE(parseDuration(""));
  // Nothing that could overflow the count or is not a plain decimal.
  for (const char* bad : {"99999999999999999h", "infh", "nanms", "1e3s", "-5s", "+5s", "5h5", ".h", ".s", "1.2.3s",
                          "1..5s", "1,5s"}) {
    // 99999999999999999h would be about 3.6e23 ms, while a signed 64-bit count ends near 9.2e18.
    // "infh", "nanms" and "1e3s" are forms that a general floating-point parser such as strtod
    // takes, so replacing the number parsing with one would let them in. Signs and a decimal comma
    // are refused too.
    EXPECT_FALSE(parseDuration(bad)) << bad;
  }
  // A single string counts as a one-element list, domains are lower-cased.
  auto o = readOptions(*standardContext(),
                       R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"domain_suffix":"Example.COM","outbound":"d"}]}})");
  ASSERT_TRUE(o) << o.error().text;
  // Checks both conversions at once: the bare string became a vector of one element, and
  // "Example.COM" became "example.com".
  EXPECT_EQ(o->route.rules[0].domainSuffix, std::vector<std::string>{"example.com"});
}

}  // namespace
}  // namespace tavrel::core
