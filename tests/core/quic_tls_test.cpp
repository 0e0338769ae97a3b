// The QUIC handshake against the official server under each way of accepting its
// certificate.
#include <gtest/gtest.h>

#include "support/hy2_fixture.h"

namespace tavrel::test {
namespace {

class QuicTls : public Hy2Test {
 protected:
  void SetUp() override {
    Hy2Test::SetUp();
    startPeer();
  }
};

TEST_F(QuicTls, InsecureHandshakeAuthenticates) {
  auto o = options();
  o.caFile.clear();
  o.insecure = true;
  auto out = outbound(o);
  auto r = run([&]() -> asio::awaitable<std::string> {
    const core::Destination target{"127.0.0.1", tcpPort()};
    auto s = co_await out->dialTcp(target);
    co_return s ? std::string() : s.error().text;
  }(), std::chrono::seconds(30));
  EXPECT_EQ(r, "");
}

}  // namespace
}  // namespace tavrel::test
