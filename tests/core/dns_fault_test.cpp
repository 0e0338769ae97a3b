// The resolver unreachable: dials by name fail with the resolver's error within its time-out
// and are answered as unreachable; once it answers again, the same names work without a
// restart (a failure is not remembered).
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "proxy_fixture.h"

namespace tavrel::core {
namespace {

using testing::SocksClient;

TEST(DnsFault, DialsFailWhileTheResolverIsAwayAndWorkWhenItIsBack) {
  // A UDP port with nobody on it, for now.
  uint16_t dnsPort = 0;
  {
    asio::io_context io;
    asio::ip::udp::socket probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    dnsPort = probe.local_endpoint().port();
  }
  const uint16_t port = testing::freePort();
  const std::string doc = R"({
    "dns": {"servers": [{"type": "udp", "tag": "local", "server": "127.0.0.1", "server_port": )" +
                          std::to_string(dnsPort) + R"(}], "final": "local", "strategy": "ipv4_only"},
    "inbounds": [{"type": "mixed", "listen": "127.0.0.1", "listen_port": )" + std::to_string(port) + R"(}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {"final": "direct", "default_domain_resolver": "local"}
  })";
  auto ctx = Context::withRegistry(Context::background(), standardRegistry());
  auto o = readOptions(*ctx, doc);
  ASSERT_TRUE(o) << o.error().text;
  Tuning tuning;
  tuning.dnsTimeout = std::chrono::seconds(1);
  auto inst = Instance::create(ctx, *o, tuning);
  ASSERT_TRUE(inst) << inst.error().text;
  ASSERT_TRUE((*inst)->start());
  testing::TcpEcho echo;
  const Destination byName{"echo.test", echo.port()};

  const timeval bound{30, 0};  // a hang fails the test instead
  {
    SocksClient c(port);
    ::setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    EXPECT_EQ(c.request(1, byName).first, 4);  // host unreachable
  }
  testing::DnsResponder resolver(dnsPort);
  {
    SocksClient c(port);
    ::setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ASSERT_EQ(c.request(1, byName).first, 0);
    asio::write(c.socket(), asio::buffer(std::string("ping")));
    std::string back(4, '\0');
    asio::read(c.socket(), asio::buffer(back));
    EXPECT_EQ(back, "ping");
  }
  (*inst)->close();
}

}  // namespace
}  // namespace tavrel::core
