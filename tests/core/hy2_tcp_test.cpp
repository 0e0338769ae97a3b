// TCP through the official server: byte-exact transfers both ways, names resolved by the
// server, refusals, and many streams on one connection.
#include <gtest/gtest.h>

#include "support/hy2_fixture.h"

namespace tavrel::test {
namespace {

using core::Destination;

// Each test starts the peer, takes an outbound and drives coroutines through run(). Outcomes leave
// a coroutine as text and are checked outside it, because the gtest ASSERT macros use a plain
// return, which a coroutine may not contain. An empty string means success; a failed dial puts its
// error text in the same place. The coroutine lambdas capture by reference and live only until the
// full run() expression ends, so run() has to finish them before it returns.
class Hy2Tcp : public Hy2Test {
 protected:
  void SetUp() override {
    Hy2Test::SetUp();
    startPeer();
  }

  // Upload and download each dial a stream of their own, so a failure in one direction still lets
  // the other be tried and reported.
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

TEST_F(Hy2Tcp, ManyConcurrentStreamsShareTheConnection) {
  constexpr int kStreams = 200;
  auto out = outbound();
  auto failures = run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> errors(kStreams);
    int pending = kStreams;
    // Serves as an event: this expiry is never reached, and the last stream wakes the waiter with
    // cancel(). A cancel reaches only a wait already pending.
    asio::steady_timer allDone(ex, std::chrono::steady_clock::time_point::max());
    auto one = [&](int i) -> asio::awaitable<void> {
      const Destination target{i % 2 ? "127.0.0.1" : "target.test", tcpPort()};
      if (auto s = co_await out->dialTcp(target)) {
        // Odd streams upload to the address, even ones download by name. The index also varies the
        // length: stream 199 moves 65536 + 199 = 65735 bytes.
        if (i % 2) {
          errors[i] = co_await upload(**s, 64 * 1024 + i);
        } else {
          errors[i] = co_await download(**s, 64 * 1024 + i, i);
        }
      } else {
        errors[i] = s.error().text;
      }
      if (--pending == 0) allDone.cancel();
    };
    for (int i = 0; i < kStreams; ++i) asio::co_spawn(ex, one(i), asio::detached);
    std::error_code ec;
    // The cancel arrives as an error, which redirect_error keeps from throwing. Waiting here also
    // keeps the captured locals alive for the detached streams.
    co_await allDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return errors;
  }());
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(failures[i], "") << "stream " << i;
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Hy2Tcp, RefusedDestinationIsAnErrorOfThatStreamOnly) {
  auto out = outbound();
  auto [refused, after] = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    const Destination nowhere{"unknown.example", 80}, target{"127.0.0.1", tcpPort()};
    std::pair<std::string, std::string> r;
    auto s = co_await out->dialTcp(nowhere);
    // An unexpected success yields a text without the wanted message, so the check below fails and
    // prints it.
    r.first = s ? "dialled" : s.error().text;
    if (auto t = co_await out->dialTcp(target)) {
      r.second = co_await download(**t, 1000, 5);
    } else {
      r.second = t.error().text;
    }
    co_return r;
  }());
  EXPECT_NE(refused.find("could not connect to unknown.example:80"), std::string::npos) << refused;
  EXPECT_EQ(after, "");
}

}  // namespace
}  // namespace tavrel::test
