// UDP through the official server: datagrams of every size class, to an address and to a
// name, and a server without UDP.
#include <gtest/gtest.h>

#include "core/net/deadline.h"
#include "support/eventually.h"
#include "support/hy2_fixture.h"

namespace tavrel::test {
namespace {

using core::Destination;

// Sends `payload` and checks its echo. A read still waiting after a generous time is ended
// by closing the connection, which the caller then no longer uses.
asio::awaitable<std::string> echoOnce(core::PacketConn& conn, const Destination& to, const Destination& source,
                                      const std::vector<uint8_t>& payload) {
  std::error_code ec;
  co_await conn.writeTo(asio::buffer(payload), to, ec);
  if (ec) co_return "write: " + ec.message();
  auto ex = co_await asio::this_coro::executor;
  core::Deadline deadline(ex, kPatience, [&conn] { conn.close(); });
  std::vector<uint8_t> buf(8192);
  Destination from;
  size_t n = co_await conn.readFrom(asio::buffer(buf), from, ec);
  deadline.cancel();
  if (ec) co_return "no echo: " + ec.message();
  if (from != source) co_return "reply from " + from.str();
  buf.resize(n);
  if (buf != payload) co_return "echo differs (" + std::to_string(n) + " bytes)";
  co_return "";
}

class Hy2Udp : public Hy2Test {};

TEST_F(Hy2Udp, EchoesEverySize) {
  startPeer();
  auto out = outbound();
  auto result = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> errors;
    const Destination byAddress{"127.0.0.1", udpPort()}, byName{"target.test", udpPort()};
    auto conn = co_await out->listenUdp(byAddress);
    if (!conn) co_return std::vector<std::string>{conn.error().text};
    for (const auto& to : {byAddress, byName}) {
      for (size_t size : {1, 1197, 1198, 4000}) {
        std::vector<uint8_t> payload(size);
        for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 13 + size);
        // The server names the source of a reply by its address.
        auto err = co_await echoOnce(**conn, to, byAddress, payload);
        if (err.empty()) continue;
        errors.push_back(std::to_string(size) + " bytes to " + to.str() + ": " + err);
        co_return errors;
      }
    }
    co_return errors;
  }());
  EXPECT_TRUE(result.empty()) << result.front();
}

TEST_F(Hy2Udp, ServerWithoutUdpIsAClearError) {
  auto settings = peerSettings();
  settings.disableUdp = true;
  startPeer(settings);
  auto out = outbound();
  auto err = run([&]() -> asio::awaitable<std::string> {
    const Destination to{"127.0.0.1", udpPort()};
    auto conn = co_await out->listenUdp(to);
    co_return conn ? "" : conn.error().text;
  }());
  EXPECT_NE(err.find("does not allow UDP"), std::string::npos) << err;
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("does not allow UDP"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::test
