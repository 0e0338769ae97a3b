// The direct inbound as a port forward of UDP (and TCP): each client address is an
// association of its own, replies come back from the address the client wrote to, trackers
// see the packets, and an association ends after the UDP idle time-out.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <optional>

#include "proxy_fixture.h"
#include "support/eventually.h"

namespace tavrel::core {
namespace {

using testing::RecordingTracker;

// The next datagram on `s`, waiting generously.
std::optional<std::string> receiveWithin(asio::ip::udp::socket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(test::kPatience).count())) != 1) return std::nullopt;
  std::string buf(2048, '\0');
  std::error_code ec;
  buf.resize(s.receive(asio::buffer(buf), 0, ec));
  if (ec) return std::nullopt;
  return buf;
}

std::vector<std::string> receiveTwo(asio::ip::udp::socket& s) {
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    if (auto d = receiveWithin(s)) got.push_back(*d);
  }
  std::sort(got.begin(), got.end());
  return got;
}

TEST(DirectInbound, ForwardsUdpPerClientAddress) {
  struct Case {
    const char* name;
    std::string network;  // JSON member, or empty for none (both)
    std::string listen;
    std::string reach;    // where the clients write, and where the echoes sit
    bool overrideAddress;
    bool tcp;             // whether TCP is forwarded too
  };
  const Case cases[] = {
      {"udp only, fixed destination", R"("network": "udp",)", "127.0.0.1", "127.0.0.1", true, false},
      // A wildcard listener forwards to the address the client reached, and answers from it.
      {"both, wildcard listener", "", "0.0.0.0", "127.0.0.2", false, true},
      // IPv4 clients of a dual-stack listener arrive with mapped addresses.
      {"both, dual-stack wildcard listener", "", "::", "127.0.0.3", false, true},
  };
  const auto idle = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::UdpEcho echo(c.reach);
    std::optional<testing::TcpEcho> tcpEcho;
    if (c.tcp) tcpEcho.emplace(c.reach, echo.port());
    const uint16_t port = testing::freePort();
    const std::string doc = R"({"inbounds": [{"type": "direct", "tag": "fwd", )" + c.network + R"( "listen": ")" +
                            c.listen + R"(", "listen_port": )" + std::to_string(port) +
                            (c.overrideAddress ? R"(, "override_address": ")" + c.reach + "\"" : "") +
                            R"(, "override_port": )" + std::to_string(echo.port()) +
                            R"(}], "outbounds": [{"type": "direct", "tag": "direct"}]})";
    auto ctx = Context::withRegistry(Context::background(), standardRegistry());
    auto o = readOptions(*ctx, doc);
    ASSERT_TRUE(o) << o.error().text;
    Tuning tuning;
    tuning.udpIdleTimeout = idle;
    auto inst = Instance::create(ctx, *o, tuning);
    ASSERT_TRUE(inst) << inst.error().text;
    auto tracker = std::make_shared<RecordingTracker>();
    (*inst)->addTracker(tracker);
    auto st = (*inst)->start();
    ASSERT_TRUE(st) << st.error().text;

    // Two clients at once, their datagrams interleaved; connected sockets take answers only
    // from the address they wrote to.
    asio::io_context io;
    const asio::ip::udp::endpoint at(asio::ip::make_address(c.reach), port);
    asio::ip::udp::socket a(io, asio::ip::udp::v4()), b(io, asio::ip::udp::v4());
    a.connect(at);
    b.connect(at);
    for (const std::string n : {"1", "2"}) {
      a.send(asio::buffer("from a " + n));
      b.send(asio::buffer("from b " + n));
    }
    EXPECT_EQ(receiveTwo(a), (std::vector<std::string>{"from a 1", "from a 2"}));
    EXPECT_EQ(receiveTwo(b), (std::vector<std::string>{"from b 1", "from b 2"}));

    const Destination target{c.reach, echo.port()};
    auto calls = tracker->calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
      EXPECT_EQ(call.network, "udp");
      EXPECT_EQ(call.destination, target);
      EXPECT_EQ(call.outbound, "direct");
    }
    // The core counts a reply once its send completes, which may be after it arrived.
    const int64_t sent = 4 * std::string("from a 1").size();
    EXPECT_TRUE(test::eventually([&] { return tracker->down.load() >= sent; }));
    EXPECT_EQ(tracker->up.load(), sent);
    EXPECT_EQ(tracker->down.load(), sent);

    // Silent past the idle time-out, the association is gone: the next datagram opens another.
    ASSERT_TRUE(test::eventually([&] { return tracker->livePacketConns() == 0; }));
    a.send(asio::buffer(std::string("again")));
    EXPECT_EQ(receiveWithin(a), "again");
    calls = tracker->calls();
    EXPECT_EQ(calls.size(), 3u);

    asio::ip::tcp::socket t(io);
    std::error_code ec;
    t.connect({asio::ip::make_address(c.reach), port}, ec);
    if (c.tcp) {
      ASSERT_FALSE(ec) << ec.message();
      asio::write(t, asio::buffer(std::string("over tcp")));
      std::string back(8, '\0');
      asio::read(t, asio::buffer(back), ec);
      EXPECT_EQ(back, "over tcp");
    } else {
      EXPECT_EQ(ec, asio::error::connection_refused);
    }
    (*inst)->close();
  }
}

}  // namespace
}  // namespace tavrel::core
