// The Hysteria2 outbound over a path that looks real: through the impairment relay, with
// delay and random loss, and with the server out of reach for a while.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <set>

#include "support/hy2_fixture.h"
#include "support/impair_relay.h"

namespace tavrel::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using core::Destination;
using std::chrono::milliseconds;

class Hy2Impaired : public Hy2Test {
 protected:
  // The relay in front of the started server; options() then lead through it.
  void startRelay(Impairment up, Impairment down) {
    relay_.emplace(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), peer_->port()), up, down, 7);
  }
  core::hy2::Options throughRelay() const {
    auto o = options();
    o.port = relay_->port();
    return o;
  }
  static Impairment path(milliseconds delay, double lossPct) {
    Impairment i;
    i.delay = delay;
    i.lossPct = lossPct;
    return i;
  }
  // A download and an upload on two streams of one connection at once; each one's error
  // text, empty when every byte arrived intact.
  asio::awaitable<std::pair<std::string, std::string>> bothWays(core::hy2::Hysteria2Outbound& out, uint64_t down,
                                                                 uint64_t up) {
    const Destination target{"127.0.0.1", tcpPort()};
    auto d = co_await out.dialTcp(target);
    auto u = co_await out.dialTcp(target);
    if (!d || !u) co_return std::pair{std::string("dial failed"), std::string("dial failed")};
    auto [a, b] = co_await (download(**d, down, 5) && upload(**u, up));
    co_return std::pair{a, b};
  }

  std::optional<ImpairRelay> relay_;
};

TEST_F(Hy2Impaired, BulkBothWaysThroughDelayAndLoss) {
  startPeer();
  startRelay(path(milliseconds(20), 5), path(milliseconds(20), 5));
  // The controller measuring the path, and the fixed rate of a user who gave a bandwidth.
  for (uint64_t sendRate : {uint64_t{0}, uint64_t{10'000'000}}) {
    SCOPED_TRACE(sendRate);
    auto options = throughRelay();
    options.sendRate = sendRate;
    auto out = outbound(options);
    auto [down, up] = run(bothWays(*out, 3u << 20, 3u << 20), std::chrono::seconds(120));
    EXPECT_EQ(down, "");
    EXPECT_EQ(up, "");
  }
  // The relay did drop packets both ways, so the transfers had to recover from it.
  EXPECT_GT(relay_->upCounters().dropped, 0u);
  EXPECT_GT(relay_->downCounters().dropped, 0u);
}

TEST_F(Hy2Impaired, DatagramsLoseOnlyWhatTheRelayDropped) {
  startPeer();
  startRelay(path(milliseconds(0), 10), path(milliseconds(0), 10));
  auto out = outbound(throughRelay());
  constexpr uint32_t kCount = 150;
  struct Outcome {
    std::string error;
    std::set<uint32_t> echoed;
    uint32_t damaged = 0;
  };
  auto got = run([&]() -> asio::awaitable<Outcome> {
    Outcome r;
    const Destination to{"127.0.0.1", udpPort()};
    auto conn = co_await out->listenUdp(to);
    if (!conn) {
      r.error = conn.error().text;
      co_return r;
    }
    auto ex = co_await asio::this_coro::executor;
    // One datagram at a time, so that each QUIC packet carries at most one of them: the next
    // goes once the echo is back, or after a wait long enough to call it lost.
    asio::steady_timer next(ex);
    auto payload = [](uint32_t i) {
      std::vector<uint8_t> p(300 + i % 700);
      for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(k * 7 + i);
      std::memcpy(p.data(), &i, sizeof i);
      return p;
    };
    uint32_t waitingFor = UINT32_MAX;
    bool readerDone = false;
    asio::steady_timer readerEnd(ex, asio::steady_timer::time_point::max());
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      std::vector<uint8_t> buf(4096);
      for (;;) {
        std::error_code ec;
        Destination from;
        const size_t n = co_await (*conn)->readFrom(asio::buffer(buf), from, ec);
        if (ec) {
          readerDone = true;
          readerEnd.cancel();
          co_return;
        }
        uint32_t id = 0;
        if (n < sizeof id) {
          ++r.damaged;
          continue;
        }
        std::memcpy(&id, buf.data(), sizeof id);
        if (id >= kCount || std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)) != payload(id) ||
            !r.echoed.insert(id).second) {
          ++r.damaged;  // corrupt or a second copy
          continue;
        }
        if (id == waitingFor || r.echoed.size() == kCount) next.cancel();
      }
    }, asio::detached);
    for (uint32_t i = 0; i < kCount; ++i) {
      std::error_code ec;
      waitingFor = i;
      co_await (*conn)->writeTo(asio::buffer(payload(i)), to, ec);
      if (ec) {
        r.error = "write: " + ec.message();
        break;
      }
      if (r.echoed.count(i)) continue;
      next.expires_after(milliseconds(250));
      co_await next.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // An echo late under load still counts: give the stragglers a while.
    if (r.echoed.size() < kCount) {
      waitingFor = UINT32_MAX;
      std::error_code ec;
      next.expires_after(std::chrono::seconds(2));
      co_await next.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    (*conn)->close();
    // The reader uses this frame's locals: it must be gone before they are.
    while (!readerDone) {
      std::error_code ec;
      co_await readerEnd.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return r;
  }(), std::chrono::seconds(120));
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.damaged, 0u);
  const auto up = relay_->upCounters(), down = relay_->downCounters();
  const uint64_t lost = kCount - got.echoed.size();
  // Every datagram that did not come back went down with a packet the relay dropped (a
  // dropped packet may also have held only acknowledgements, hence no equality).
  EXPECT_LE(lost, up.dropped + down.dropped) << "up dropped " << up.dropped << ", down dropped " << down.dropped;
  EXPECT_GT(up.dropped, 0u);
  EXPECT_GT(down.dropped, 0u);
  EXPECT_GT(got.echoed.size(), kCount / 2);
}

TEST_F(Hy2Impaired, ServerOutOfReachForFiveSeconds) {
  startPeer();
  startRelay(path(milliseconds(20), 0), path(milliseconds(20), 0));
  auto out = outbound(throughRelay());
  constexpr uint64_t kSize = 12u << 20;
  auto [down, up] = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto outage = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer t(ex);
      // Once both transfers are under way (no signal for it: watch the relay's counters)...
      while (relay_->downCounters().sent < 500 || relay_->upCounters().sent < 500) {
        t.expires_after(milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      // ...the server is gone for five seconds, with no ICMP to say so, then back.
      relay_->setBlackhole(true);
      t.expires_after(std::chrono::seconds(5));
      co_await t.async_wait(asio::use_awaitable);
      relay_->setBlackhole(false);
    };
    co_return co_await (bothWays(*out, kSize, kSize) && outage());
  }(), std::chrono::seconds(120));
  // Either a transfer rode out the gap with its bytes intact, or it failed with the
  // connection's error; never wrong or missing bytes passed off as an end, never a hang (the
  // run's bound).
  // The outage met live traffic (the path itself loses nothing).
  EXPECT_GT(relay_->upCounters().dropped, 0u);
  const std::string aborted = std::error_code(asio::error::connection_aborted).message();
  const std::string reset = std::error_code(asio::error::connection_reset).message();
  for (const std::string& r : {down, up}) {
    if (r.empty()) continue;
    EXPECT_TRUE(r.find(aborted) != std::string::npos || r.find(reset) != std::string::npos) << r;
  }
  // Afterwards the outbound works again, without a restart.
  auto [d2, u2] = run(bothWays(*out, 256u << 10, 256u << 10));
  EXPECT_EQ(d2, "");
  EXPECT_EQ(u2, "");
  RecordProperty("outcome", "down: " + (down.empty() ? std::string("intact") : down) +
                                "; up: " + (up.empty() ? std::string("intact") : up));
}

}  // namespace
}  // namespace tavrel::test
