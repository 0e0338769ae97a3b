// The life of the connection to the server: failures are a clear error on the dial and one
// warning line, never a hang; an idle connection is kept alive or replaced; a server that
// comes back is used again.
#include <gtest/gtest.h>

#include "core/net/deadline.h"
#include "support/eventually.h"
#include "support/hy2_fixture.h"

namespace tavrel::test {
namespace {

using core::Destination;
using Clock = std::chrono::steady_clock;
using Link = core::hy2::Hysteria2Outbound::Link;

class Hy2Connection : public Hy2Test {
 protected:
  // Dials the pattern source for a few bytes; the error text, empty on success.
  std::string dial(core::hy2::Hysteria2Outbound& out) {
    return run([&]() -> asio::awaitable<std::string> {
      const Destination target{"127.0.0.1", tcpPort()};
      auto s = co_await out.dialTcp(target);
      if (!s) co_return s.error().text;
      co_return co_await download(**s, 100, 1);
    }());
  }

  // Until the outbound's connection is in `want`; false if it never gets there.
  bool linkBecomes(core::hy2::Hysteria2Outbound& out, Link want) {
    return eventually([&] { return run(out.link()) == want; });
  }

  // A UDP port on loopback with nothing behind it.
  static uint16_t closedPort() {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
  }
};

TEST_F(Hy2Connection, WrongPasswordNamesAuthentication) {
  startPeer();
  auto o = options();
  o.password = "wrong";
  auto out = outbound(o);
  std::string err = dial(*out);
  EXPECT_NE(err.find("authentication"), std::string::npos) << err;
  EXPECT_NE(err.find("wrong password"), std::string::npos) << err;
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("authentication"), std::string::npos);
  // Each later dial tries again and fails the same way.
  EXPECT_NE(dial(*out).find("authentication"), std::string::npos);
}

TEST_F(Hy2Connection, UnreachableServerFailsFast) {
  auto o = options();
  o.port = closedPort();
  auto out = outbound(o);
  std::string err = dial(*out);
  // Had it waited for the handshake time-out, the error would say so.
  EXPECT_NE(err.find("unreachable"), std::string::npos) << err;
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("unreachable"), std::string::npos);
}

TEST_F(Hy2Connection, SilentServerTimesOut) {
  // A bound socket that never answers: no ICMP, only the handshake time-out can end it.
  asio::ip::udp::socket silent(ctx_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto o = options();
  o.port = silent.local_endpoint().port();
  o.handshakeTimeout = std::chrono::milliseconds(1500);
  auto out = outbound(o);
  std::string err = dial(*out);
  EXPECT_NE(err.find("did not answer the handshake"), std::string::npos) << err;
  EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(Hy2Connection, ServerKilledAndRestarted) {
  startPeer();
  auto o = options();
  o.requestTimeout = std::chrono::seconds(2);
  auto out = outbound(o);
  ASSERT_EQ(dial(*out), "");

  // A stream in flight when the server vanishes ends with an error, and so does a new dial.
  auto held = run([&]() -> asio::awaitable<core::Result<std::unique_ptr<core::Stream>>> {
    const Destination target{"127.0.0.1", tcpPort()};
    co_return co_await out->dialTcp(target);
  }());
  ASSERT_TRUE(held) << held.error().text;
  peer_->kill();
  auto heldError = run([&]() -> asio::awaitable<std::error_code> {
    std::error_code ec;
    const char echo[] = "Eping";
    co_await (*held)->write(asio::buffer(echo, 5), ec);
    char buf[16];
    while (!ec) co_await (*held)->read(asio::buffer(buf), ec);
    co_return ec;
  }());
  EXPECT_TRUE(heldError);
  EXPECT_NE(dial(*out), "");

  // Back on the same port: the next dial opens a new connection.
  ASSERT_EQ(peer_->start(), "");
  EXPECT_EQ(dial(*out), "");

  // Killed and back at once, before we noticed: the request goes out on the dead connection,
  // hears nothing, and is asked again on a new one; the caller sees no failure.
  ASSERT_TRUE(linkBecomes(*out, Link::Quiet));  // nothing of ours in flight to meet an ICMP
  peer_->kill();
  ASSERT_EQ(peer_->start(), "");
  EXPECT_EQ(dial(*out), "");
}

TEST_F(Hy2Connection, ServerKilledUnderAnOpenStream) {
  // The stream either streams a long download (our acknowledgements meet the ICMP at once) or
  // waits for an echo that never comes (only our probes can notice). A server back at once at
  // the same address answers nothing and sends no ICMP: only the silence tells.
  struct Case {
    const char* name;
    bool streaming;
    bool backAtOnce;
    std::chrono::milliseconds noticedWithin;
  };
  const Case cases[] = {
      // Generous bounds for a loaded machine, yet well below the keep-alive and the idle
      // time-out set below, which were all that noticed before the probes.
      {"downloading, server gone", true, false, std::chrono::milliseconds(20'000)},
      {"waiting, server gone", false, false, std::chrono::milliseconds(20'000)},
      {"waiting, server back at once", false, true, std::chrono::milliseconds(20'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startPeer();
    auto o = options();
    o.unansweredTimeout = std::chrono::seconds(3);
    o.keepAlive = std::chrono::seconds(30);
    o.idleTimeout = std::chrono::seconds(40);
    // No background retry between the outage and the restart: a request joining an attempt
    // sent while the server was away would share its failure.
    o.retryEvery = o.retrySlowly = std::chrono::seconds(60);
    auto out = outbound(o);
    const size_t warnedBefore = warnings().size();
    auto [err, took] = run([&]() -> asio::awaitable<std::pair<std::error_code, Clock::duration>> {
      const Destination target{"127.0.0.1", tcpPort()};
      auto s = co_await out->dialTcp(target);
      if (!s) co_return std::pair{std::make_error_code(std::errc::not_connected), Clock::duration{}};
      std::error_code ec;
      std::vector<uint8_t> buf(64 << 10);
      if (c.streaming) {
        uint8_t req[17] = {'G'};
        req[3] = 1;   // 2^40 bytes: more than the test will ever read
        req[16] = 3;  // seed
        co_await (*s)->write(asio::buffer(req), ec);
        size_t got = 0;
        while (!ec && got < (4u << 20)) got += co_await (*s)->read(asio::buffer(buf), ec);
      } else {
        co_await (*s)->write(asio::buffer("Eping", 5), ec);
        size_t got = 0;
        while (!ec && got < 4) got += co_await (*s)->read(asio::buffer(buf.data() + got, 4 - got), ec);
        // Nothing of ours in flight, so only the probes can notice.
        for (;;) {
          const Link link = co_await out->link();
          if (link != Link::Busy) break;
          asio::steady_timer poll(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
          co_await poll.async_wait(asio::use_awaitable);
        }
      }
      peer_->kill();
      if (c.backAtOnce) peer_->start();
      const auto t0 = Clock::now();
      while (!ec) co_await (*s)->read(asio::buffer(buf), ec);
      co_return std::pair{ec, Clock::now() - t0};
    }());
    EXPECT_EQ(err.value(), ECONNABORTED) << err.message();
    EXPECT_LT(took, c.noticedWithin) << std::chrono::duration<double>(took).count() << " s";
    if (!c.backAtOnce) {
      // The reconnect that follows the loss has failed and said so once; then the server returns.
      ASSERT_TRUE(eventually([&] { return warnings().size() > warnedBefore; }));
      ASSERT_EQ(peer_->start(), "");
    }
    // The next request finds the server.
    EXPECT_EQ(dial(*out), "");
    peer_.reset();
  }
}

TEST_F(Hy2Connection, KeepAliveHoldsAnIdleConnection) {
  startPeer();
  auto o = options();
  o.idleTimeout = std::chrono::milliseconds(1200);
  o.keepAlive = std::chrono::milliseconds(300);
  auto out = outbound(o);
  auto err = run([&]() -> asio::awaitable<std::string> {
    const Destination target{"127.0.0.1", tcpPort()};
    auto s = co_await out->dialTcp(target);
    if (!s) co_return s.error().text;
    std::error_code ec;
    co_await (*s)->write(asio::buffer("E", 1), ec);
    asio::steady_timer idle(co_await asio::this_coro::executor, std::chrono::seconds(3));
    co_await idle.async_wait(asio::use_awaitable);
    // The stream lives on the same connection: it works only if that was kept alive.
    char buf[4];
    co_await (*s)->write(asio::buffer("ping", 4), ec);
    size_t got = 0;
    while (!ec && got < 4) got += co_await (*s)->read(asio::buffer(buf + got, 4 - got), ec);
    co_return ec ? ec.message() : "";
  }());
  EXPECT_EQ(err, "");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Hy2Connection, QuietStreamLongerThanTheSilenceLimitStillWorks) {
  // Silence counts only while we wait for an answer: a stream that was quiet for longer than
  // the limit, with no probes in between, is answered when it sends again.
  startPeer();
  auto o = options();
  o.unansweredTimeout = std::chrono::milliseconds(1000);
  o.keepAlive = o.busyKeepAlive = std::chrono::seconds(60);
  auto out = outbound(o);
  auto err = run([&]() -> asio::awaitable<std::string> {
    const Destination target{"127.0.0.1", tcpPort()};
    auto s = co_await out->dialTcp(target);
    if (!s) co_return s.error().text;
    std::error_code ec;
    char buf[4];
    for (int round = 0; round < 2 && !ec; ++round) {
      if (round == 1) {
        asio::steady_timer quiet(co_await asio::this_coro::executor, std::chrono::milliseconds(2500));
        co_await quiet.async_wait(asio::use_awaitable);
      }
      co_await (*s)->write(asio::buffer(round == 0 ? "Eping" : "pong", round == 0 ? 5 : 4), ec);
      size_t got = 0;
      while (!ec && got < 4) got += co_await (*s)->read(asio::buffer(buf + got, 4 - got), ec);
    }
    co_return ec ? ec.message() : "";
  }());
  EXPECT_EQ(err, "");
}

TEST_F(Hy2Connection, IdleConnectionIsReplacedOnTheNextDial) {
  startPeer();
  auto o = options();
  o.idleTimeout = std::chrono::milliseconds(800);
  o.keepAlive = std::chrono::seconds(60);
  auto out = outbound(o);
  ASSERT_EQ(dial(*out), "");
  ASSERT_TRUE(linkBecomes(*out, Link::None));  // closed for idleness
  EXPECT_EQ(dial(*out), "");
  EXPECT_TRUE(warnings().empty());
}

// After sleep the server has long forgotten us, and nothing says so: the old connection
// would swallow the next request until its silence limit. The wake replaces it at once; a
// change of the network that leaves our path as it was does not.
TEST_F(Hy2Connection, WakeReplacesTheConnectionAtOnce) {
  startPeer();
  auto o = options();
  o.unansweredTimeout = std::chrono::seconds(60);
  o.requestTimeout = std::chrono::seconds(60);
  auto out = outbound(o);
  ASSERT_EQ(dial(*out), "");
  ASSERT_TRUE(linkBecomes(*out, Link::Quiet));

  // The path is unchanged: a stream open across the news goes on.
  auto held = run([&]() -> asio::awaitable<core::Result<std::unique_ptr<core::Stream>>> {
    const Destination target{"127.0.0.1", tcpPort()};
    co_return co_await out->dialTcp(target);
  }());
  ASSERT_TRUE(held) << held.error().text;
  const auto echo = [&](const char* msg) {
    return run([&]() -> asio::awaitable<std::string> {
      std::error_code ec;
      co_await (*held)->write(asio::buffer(msg, std::strlen(msg)), ec);
      char buf[4];
      size_t got = 0;
      while (!ec && got < 4) got += co_await (*held)->read(asio::buffer(buf + got, 4 - got), ec);
      co_return ec ? ec.message() : std::string(buf, 4);
    }());
  };
  ASSERT_EQ(echo("Eping"), "ping");
  out->networkChanged(false);
  EXPECT_EQ(echo("pong"), "pong");
  // Nothing of ours in flight, or an ICMP from the dead server would tell before the wake.
  ASSERT_TRUE(linkBecomes(*out, Link::Quiet));

  peer_->kill();  // the "sleep": a server that no longer knows the connection
  ASSERT_EQ(peer_->start(), "");
  out->networkChanged(true);
  const auto woke = Clock::now();
  EXPECT_EQ(dial(*out), "");
  EXPECT_LT(Clock::now() - woke, std::chrono::seconds(20));
  EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
}

// Streams whose readers stopped hold the connection's receive credit. Once that is most of
// it, a new stream goes on a spare connection and runs at once (on the starved one it got no
// credit for as long as the others stalled); once they are gone, the spare goes too.
TEST_F(Hy2Connection, StalledStreamsSendNewOnesToASpareConnection) {
  startPeer();
  auto o = options();
  o.connectionWindow = 2u << 20;  // the first windows (1 MiB) of two stalled streams fill it
  auto out = outbound(o);
  const Destination target{"127.0.0.1", tcpPort()};
  auto ask = [](core::Stream& s, uint64_t n, uint64_t seed) -> asio::awaitable<std::error_code> {
    std::error_code ec;
    co_await s.write(asio::buffer(downloadRequest(n, seed)), ec);
    uint8_t first = 0;
    if (!ec) co_await s.read(asio::buffer(&first, 1), ec);  // flowing; from here on nobody reads
    co_return ec;
  };
  std::vector<std::unique_ptr<core::Stream>> stalled;
  for (uint64_t seed = 0; seed < 3; ++seed) {
    auto err = run([&]() -> asio::awaitable<std::string> {
      auto s = co_await out->dialTcp(target);
      if (!s) co_return s.error().text;
      if (auto ec = co_await ask(**s, 1ull << 30, seed)) co_return ec.message();
      stalled.push_back(std::move(*s));
      co_return "";
    }());
    ASSERT_EQ(err, "");
    // The first two stay on the shared connection; the next dial must find their windows
    // full, or the third could join them there and wait for credit that never comes.
    const uint64_t filled = (seed + 1) * (7u << 20) / 8;
    if (seed < 2) {
      ASSERT_TRUE(eventually([&] { return run(out->connections()).unread >= filled; }))
          << run(out->connections()).unread << " bytes unread";
    }
  }
  ASSERT_TRUE(eventually([&] { return run(out->connections()).unread >= (3u << 20) / 2; }))
      << run(out->connections()).unread << " bytes unread";

  auto fourth = run([&]() -> asio::awaitable<std::string> {
    auto s = co_await out->dialTcp(target);
    if (!s) co_return s.error().text;
    // Bounded: starved, the download would wait as long as the stalled streams.
    core::Stream* stream = s->get();
    core::Deadline limit(co_await asio::this_coro::executor, std::chrono::seconds(20), [stream] { stream->close(); });
    co_return co_await download(**s, 4u << 20, 9);
  }());
  EXPECT_EQ(fourth, "");
  EXPECT_EQ(run(out->connections()).open, 2u);

  run([&]() -> asio::awaitable<void> {
    stalled.clear();
    co_return;
  }());
  EXPECT_EQ(dial(*out), "");
  EXPECT_EQ(run(out->connections()).open, 1u);
  EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
}

}  // namespace
}  // namespace tavrel::test
