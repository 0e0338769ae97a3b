// The core's logger: levels, the document's log options, the debug line of every routed
// connection, and what must never reach a log (the Hysteria2 password).
#include <gtest/gtest.h>

#include <cctype>
#include <optional>

#include "core/core.h"
#include "core/inbound/socks.h"
#include "log_capture.h"
#include "proxy_fixture.h"
#include "support/hy2_fixture.h"

namespace tavrel::core {
namespace {

using testing::CaptureSink;

std::shared_ptr<CaptureSink> capture() { return std::make_shared<CaptureSink>(); }

// What follows `before` and a number in `line`; none when the line does not begin so.
// (No std::regex: g++ 12 warns inside it under the sanitizers.)
std::optional<std::string> afterNumber(const std::string& line, const std::string& before) {
  if (!line.starts_with(before)) return std::nullopt;
  std::size_t i = before.size();
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  if (i == before.size()) return std::nullopt;
  return line.substr(i);
}

// "2006-01-02 15:04:05.000 "
bool startsWithTimestamp(const std::string& line) {
  const std::string shape = "dddd-dd-dd dd:dd:dd.ddd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

TEST(Logger, BuildsAMessageOnlyWhenItsLevelIsEnabled) {
  auto sink = capture();
  Logger log(sink, LogLevel::Info);
  int built = 0;
  log.debug([&] {
    ++built;
    return std::string("hidden");
  });
  log.trace([&] {
    ++built;
    return std::string("hidden");
  });
  EXPECT_EQ(built, 0);
  log.info([&] {
    ++built;
    return std::string("shown ") + std::to_string(built);
  });
  log.warn("plain text");
  EXPECT_EQ(built, 1);
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"INFO shown 1", "WARN plain text"}));
  EXPECT_FALSE(log.enabled(LogLevel::Debug));
  EXPECT_TRUE(log.enabled(LogLevel::Panic));

  Logger none;  // the default writes nothing and builds nothing
  none.error([&] {
    ++built;
    return std::string();
  });
  EXPECT_EQ(built, 1);
  EXPECT_FALSE(none.enabled(LogLevel::Panic));
}

TEST(Logger, FollowsTheDocumentsLogOptions) {
  for (const char* name : {"trace", "debug", "info", "warn", "error", "fatal", "panic"}) {
    ASSERT_TRUE(parseLogLevel(name)) << name;
  }
  EXPECT_FALSE(parseLogLevel("loud"));
  EXPECT_FALSE(parseLogLevel("INFO"));

  auto sink = capture();
  LogOptions o;
  o.level = "error";
  Logger errors = Logger::forOptions(o, sink);
  EXPECT_FALSE(errors.enabled(LogLevel::Warn));
  EXPECT_TRUE(errors.enabled(LogLevel::Error));
  EXPECT_EQ(errors.sink(), sink);

  o.disabled = true;
  EXPECT_FALSE(Logger::forOptions(o, sink).enabled(LogLevel::Panic));

  // Nobody gave a sink: standard error, at the document's level.
  o = LogOptions{};
  Logger fallback = Logger::forOptions(o, nullptr);
  EXPECT_NE(fallback.sink(), nullptr);
  EXPECT_TRUE(fallback.enabled(LogLevel::Info));
  EXPECT_FALSE(fallback.enabled(LogLevel::Debug));

  o.timestamp = true;
  Logger::forOptions(o, sink).info("stamped");
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_TRUE(startsWithTimestamp(sink->lines()[0])) << sink->lines()[0];
  EXPECT_EQ(sink->lines()[0].substr(24), "INFO stamped");
}

// A core with a mixed listener and the direct outbound (port 9 goes to block), logging into
// a capture.
class CoreLog : public ::testing::Test {
 protected:
  void start(const std::string& logObject) {
    port_ = testing::freePort();
    const std::string doc = R"({"log": )" + logObject + R"(,
      "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
                            std::to_string(port_) + R"(}],
      "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
      "route": {"rules": [{"port": [9], "outbound": "block"}], "final": "direct"}
    })";
    auto ctx = Context::withRegistry(Context::background(), standardRegistry());
    auto o = readOptions(*ctx, doc);
    ASSERT_TRUE(o) << o.error().text;
    Tuning tuning;
    tuning.udpIdleTimeout = std::chrono::seconds(5);
    auto inst = Instance::create(ctx, *o, tuning, sink_);
    ASSERT_TRUE(inst) << inst.error().text;
    inst_ = std::move(*inst);
    auto st = inst_->start();
    ASSERT_TRUE(st) << st.error().text;
  }

  void TearDown() override {
    if (inst_) inst_->close();
  }

  // SOCKS5 CONNECT to `to`, sends `payload`, half-closes, reads until the end.
  std::string exchange(const Destination& to, const std::string& payload) {
    testing::SocksClient socks(port_);
    if (socks.request(1, to).first != 0) return "refused";
    // The core may have closed already (a failed dial): no exceptions.
    std::error_code ec;
    asio::write(socks.socket(), asio::buffer(payload), ec);
    socks.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    ec.clear();
    std::string back;
    char buf[16 * 1024];
    while (!ec) back.append(buf, socks.socket().read_some(asio::buffer(buf), ec));
    return back;
  }

  // The routed TCP connections: one to the echo, one to a closed port, one blocked.
  void routeThree(uint16_t echoPort, uint16_t closedPort) {
    const std::string payload(100000, 'x');
    EXPECT_EQ(exchange({"127.0.0.1", echoPort}, payload), payload);
    // Answered with the dial's failure, not "succeeded" and then closed.
    EXPECT_EQ(exchange({"127.0.0.1", closedPort}, "lost"), "refused");
    EXPECT_EQ(exchange({"127.0.0.1", 9}, "lost"), "refused");
  }

  std::shared_ptr<CaptureSink> sink_ = capture();
  uint16_t port_ = 0;
  std::unique_ptr<Instance> inst_;
};

TEST_F(CoreLog, DebugWritesALinePerRoutedConnection) {
  start(R"({"level": "debug"})");
  testing::TcpEcho echo;
  const uint16_t closed = testing::freePort();
  routeThree(echo.port(), closed);
  const std::string echoed = "127.0.0.1:" + std::to_string(echo.port());
  const std::string line = sink_->waitFor({"connection tcp", "destination=" + echoed});
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(afterNumber(line, "DEBUG connection tcp inbound=mixed-in outbound=direct destination=" + echoed +
                                  " up=100000 down=100000 duration="),
            "ms end=done")
      << line;

  // A dial that failed: a warning of its own, and the connection's line says why it ended.
  const std::string refused = "127.0.0.1:" + std::to_string(closed);
  const std::string warning = sink_->waitFor({"WARN dial tcp " + refused + " via direct: "});
  EXPECT_FALSE(warning.empty());
  const std::string failed = sink_->waitFor({"connection tcp", "destination=" + refused});
  EXPECT_NE(failed.find(" outbound=direct "), std::string::npos) << failed;
  EXPECT_NE(failed.find(" up=0 down=0 "), std::string::npos) << failed;
  EXPECT_NE(failed.find(" end=dial failed: "), std::string::npos) << failed;

  // The block outbound refuses by design: its line says so, without a warning.
  const std::string blocked = sink_->waitFor({"connection tcp", "destination=127.0.0.1:9 "});
  EXPECT_NE(blocked.find(" outbound=block "), std::string::npos) << blocked;
  EXPECT_NE(blocked.find("end=dial failed: connection to 127.0.0.1:9 blocked"), std::string::npos) << blocked;
  inst_->close();
  EXPECT_TRUE(sink_->containing("via block").empty());
  EXPECT_EQ(sink_->containing("connection tcp").size(), 3u);
}

TEST_F(CoreLog, DebugWritesALinePerUdpAssociation) {
  start(R"({"level": "debug"})");
  testing::UdpEcho echo;
  {
    testing::SocksClient socks(port_);
    auto [code, relay] = socks.request(3, Destination{"0.0.0.0", 0});
    ASSERT_EQ(code, 0);
    asio::ip::udp::socket udp(socks.io(), {asio::ip::make_address("127.0.0.1"), 0});
    std::string dgram(3, '\0');
    appendSocksAddr(dgram, Destination{"127.0.0.1", echo.port()});
    dgram += "ping";
    udp.send_to(asio::buffer(dgram), asio::ip::udp::endpoint(asio::ip::make_address(relay.host), relay.port));
    std::string back(2048, '\0');
    back.resize(udp.receive(asio::buffer(back)));
    EXPECT_TRUE(back.ends_with("ping"));
  }  // the control connection closes: so does the association
  const std::string line = sink_->waitFor({"connection udp", "destination=127.0.0.1:" + std::to_string(echo.port())});
  ASSERT_FALSE(line.empty());
  const auto rest = afterNumber(line, "DEBUG connection udp inbound=mixed-in outbound=direct destination=127.0.0.1:" +
                                         std::to_string(echo.port()) + " up=4 down=4 duration=");
  ASSERT_TRUE(rest) << line;
  EXPECT_TRUE(rest->starts_with("ms end=") && rest->size() > 7) << line;
}

TEST_F(CoreLog, LevelsAboveDebugWriteNoDebugLine) {
  start(R"({"level": "info"})");
  testing::TcpEcho echo;
  routeThree(echo.port(), testing::freePort());
  inst_->close();  // every line is out once the instance's thread ended
  EXPECT_EQ(sink_->containing("WARN dial tcp").size(), 1u);
  EXPECT_TRUE(sink_->containing("DEBUG").empty());
  EXPECT_TRUE(sink_->containing("connection tcp").empty());
}

TEST_F(CoreLog, DisabledWritesNothing) {
  start(R"({"level": "trace", "disabled": true})");
  testing::TcpEcho echo;
  routeThree(echo.port(), testing::freePort());
  inst_->close();
  EXPECT_TRUE(sink_->lines().empty()) << sink_->lines().front();
}

}  // namespace
}  // namespace tavrel::core

namespace tavrel::test {
namespace {

using core::afterNumber;
using core::Destination;
using core::startsWithTimestamp;
using core::testing::CaptureSink;

// The password is a marker: it must appear in no line, whatever the level.
constexpr const char* kMarker = "Pw-Marker-9c41e7";

class CoreLogThroughHy2 : public Hy2Test {
 protected:
  void TearDown() override {
    if (inst_) inst_->close();
    Hy2Test::TearDown();
  }

  void startCore(const std::string& level, const std::string& password) {
    port_ = core::testing::freePort();
    const std::string doc = R"({
      "log": {"level": ")" + level + R"(", "timestamp": true},
      "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
                            std::to_string(port_) + R"(}],
      "outbounds": [
        {"type": "hysteria2", "tag": "proxy", "server": "127.0.0.1", "server_port": )" +
                            std::to_string(peer_->port()) + R"(, "password": ")" + password + R"(",
         "tls": {"enabled": true, "server_name": ")" + kName + R"(", "insecure": true,
                 "certificate_pin_sha256": ")" + pki_->leafPin + R"("}},
        {"type": "direct", "tag": "direct"}],
      "route": {"rules": [{"action": "sniff"}], "final": "proxy"}
    })";
    auto ctx = core::Context::withRegistry(core::Context::background(), core::standardRegistry());
    auto o = core::readOptions(*ctx, doc);
    ASSERT_TRUE(o) << o.error().text;
    auto inst = core::Instance::create(ctx, *o, {}, sink_);
    ASSERT_TRUE(inst) << inst.error().text;
    inst_ = std::move(*inst);
    auto st = inst_->start();
    ASSERT_TRUE(st) << st.error().text;
  }

  // Whether the echo target's answer came back through the core, whole; then closes.
  bool echoThrough(const std::string& payload) {
    core::testing::SocksClient socks(port_);
    if (socks.request(1, Destination{"127.0.0.1", tcpPort()}).first != 0) return false;
    std::error_code ec;
    asio::write(socks.socket(), asio::buffer("E" + payload), ec);  // 'E': the target echoes
    std::string back(payload.size(), '\0');
    asio::read(socks.socket(), asio::buffer(back), ec);
    return !ec && back == payload;
  }

  void expectNoMarker() {
    for (const auto& line : sink_->lines()) EXPECT_EQ(line.find(kMarker), std::string::npos) << line;
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  uint16_t port_ = 0;
  std::unique_ptr<core::Instance> inst_;
};

TEST_F(CoreLogThroughHy2, TheRoutedLineIsThereAndThePasswordIsNot) {
  auto settings = peerSettings();
  settings.password = kMarker;
  startPeer(settings);
  startCore("trace", kMarker);
  const std::string payload(50000, 'q');
  EXPECT_TRUE(echoThrough(payload));
  const std::string target = "127.0.0.1:" + std::to_string(tcpPort());
  const std::string line = sink_->waitFor({"DEBUG connection tcp", "destination=" + target});
  ASSERT_FALSE(line.empty());
  ASSERT_TRUE(startsWithTimestamp(line)) << line;
  const auto rest = afterNumber(line.substr(24), "DEBUG connection tcp inbound=mixed-in outbound=proxy destination=" +
                                                     target + " up=50001 down=50000 duration=");
  ASSERT_TRUE(rest) << line;
  EXPECT_TRUE(rest->starts_with("ms end=") && rest->size() > 7) << line;
  inst_->close();
  expectNoMarker();
}

TEST_F(CoreLogThroughHy2, AFailedAuthenticationNamesNoPassword) {
  startPeer();  // expects another password than ours
  startCore("debug", kMarker);
  EXPECT_FALSE(echoThrough("hello"));
  EXPECT_FALSE(sink_->waitFor({"WARN hysteria2[proxy]: authentication with"}).empty());
  // The outage is the client's warning, once; each request that met it is a debug line.
  EXPECT_FALSE(sink_->waitFor({"DEBUG dial tcp", "via proxy: "}).empty());
  for (const auto& l : sink_->lines()) EXPECT_EQ(l.find("WARN dial tcp"), std::string::npos) << l;
  EXPECT_FALSE(sink_->waitFor({"DEBUG connection tcp", "outbound=proxy", "end=dial failed: "}).empty());
  inst_->close();
  expectNoMarker();
}

}  // namespace
}  // namespace tavrel::test
