// CONNECT and SOCKS requests are answered once the outbound's dial has ended, with the code
// that says how it ended; a connected tunnel then carries bytes both ways.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "proxy_fixture.h"

namespace tavrel::core {
namespace {

using testing::ProxyTest;
using testing::SocksClient;

void boundReads(asio::ip::tcp::socket& s) {
  const timeval bound{30, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
}

// Bytes echoed through an established tunnel.
void expectEcho(asio::ip::tcp::socket& s) {
  asio::write(s, asio::buffer(std::string("ping")));
  std::string back(4, '\0');
  std::error_code ec;
  asio::read(s, asio::buffer(back), ec);
  EXPECT_EQ(back, "ping") << ec.message();
}

// The status code of the answer to CONNECT `to`.
int httpConnect(uint16_t proxy, const Destination& to, bool echo) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), proxy});
  boundReads(s);
  asio::write(s, asio::buffer("CONNECT " + to.str() + " HTTP/1.1\r\nHost: " + to.str() + "\r\n\r\n"));
  std::string head;
  std::error_code ec;
  asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
  if (ec || head.size() < 12) return -1;
  const int status = std::stoi(head.substr(9, 3));
  if (status == 200 && echo) expectEcho(s);
  return status;
}

int socks5Connect(uint16_t proxy, const Destination& to, bool echo) {
  SocksClient c(proxy);
  boundReads(c.socket());
  const int code = c.request(1, to).first;
  if (code == 0 && echo) expectEcho(c.socket());
  return code;
}

// SOCKS4a (the name after the user id); the reply's status byte.
int socks4Connect(uint16_t proxy, const Destination& to, bool echo) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), proxy});
  boundReads(s);
  std::string req{4, 1, static_cast<char>(to.port >> 8), static_cast<char>(to.port & 0xff), 0, 0, 0, 1, 0};
  req += to.host;
  req.push_back('\0');
  asio::write(s, asio::buffer(req));
  std::string reply(8, '\0');
  std::error_code ec;
  asio::read(s, asio::buffer(reply), ec);
  if (ec) return -1;
  const int status = static_cast<uint8_t>(reply[1]);
  if (status == 0x5a && echo) expectEcho(s);
  return status;
}

// Each way a dial can end, through each of the three protocols; `named` asks for names (under
// .test they resolve to 127.0.0.1 here) instead of addresses.
void expectAnswersAfterTheDial(uint16_t proxy, bool named) {
  testing::TcpEcho echo;
  const uint16_t closedPort = testing::freePort();
  // A listener that never accepts, its one-place queue taken: further connection attempts
  // get no answer at all, so a dial to it runs into the time-out.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  silent.listen(0);
  asio::ip::tcp::socket queued(io);
  queued.connect(silent.local_endpoint());
  auto host = [named](const char* name) { return std::string(named ? name : "127.0.0.1"); };

  struct Case {
    const char* name;
    Destination to;
    int http;
    int socks5;
    int socks4;
  };
  const Case cases[] = {
      {"connected", {host("echo.test"), echo.port()}, 200, 0, 0x5a},
      {"refused", {host("closed.test"), closedPort}, 502, 5, 0x5b},
      {"unknown name", {"nowhere.invalid", 80}, 502, 4, 0x5b},
      {"blocked", {"www.blocked.test", 80}, 403, 2, 0x5b},
      {"time-out", {host("silent.test"), silent.local_endpoint().port()}, 504, 6, 0x5b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool echoes = c.http == 200;
    EXPECT_EQ(httpConnect(proxy, c.to, echoes), c.http);
    EXPECT_EQ(socks5Connect(proxy, c.to, echoes), c.socks5);
    EXPECT_EQ(socks4Connect(proxy, c.to, echoes), c.socks4);
  }
}

Tuning withShortDials(Tuning tuning) {
  tuning.dialTimeout = std::chrono::milliseconds(300);
  return tuning;
}

TEST_F(ProxyTest, ConnectIsAnsweredAfterTheDial) {
  sniffFirst_ = false;
  startCore("", withShortDials(fastTuning()));
  expectAnswersAfterTheDial(port_, false);
}

// The client's own document sniffs first, and the sniff needs the client's first bytes, which
// follow the answer. A name is still answered after the dial the rules after the sniff choose.
TEST_F(ProxyTest, ConnectToANameIsAnsweredAfterTheDialWhenASniffComesFirst) {
  startCore("", withShortDials(fastTuning()));
  expectAnswersAfterTheDial(port_, true);
}

// The sniffed bytes still decide: a tunnel to an allowed name whose first request names a
// blocked host goes to the block, and the connection dialed before the sniff is dropped.
TEST_F(ProxyTest, TheSniffStillDecidesAfterAnEarlyDial) {
  startCore();
  testing::TcpEcho echo;
  SocksClient c(port_);
  boundReads(c.socket());
  ASSERT_EQ(c.request(1, {"echo.test", echo.port()}).first, 0);
  asio::write(c.socket(), asio::buffer(std::string("GET / HTTP/1.1\r\nHost: www.blocked.test\r\n\r\n")));
  std::string back(64, '\0');
  std::error_code ec;
  const std::size_t n = c.socket().read_some(asio::buffer(back), ec);
  EXPECT_EQ(n, 0u) << "the echo answered: " << back.substr(0, n);
  const auto calls = tracker_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().domain, "www.blocked.test");
  EXPECT_EQ(calls.back().outbound, "block");
}

}  // namespace
}  // namespace tavrel::core
