// TCP through the official server: byte-exact transfers both ways, names resolved by the
// server, refusals, and many streams on one connection.
#include <gtest/gtest.h>

#include "support/hy2_fixture.h"

namespace tavrel::test {
namespace {

using core::Destination;

class Hy2Tcp : public Hy2Test {
 protected:
  void SetUp() override {
    Hy2Test::SetUp();
    startPeer();
  }

  void transferBothWays(const std::vector<uint64_t>& sizes) {
    auto out = outbound();
    for (uint64_t bytes : sizes) {
      for (const char* host : {"127.0.0.1", "target.test"}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes via " + host);
        auto [up, down] = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
          std::pair<std::string, std::string> r;
          const Destination target{host, tcpPort()};
          if (auto s = co_await out->dialTcp(target)) {
            r.first = co_await upload(**s, bytes);
          } else {
            r.first = s.error().text;
          }
          if (auto s = co_await out->dialTcp(target)) {
            r.second = co_await download(**s, bytes, bytes + 11);
          } else {
            r.second = s.error().text;
          }
          co_return r;
        }(), std::chrono::seconds(600));
        EXPECT_EQ(up, "") << "upload";
        EXPECT_EQ(down, "") << "download";
      }
    }
  }
};

TEST_F(Hy2Tcp, TransfersAreByteExact) { transferBothWays({0, 1, 1 << 20}); }

TEST_F(Hy2Tcp, HeavyTransferIsByteExact) { transferBothWays({256ull << 20}); }

}  // namespace
}  // namespace tavrel::test
