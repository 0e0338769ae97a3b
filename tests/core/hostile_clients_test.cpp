// Local programs that misbehave against the mixed listener: clients that connect and say
// nothing (or too little), malformed SOCKS5, and a process out of descriptors. None of them
// may keep a well-behaved client out for long.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "support/eventually.h"
#include "proxy_fixture.h"

namespace tavrel::core {
namespace {

using testing::ProxyTest;
using testing::SocksClient;

asio::ip::tcp::socket connectTo(asio::io_context& io, uint16_t port) {
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  const timeval bound{30, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return s;
}

// Everything the proxy sends until it closes; "<open>" when it kept the connection for the
// whole bound.
std::string untilClosed(asio::ip::tcp::socket& s) {
  std::string out;
  std::error_code ec;
  char buf[512];
  while (!ec) out.append(buf, s.read_some(asio::buffer(buf), ec));
  if (ec != asio::error::eof && ec != asio::error::connection_reset) return out + "<open>";
  return out;
}

void expectEchoThrough(uint16_t proxy, uint16_t echoPort) {
  SocksClient c(proxy);
  ASSERT_EQ(c.request(1, Destination{"127.0.0.1", echoPort}).first, 0);
  asio::write(c.socket(), asio::buffer(std::string("ping")));
  std::string back(4, '\0');
  asio::read(c.socket(), asio::buffer(back));
  EXPECT_EQ(back, "ping");
}

// Connections that never finish their handshake are closed oldest first once there are too
// many, so a new client still gets through; and the handshake deadline ends each of them.
TEST_F(ProxyTest, SlowClientsCannotKeepNewOnesOut) {
  Tuning tuning = fastTuning();
  tuning.handshakeTimeout = std::chrono::minutes(5);  // only the cap frees a place here
  tuning.maxPendingHandshakes = 8;
  tuning.pendingGrace = std::chrono::milliseconds(0);
  startCore("", tuning);
  testing::TcpEcho echo;
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(connectTo(io, port_));
    asio::write(slow.back(), asio::buffer(std::string(i % 2 ? "G" : "\x05", 1)));
  }
  expectEchoThrough(port_, echo.port());
  // The first ones made room: closed without an answer.
  EXPECT_EQ(untilClosed(slow.front()), "");
  EXPECT_EQ(untilClosed(slow[1]), "");
}

// Clients that arrive together are not slow ones: past the cap, only a client that has had
// its grace is closed to make room, so a burst all gets through.
TEST_F(ProxyTest, ABurstOfClientsPastTheCapAllGetThrough) {
  Tuning tuning = fastTuning();
  tuning.maxPendingHandshakes = 8;
  tuning.pendingGrace = std::chrono::minutes(1);
  startCore("", tuning);
  testing::TcpEcho echo;
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> burst;
  for (int i = 0; i < 64; ++i) burst.push_back(connectTo(io, port_));  // all pending at once
  std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  request += static_cast<char>(echo.port() >> 8);
  request += static_cast<char>(echo.port() & 0xff);
  for (auto& s : burst) asio::write(s, asio::buffer(request));
  int answered = 0;
  for (auto& s : burst) {
    std::string reply(12, '\0');
    std::error_code ec;
    asio::read(s, asio::buffer(reply), ec);
    if (!ec && reply.compare(0, 4, std::string("\x05\x00\x05\x00", 4)) == 0) ++answered;
  }
  EXPECT_EQ(answered, 64);
}

TEST_F(ProxyTest, TheHandshakeDeadlineClosesAHalfSentHead) {
  startCore();  // half a second for the whole handshake
  asio::io_context io;
  auto s = connectTo(io, port_);
  asio::write(s, asio::buffer(std::string("GET http://a.test/ HTTP/1.1\r\nX-Slow: ")));
  EXPECT_EQ(untilClosed(s), "");
  EXPECT_TRUE(tracker_->calls().empty());
}

// SOCKS5 whose lengths do not add up: answered with the matching code where the protocol
// has one, closed, and nothing routed.
TEST_F(ProxyTest, InconsistentSocks5IsClosedWithoutRouting) {
  startCore();
  const std::string hello("\x05\x01\x00", 3);
  const std::string methodOk("\x05\x00", 2);
  const std::string failure("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  struct Case {
    const char* name;
    std::string send;
    std::string want;
  };
  const Case cases[] = {
      {"no methods", std::string("\x05\x00", 2), ""},
      {"empty name", hello + std::string("\x05\x01\x00\x03\x00\x00\x50", 7), methodOk + failure},
      {"unknown address type", hello + std::string("\x05\x01\x00\x09\x01\x02\x03\x04\x00\x50", 10),
       methodOk + std::string("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10)},
      {"reserved byte set", hello + std::string("\x05\x01\x07\x01\x7f\x00\x00\x01\x00\x50", 10), methodOk + failure},
      // A name said to be 255 bytes long that never comes: the deadline ends the wait.
      {"name shorter than its length", hello + std::string("\x05\x01\x00\x03\xff", 5) + "short", methodOk},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connectTo(io, port_);
    asio::write(s, asio::buffer(c.send));
    EXPECT_EQ(untilClosed(s), c.want);
  }
  EXPECT_TRUE(tracker_->calls().empty());
}

// With no descriptor left for accept, the listener pauses instead of spinning, says so once,
// and serves again once descriptors are back.
TEST_F(ProxyTest, OutOfDescriptorsPausesAcceptingAndRecovers) {
#if defined(__has_feature)  // clang names its sanitizers this way, g++ by the macros below
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVREL_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(TAVREL_UNDER_SANITIZER)
  // The sanitizers' runtime opens descriptors of its own (it probes memory through a pipe),
  // so with none left it reports faults that are not there; the plain build runs this.
  GTEST_SKIP() << "needs a process whose runtime opens no descriptors";
#endif
  auto sink = std::make_shared<testing::CaptureSink>();
  logSink_ = sink;
  startCore();
  testing::TcpEcho echo;
  const std::size_t idle = testing::openFds();
  expectEchoThrough(port_, echo.port());
  // The relayed connection's descriptors close after the client's; were they still open when
  // the limit is set, their closing would hand accept the room this test takes away.
  ASSERT_TRUE(test::eventually([&] { return testing::openFds() == idle; })) << testing::openFds() << " open, " << idle << " idle";

  // A child process connects for us: this process will have no descriptor to spare.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const uint16_t port = port_;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(2);
    ::read(go[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(go[0]);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = testing::openFds();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  std::vector<int> spare;  // whatever the limit still allows
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) spare.push_back(fd);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  const std::string paused = sink->waitFor({"accept on", "pausing new connections"}, std::chrono::seconds(30));
  for (int fd : spare) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(paused.empty());
  EXPECT_FALSE(sink->waitFor({"accepting connections again"}, std::chrono::seconds(30)).empty());
  expectEchoThrough(port_, echo.port());
  EXPECT_EQ(sink->containing("pausing new connections").size(), 1u);

  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tavrel::core
