// Routing decisions against a smart-mode document with thousands of address blocks, and the
// matchers underneath.
#include <gtest/gtest.h>

#include "connection/coreconfig.h"
#include "core/core.h"
#include "core/route/matcher.h"
#include "core/route/router.h"
#include "smart_document.h"

namespace tavrel::core {
namespace {

using testing::blockAddress;

// Follows routing from a configuration document to the outbound chosen for a connection. The
// fixture reads a generated smart-mode document into options and builds an instance from them,
// anew for each test; the tests then fill an `InboundMetadata` and ask for the outbound's name or
// for the matching rule itself. The matcher tests work on address and domain matchers alone,
// without a document. The last test takes the document from the client's own builder and puts
// similar questions to it.
class SmartRouting : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests use `inst_` without
  // checking it.
  void SetUp() override {
    auto ctx = Context::withRegistry(Context::background(), standardRegistry());
    auto o = readOptions(*ctx, testing::smartDocument());
    ASSERT_TRUE(o) << o.error().text;
    auto inst = Instance::create(ctx, *o);
    ASSERT_TRUE(inst) << inst.error().text;
    inst_ = std::move(*inst);
  }

  std::unique_ptr<Instance> inst_;
};

TEST_F(SmartRouting, DecisionsFollowTheRulesInOrder) {
  struct Case {
    const char* name;
    std::string host;
    uint16_t port;
    std::string sniffedDomain;
    std::string protocol;
    const char* want;
  };
  // Block 1000 holds 512 addresses: offset 511 is still direct and 512 is already proxied. Both
  // rows with a sniffed name use an address in block 3, which alone would go direct; a name with a
  // rule of its own overrides that, and a name without one leaves it.
  const Case cases[] = {
      {"proxied suffix", "www.google.com", 443, "", "", "proxy"},
      {"suffix itself", "google.com", 443, "", "", "proxy"},
      {"suffix needs a label boundary", "notgoogle.com", 443, "", "", "proxy"},
      {"direct suffix", "news.baidu.com", 80, "", "", "direct"},
      {"country domain", "gov.cn", 443, "", "", "direct"},
      {"not the country domain", "cnn.com", 443, "", "", "proxy"},
      {"private address", "192.168.1.10", 80, "", "", "direct"},
      {"loopback", "127.0.0.1", 80, "", "", "direct"},
      {"the server's address", "203.0.113.7", 443, "", "", "direct"},
      {"first China block", blockAddress(0, 5), 443, "", "", "direct"},
      {"last address of a block", blockAddress(1000, 511), 443, "", "", "direct"},
      {"just after a block", blockAddress(1000, 512), 443, "", "", "proxy"},
      {"last China block", blockAddress(7455, 300), 443, "", "", "direct"},
      {"after every block", blockAddress(7456, 1), 443, "", "", "proxy"},
      {"before every block", "0.255.255.255", 443, "", "", "direct"},  // 0/8 is private
      {"foreign address", "8.8.4.4", 443, "", "", "proxy"},
      {"domain never matches address rules", "10.0.0.1.example", 443, "", "", "proxy"},
      {"sniffed name decides over the address", blockAddress(3, 1), 443, "www.youtube.com", "tls", "proxy"},
      {"sniffed name without a rule keeps the address rule", blockAddress(3, 1), 443, "example.org", "tls", "direct"},
      {"ipv6 foreign", "2001:db8::1", 443, "", "", "proxy"},
      {"ipv6 private", "fd00::1", 443, "", "", "direct"},
  };
  for (const auto& c : cases) {
    InboundMetadata md;
    md.network = "tcp";
    md.destination = {c.host, c.port};
    md.domain = c.sniffedDomain;
    md.protocol = c.protocol;
    // Marked as sniffed already, since for a connection that is not, the sniff rule matches first,
    // as the next test shows.
    md.sniffed = true;
    EXPECT_EQ(inst_->routeFor(md), c.want) << c.name << " (" << c.host << ")";
  }
}

TEST_F(SmartRouting, SniffAndDnsRulesComeFirst) {
  InboundMetadata md;
  md.network = "udp";
  md.destination = {"8.8.8.8", 53};
  auto d = inst_->router().match(md);
  EXPECT_EQ(d.action, RuleAction::Sniff);
  md.sniffed = true;
  md.protocol = "dns";
  // Sniffing does not settle the route, so matching resumes behind the rule that asked for it, now
  // with the protocol known.
  d = inst_->router().match(md, d.index + 1);
  EXPECT_EQ(d.action, RuleAction::HijackDns);
}

TEST(Matchers, CidrRangesMergeAndBisect) {
  std::vector<Prefix> ps;
  for (const char* t : {"10.0.0.0/24", "10.0.1.0/24", "10.0.0.128/25", "192.0.2.7", "2001:db8::/32", "0.0.0.0/0"}) {
    ps.push_back(*parsePrefix(t));
  }
  CidrMatcher all(ps);
  EXPECT_TRUE(all.contains(*parseAddr("255.255.255.255")));
  EXPECT_FALSE(all.contains(*parseAddr("2001:db9::1")));
  ps.pop_back();
  CidrMatcher m(ps);
  EXPECT_EQ(m.rangeCount(), 3u);  // the two /24 and the /25 inside them merge
  EXPECT_TRUE(m.contains(*parseAddr("10.0.1.255")));
  EXPECT_FALSE(m.contains(*parseAddr("10.0.2.0")));
  EXPECT_TRUE(m.contains(*parseAddr("192.0.2.7")));
  EXPECT_FALSE(m.contains(*parseAddr("192.0.2.8")));
  EXPECT_TRUE(m.contains(*parseAddr("2001:db8:ffff::1")));
  EXPECT_FALSE(m.contains(*parseAddr("::ffff:10.0.3.1")));
}

TEST(Matchers, DomainSuffixes) {
  DomainMatcher m;
  m.addExact("exact.test");
  m.addSuffix("example.com");
  // The leading dot leaves out the name itself: x.below.org matches and below.org does not, while
  // example.com above matches both itself and the names below it.
  m.addSuffix(".below.org");
  EXPECT_TRUE(m.match("exact.test"));
  EXPECT_FALSE(m.match("a.exact.test"));
  EXPECT_TRUE(m.match("example.com"));
  EXPECT_TRUE(m.match("a.b.example.com"));
  EXPECT_FALSE(m.match("badexample.com"));
  EXPECT_FALSE(m.match("below.org"));
  EXPECT_TRUE(m.match("x.below.org"));
}

}  // namespace
}  // namespace tavrel::core

// The document the client builds, with its whole mainland block list: every combination
// reads, and smart-mode decisions follow its lists.
namespace tavrel::core {
namespace {

TEST(ClientDocument, ReadsAndRoutes) {
  Node node;
  node.Host = "203.0.113.9";
  node.Port = "443";
  node.Auth = "secret";
  node.SNI = "hy.example.net";
  node.PinSHA = "AA:bb";
  auto ctx = Context::withRegistry(Context::background(), standardRegistry());
  for (bool global : {false, true}) {
    for (bool tun : {false, true}) {
      auto doc = buildCoreConfig(node, global, tun, "127.0.0.1:17890");
      ASSERT_TRUE(doc) << doc.error().text();
      auto o = readOptions(*ctx, *doc);
      ASSERT_TRUE(o) << "global " << global << " tun " << tun << ": " << o.error().text;
    }
  }
  // The loop has already asserted this combination, and a failure there ends the test, so `doc` is
  // used unchecked here.
  auto doc = buildCoreConfig(node, false, false, "127.0.0.1:17890");
  auto o = readOptions(*ctx, *doc);
  ASSERT_TRUE(o);
  auto inst = Instance::create(ctx, *o);
  ASSERT_TRUE(inst) << inst.error().text;
  const auto blocks = chinaCIDRs();
  // Guards the indexing below too: with an empty list, `blocks.size() - 1` would wrap around.
  ASSERT_GT(blocks.size(), 1000u);
  const auto inside = [&](std::size_t i) {
    return blocks[i].substr(0, blocks[i].find('/'));  // the block's first address
  };
  struct Case {
    std::string host;
    const char* want;
  };
  // The first row is the node's own host, which must go direct, or the proxy's connection to its
  // server would be sent into the proxy. The first, middle and last block together show that the
  // list was taken in over its whole length.
  const Case cases[] = {
      {"203.0.113.9", "direct"},
      {"www.google.com", "proxy"},
      {"www.baidu.com", "direct"},
      {"example.cn", "direct"},
      {"example.org", "proxy"},
      {"10.1.2.3", "direct"},
      {inside(0), "direct"},
      {inside(blocks.size() / 2), "direct"},
      {inside(blocks.size() - 1), "direct"},
      {"8.8.4.4", "proxy"},
  };
  for (const auto& c : cases) {
    InboundMetadata md;
    md.network = "tcp";
    md.destination = {c.host, 443};
    md.sniffed = true;
    EXPECT_EQ((*inst)->routeFor(md), c.want) << c.host;
  }
  EXPECT_EQ((*inst)->outbound("proxy")->type(), "hysteria2");
}

}  // namespace
}  // namespace tavrel::core
