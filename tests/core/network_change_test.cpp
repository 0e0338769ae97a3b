// The client moves to another network while connected (tun_topology.h's namespaces and a
// second veth pair): the Hysteria2 server sits behind the default route, the old network
// goes away, the default route moves to the new one and our address changes. The core sees
// the change itself and dials again at once instead of waiting for the old connection to
// time out; a change that does not move the path leaves the connection alone.
#include <gtest/gtest.h>

#include <thread>

#include "core/core.h"
#include "log_capture.h"
#include "support/hy2_peer.h"
#include "support/test_pki.h"
#include "tun_topology.h"

namespace tavrel::test {
namespace {

using namespace tavrel::core;
using Clock = std::chrono::steady_clock;

std::string document(uint16_t hy2Port, const std::string& pin) {
  return R"({
    "log": {"level": "debug"},
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 17890}],
    "outbounds": [
      {"type": "hysteria2", "tag": "proxy", "server": "198.51.100.10", "server_port": )" +
         std::to_string(hy2Port) + R"(, "password": "correct horse",
       "tls": {"enabled": true, "server_name": "hy2.test", "insecure": true,
               "certificate_pin_sha256": ")" + pin + R"("}}],
    "route": {"final": "proxy"}
  })";
}

std::string viaProxy(const std::string& args) {
  return commandOutput("curl -sS --max-time 30 -x socks5h://127.0.0.1:17890 " + args + " 2>&1");
}

class NetworkChange : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = makeTestPki({"hy2.test"});
    Hy2PeerSettings s;
    s.certFile = pki_.certFile;
    s.keyFile = pki_.keyFile;
    s.host = "198.51.100.10";
    s.allow = "198.51.100.0/24";
    peer_.emplace(s);
    std::string err;
    net_.inServer([&] { err = peer_->start(); });
    ASSERT_EQ(err, "");
    // The second network, cabled but not yet ours to route through.
    const std::string pid = std::to_string(net_.pid());
    ASSERT_EQ(shell("ip link add tc1 type veth peer name ts1 netns " + pid), 0);
    ASSERT_EQ(net_.inServerShell("ip addr add 10.201.0.2/24 dev ts1 && ip link set ts1 up"), 0);

    auto ctx = Context::withRegistry(Context::background(), standardRegistry());
    auto o = readOptions(*ctx, document(peer_->port(), pki_.leafPin));
    ASSERT_TRUE(o) << o.error().text;
    auto inst = Instance::create(ctx, *o, Tuning{}, log_);
    ASSERT_TRUE(inst) << inst.error().text;
    inst_ = std::move(*inst);
    auto st = inst_->start();
    ASSERT_TRUE(st) << st.error().text;
  }

  void TearDown() override {
    if (inst_) inst_->close();
  }

  ServerNamespace net_;
  TestPki pki_;
  std::optional<Hy2Peer> peer_;
  std::shared_ptr<testing::CaptureSink> log_ = std::make_shared<testing::CaptureSink>();
  std::unique_ptr<Instance> inst_;
};

TEST_F(NetworkChange, MovingToAnotherNetworkDialsAgainAtOnce) {
  ASSERT_EQ(viaProxy("http://198.51.100.10/"), "198.51.100.10");  // connected over tc0

  // A transfer under way while the network changes.
  std::thread transfer([] { viaProxy("-o /dev/null --limit-rate 1M --max-time 3 http://198.51.100.10/big"); });

  // The second interface comes up: links, an address, a route of the main table change,
  // but the way to the server does not, so the connection is kept.
  ASSERT_EQ(shell("ip addr add 10.201.0.1/24 dev tc1 && ip link set tc1 up"), 0);
  EXPECT_NE(log_->waitFor({"the network changed"}, std::chrono::seconds(30)), "");
  EXPECT_EQ(viaProxy("http://198.51.100.10/"), "198.51.100.10");
  EXPECT_TRUE(log_->containing("connecting again").empty());

  // The first network goes away and the default route moves: packets from the old address
  // would now leave by tc1 and their answers go nowhere.
  ASSERT_EQ(net_.inServerShell("ip link set ts0 down"), 0);
  const auto moved = Clock::now();
  ASSERT_EQ(shell("ip route replace default via 10.201.0.2 dev tc1"), 0);
  EXPECT_EQ(viaProxy("http://198.51.100.10/"), "198.51.100.10");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - moved);
  std::printf("first request after the move succeeded after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_NE(log_->waitFor({"our address 10.200.0.1 is now 10.201.0.1", "connecting again"}), "");
  // Waiting for the old connection's silence limit (5 s) instead would take longer.
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  // The link never counted as down: there was no outage to report.
  EXPECT_TRUE(log_->containing("no answer").empty());
  transfer.join();
}

TEST_F(NetworkChange, LosingEveryRouteReportsTheLinkAndRecoversWhenOneReturns) {
  ASSERT_EQ(viaProxy("http://198.51.100.10/"), "198.51.100.10");
  ASSERT_EQ(shell("ip route del default"), 0);
  // The connection is replaced (the watch saw no way to the server, or a send failed
  // first), and the new attempt fails at once: the link is down, said once.
  EXPECT_NE(log_->waitFor({"hysteria2[proxy]: cannot"}, std::chrono::seconds(30)), "");
  // A route returns: tried again on that news, not at the next retry.
  ASSERT_EQ(shell("ip route add default via 10.200.0.2"), 0);
  EXPECT_NE(log_->waitFor({"the server answers again"}, std::chrono::seconds(30)), "");
  EXPECT_EQ(viaProxy("http://198.51.100.10/"), "198.51.100.10");
}

}  // namespace
}  // namespace tavrel::test
