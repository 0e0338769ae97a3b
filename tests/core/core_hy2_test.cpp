// The client's path end to end: an application speaks SOCKS5 to the mixed listener, the
// router sends it to the "proxy" outbound, which carries it to the official Hysteria2 server
// and on to a local target; the tracker counts the proxied bytes. A wrong pin fails cleanly.
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/inbound/socks.h"
#include "support/eventually.h"
#include "support/hy2_fixture.h"
#include "proxy_fixture.h"

namespace tavrel::test {
namespace {

using namespace tavrel::core;

class CoreThroughHy2 : public Hy2Test {
 protected:
  void SetUp() override {
    Hy2Test::SetUp();
    startPeer();
  }
  void TearDown() override {
    if (inst_) inst_->close();
    Hy2Test::TearDown();
  }

  void startCore(const std::string& pin) {
    port_ = core::testing::freePort();
    const std::string doc = R"({
      "log": {"level": "warn", "timestamp": true},
      "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
                            std::to_string(port_) + R"(}],
      "outbounds": [
        {"type": "hysteria2", "tag": "proxy", "server": "127.0.0.1", "server_port": )" +
                            std::to_string(peer_->port()) + R"(, "password": ")" + kPassword + R"(",
         "tls": {"enabled": true, "server_name": ")" + kName + R"(", "insecure": true,
                 "certificate_pin_sha256": ")" + pin + R"("}},
        {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
      "route": {"rules": [{"action": "sniff"}], "final": "proxy"}
    })";
    auto ctx = Context::withRegistry(Context::background(), standardRegistry());
    auto o = readOptions(*ctx, doc);
    ASSERT_TRUE(o) << o.error().text;
    auto inst = Instance::create(ctx, *o);
    ASSERT_TRUE(inst) << inst.error().text;
    inst_ = std::move(*inst);
    tracker_ = std::make_shared<core::testing::RecordingTracker>("proxy");
    inst_->addTracker(tracker_);
    auto st = inst_->start();
    ASSERT_TRUE(st) << st.error().text;
  }

  uint16_t port_ = 0;
  std::unique_ptr<Instance> inst_;
  std::shared_ptr<core::testing::RecordingTracker> tracker_;
};

TEST_F(CoreThroughHy2, SocksToTheProxyOutboundIsCounted) {
  startCore(pki_->leafPin);
  core::testing::SocksClient socks(port_);
  ASSERT_EQ(socks.request(1, Destination{"127.0.0.1", tcpPort()}).first, 0);
  // 'E': the target echoes. Varied bytes, several of the relay's buffers long, so that a
  // chunk lost, repeated or out of order on the way shows.
  std::string payload = "E";
  for (size_t i = 0; i < 3'000'000; ++i) payload.push_back(static_cast<char>((i * 7 + i / 251) % 256));
  asio::write(socks.socket(), asio::buffer(payload));
  std::string back(payload.size() - 1, '\0');
  asio::read(socks.socket(), asio::buffer(back));
  EXPECT_EQ(back, payload.substr(1));
  socks.socket().close();
  // A write is counted when it completes, which may be just after the client has the bytes.
  EXPECT_TRUE(eventually([&] { return tracker_->down.load() >= static_cast<int64_t>(back.size()); }));
  EXPECT_EQ(tracker_->up.load(), static_cast<int64_t>(payload.size()));
  EXPECT_EQ(tracker_->down.load(), static_cast<int64_t>(back.size()));
  ASSERT_EQ(tracker_->calls().size(), 1u);
  EXPECT_EQ(tracker_->calls()[0].outbound, "proxy");
}

TEST_F(CoreThroughHy2, AWrongPinRefusesTheServer) {
  startCore(std::string(64, '0'));
  core::testing::SocksClient socks(port_);
  ASSERT_EQ(socks.request(1, Destination{"127.0.0.1", tcpPort()}).first, 0);
  asio::write(socks.socket(), asio::buffer(std::string("Ehello")));
  std::string sink(16, '\0');
  std::error_code ec;
  socks.socket().read_some(asio::buffer(sink), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_EQ(tracker_->down.load(), 0);
}

}  // namespace
}  // namespace tavrel::test
