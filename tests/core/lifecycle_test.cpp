// Starting, serving hostile clients, closing and cancelling: the core keeps serving, reports
// the system's error text, and leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "proxy_fixture.h"
#include "support/eventually.h"
#include "support/paths.h"

namespace tavrel::core {
namespace {

using testing::ProxyTest;
using testing::SocksClient;

// True when the peer closed the connection within the limit.
bool closedByPeer(asio::ip::tcp::socket& s) {
  std::string sink(4096, '\0');
  std::error_code ec;
  while (!ec) s.read_some(asio::buffer(sink), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST_F(ProxyTest, GarbageSlowAndHalfOpenClientsDoNotStopService) {
  testing::TcpEcho echo;
  asio::io_context io;
  asio::ip::tcp::socket warm(io);  // the loop's own descriptors open with its first socket
  const std::size_t fdsBefore = testing::openFds();
  startCore();
  std::vector<asio::ip::tcp::socket> clients;
  const std::string openers[] = {
      std::string("\x16\x03\x01\xff\xff garbage", 11),  // not a protocol we speak
      std::string("\x05\x00", 2),                       // SOCKS5 with no method
      std::string("\x05\x01\x00\x05\x01\x00\x07", 7),   // SOCKS5, unknown address type
      std::string("\x04\x02\x00\x50\x01\x02\x03\x04\x00", 9),  // SOCKS4 BIND
      "GET / HTTP/1.1\r\n\r\n",                                // origin form: not a proxy request
      "CONNECT nowhere HTTP/1.1\r\n\r\n",
      std::string(70000, 'A'),  // a head that never ends
      "",                       // says nothing at all
      "GET http://web.test/ HTTP/1.1\r\nHost: web.te",  // stops halfway
  };
  for (const auto& opener : openers) {
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    std::error_code ec;
    if (!opener.empty()) asio::write(s, asio::buffer(opener), ec);
    clients.push_back(std::move(s));
  }
  // A half-open client: the request, then its sending side shut, then silence.
  {
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(s, asio::buffer(std::string("\x05\x01\x00", 3)));
    s.shutdown(asio::ip::tcp::socket::shutdown_send);
    clients.push_back(std::move(s));
  }
  // Meanwhile a well-behaved client is served.
  {
    SocksClient ok(port_);
    ASSERT_EQ(ok.request(1, Destination{"echo.test", echo.port()}).first, 0);
    asio::write(ok.socket(), asio::buffer(std::string("still serving")));
    std::string back(13, '\0');
    asio::read(ok.socket(), asio::buffer(back));
    EXPECT_EQ(back, "still serving");
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(closedByPeer(clients[i])) << "client " << i;
  }
  clients.clear();
  inst_.reset();
  EXPECT_TRUE(test::eventually([&] { return testing::openFds() == fdsBefore; }))
      << testing::openFds() << " descriptors open, " << fdsBefore << " before";
}

TEST(Lifecycle, TakenPortGivesTheSystemText) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  auto ctx = Context::withRegistry(Context::background(), standardRegistry());
  auto o = readOptions(*ctx, R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":)" +
                                 std::to_string(port) + R"(}],"outbounds":[{"type":"direct","tag":"direct"}]})");
  ASSERT_TRUE(o);
  auto inst = Instance::create(ctx, *o);
  ASSERT_TRUE(inst);
  auto st = (*inst)->start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("address already in use"), std::string::npos) << st.error().text;
  (*inst)->close();
}

// The TCP path needs a spare address beside the interface's own; an address that leaves none
// fails the start with a clear error, and nothing is left up.
TEST(Lifecycle, TunAddressMustLeaveRoomForThePeer) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(["172.19.0.1/31"])", "/30 or wider"},
      {R"(["172.19.0.0/30"])", "not a host address"},
      {R"(["fdfe:dcba:9876::1/126"])", "an IPv4 address is required"},
  };
  for (const auto& [address, want] : cases) {
    auto ctx = Context::withRegistry(Context::background(), standardRegistry());
    auto o = readOptions(*ctx, std::string(R"({"inbounds":[{"type":"tun","tag":"tun-in","address":)") + address +
                                   R"(}], "outbounds":[{"type":"direct","tag":"direct"}]})");
    ASSERT_TRUE(o) << o.error().text;
    auto inst = Instance::create(ctx, *o);
    ASSERT_TRUE(inst);
    auto st = (*inst)->start();
    ASSERT_FALSE(st) << address;
    EXPECT_NE(st.error().text.find(want), std::string::npos) << st.error().text;
    (*inst)->close();
  }
}

TEST_F(ProxyTest, CloseDuringActiveTransfers) {
  testing::TcpEcho echo;
  const std::size_t fdsBefore = testing::openFds();
  startCore();
  std::vector<std::unique_ptr<SocksClient>> clients;
  std::vector<std::thread> pumps;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<SocksClient>(port_));
    ASSERT_EQ(clients.back()->request(1, Destination{"127.0.0.1", echo.port()}).first, 0);
    pumps.emplace_back([&, c = clients.back().get()] {
      std::string chunk(64 * 1024, 'z');
      std::error_code ec;
      std::thread drain([&] {
        std::string sink(64 * 1024, '\0');
        std::error_code rec;
        while (!rec) c->socket().read_some(asio::buffer(sink), rec);
      });
      while (!ec) asio::write(c->socket(), asio::buffer(chunk), ec);
      c->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      drain.join();
      ++ended;
    });
  }
  ASSERT_TRUE(test::eventually([&] { return tracker_->up.load() > 4 * 1024 * 1024; }));
  inst_->close();
  EXPECT_TRUE(test::eventually([&] { return ended == 4; }));  // every client saw its connection end
  for (auto& t : pumps) t.join();
  clients.clear();
  inst_.reset();
  EXPECT_TRUE(test::eventually([&] { return testing::openFds() == fdsBefore; }))
      << testing::openFds() << " descriptors open, " << fdsBefore << " before";
}

TEST_F(ProxyTest, CancellingTheContextStopsServing) {
  startCore();
  { SocksClient works(port_); }
  cancel_();
  asio::io_context io;
  EXPECT_TRUE(test::eventually([&] {
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    return ec == asio::error::connection_refused;
  }));
}

// The command: check reports errors on stderr with a non-zero status; run stops cleanly on
// SIGTERM.
TEST(Command, CheckAndRun) {
  const std::string exe = tavrel::test::binaryPath("core/tavrel-core");
  const std::string dir = ::testing::TempDir();
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + name) << text;
    return dir + name;
  };
  const std::string bad = write("bad.json", R"({"outbounds":[{"type":"warp","tag":"w"}]})");
  const std::string err = dir + "err.txt";
  int rc = std::system((exe + " check -c " + bad + " 2>" + err).c_str());
  EXPECT_NE(WEXITSTATUS(rc), 0);
  std::ifstream errFile(err);
  const std::string errText((std::istreambuf_iterator<char>(errFile)), {});
  EXPECT_NE(errText.find("unknown outbound type \"warp\""), std::string::npos) << errText;

  const uint16_t port = testing::freePort();
  const std::string good = write("good.json", R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":)" +
                                                  std::to_string(port) + R"(}],"outbounds":[{"type":"direct","tag":"direct"}]})");
  EXPECT_EQ(WEXITSTATUS(std::system((exe + " check -c " + good).c_str())), 0);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(exe.c_str(), exe.c_str(), "run", "-c", good.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  asio::io_context io;
  EXPECT_TRUE(test::eventually([&] {
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  }));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What a new user meets: real help, and a plain reason for a folder or a document that
// would serve nobody.
TEST(Command, ExplainsItself) {
  const std::string exe = tavrel::test::binaryPath("core/tavrel-core");
  const std::string dir = ::testing::TempDir();
  const std::string noInbounds = dir + "no-inbounds.json";
  std::ofstream(noInbounds) << R"({"outbounds":[{"type":"direct","tag":"direct"}]})";
  struct Case {
    std::string args;
    int status;
    const char* want;  // in stdout and stderr together
  };
  const Case cases[] = {
      {"--help", 0, "tavrel-core run -c FILE"},
      {"check --help", 0, "listen_port"},
      {"", 2, "usage: tavrel-core check -c FILE"},
      {"check -c " + dir, 1, "is a folder"},
      {"check -c " + noInbounds, 0, "listens on nothing"},
      {"run -c " + noInbounds, 1, "listens on nothing"},
  };
  const std::string out = dir + "command-out.txt";
  for (const auto& c : cases) {
    const int rc = std::system((exe + " " + c.args + " >" + out + " 2>&1").c_str());
    std::ifstream f(out);
    const std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(WEXITSTATUS(rc), c.status) << c.args << ": " << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << c.args << ": " << text;
  }
}

}  // namespace
}  // namespace tavrel::core
