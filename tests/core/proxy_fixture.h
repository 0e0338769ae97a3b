// A running core with a mixed listener, resolving through the test's own DNS responder, and
// a recording tracker that counts what goes through the "direct" outbound.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/core.h"
#include "core/inbound/socks.h"
#include "local_servers.h"

namespace tavrel::core::testing {

// Counts what goes through the outbound tagged `counted`.
class RecordingTracker final : public ConnectionTracker {
 public:
  explicit RecordingTracker(std::string counted = "direct") : counted_(std::move(counted)) {}

  // Entries hold plain values, not the Rule and Outbound pointers, so a test can still read them
  // after the core is closed.
  struct Call {
    std::string network;
    Destination destination;
    std::string domain;
    std::string rule;
    std::string outbound;
  };

  std::unique_ptr<Stream> routedConnection(std::unique_ptr<Stream> conn, const InboundMetadata& md,
                                           const Rule* rule, const Outbound* out) override {
    // Recorded before the choice below, so connections to other outbounds, or with no outbound at
    // all, are listed too; they are just returned unwrapped and uncounted.
    record(md, rule, out);
    if (out && out->tag() == counted_) return countStream(std::move(conn), &up, &down);
    return conn;
  }
  std::unique_ptr<PacketConn> routedPacketConnection(std::unique_ptr<PacketConn> conn,
                                                     const InboundMetadata& md, const Rule* rule,
                                                     const Outbound* out) override {
    record(md, rule, out);
    if (out && out->tag() == counted_) conn = countPackets(std::move(conn), &up, &down);
    // Live goes around every packet connection, whichever outbound it takes, and outside the
    // counting wrapper, so livePacketConns() also covers what up and down leave out.
    return std::make_unique<Live>(std::move(conn), live_);
  }

  // Packet connections the router still holds: an association that ended is destroyed.
  int livePacketConns() const { return live_.load(); }

  // Returns a copy taken under the lock, so a test can walk it while the core goes on adding
  // entries.
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Both totals are shared by all counted connections, streams and packets alike, and are not
  // split per connection.
  Counter up{0};
  Counter down{0};

 private:
  void record(const InboundMetadata& md, const Rule* rule, const Outbound* out) {
    std::lock_guard lock(mu_);
    // Either pointer may be null; the entry is still added, so the number of calls equals the
    // number of routed connections.
    calls_.push_back({md.network, md.destination, md.domain, rule ? rule->text() : "",
                      out ? out->tag() : ""});
  }
  class Live final : public PacketConn {
   public:
    // Counts from construction to destruction, not to close(): a connection that is closed but
    // still held by the router stays in the live count.
    Live(std::unique_ptr<PacketConn> inner, std::atomic<int>& live) : inner_(std::move(inner)), live_(live) { ++live_; }
    ~Live() override { --live_; }
    asio::awaitable<std::size_t> readFrom(asio::mutable_buffer buf, Destination& from, std::error_code& ec) override {
      co_return co_await inner_->readFrom(buf, from, ec);
    }
    asio::awaitable<void> writeTo(asio::const_buffer buf, const Destination& to, std::error_code& ec) override {
      co_await inner_->writeTo(buf, to, ec);
    }
    void close() override { inner_->close(); }

   private:
    std::unique_ptr<PacketConn> inner_;
    // Refers to the tracker's own counter, which the destructor writes to, so the tracker must
    // outlive each wrapper.
    std::atomic<int>& live_;
  };

  std::string counted_;
  std::atomic<int> live_{0};
  std::mutex mu_;
  std::vector<Call> calls_;
};

// The core does not run until a test calls startCore(), which leaves room to set sniffFirst_,
// logLevel_ and logSink_ first; they are read there and later changes have no effect.
class ProxyTest : public ::testing::Test {
 protected:
  // `extraRules` go before the block rule; rules are JSON objects separated by commas.
  // `extraOutbounds` follow direct and block; `final` names the outbound taken by default.
  void startCore(const std::string& extraRules = "", Tuning tuning = fastTuning(),
                 const std::string& extraOutbounds = "", const std::string& final = "direct") {
    port_ = freePort();
    const std::string log = logLevel_.empty() ? "" : R"("log": {"level": ")" + logLevel_ + R"("}, )";
    // The fragments are pasted in as they are, so `extraRules` must end with a comma and
    // `extraOutbounds` must begin with one. Rule order matters: sniff is 0, hijack-dns is 1, and
    // with no extra rules the block rule is 2, an index that tests compare against.
    const std::string doc = "{" + log + R"(
      "dns": {"servers": [{"type": "udp", "tag": "local", "server": "127.0.0.1", "server_port": )" +
                            std::to_string(dns_.port()) + R"(}], "final": "local", "strategy": "ipv4_only"},
      "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
                            std::to_string(port_) + R"(}],
      "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"})" +
                            extraOutbounds + R"(],
      "route": {"rules": [)" + std::string(sniffFirst_ ? R"({"action": "sniff", "timeout": "100ms"}, )" : "") +
                            R"({"protocol": "dns", "action": "hijack-dns"}, )" +
                            extraRules + R"({"domain_suffix": ["blocked.test"], "outbound": "block"}],
                "final": ")" + final + R"(", "default_domain_resolver": "local"}
    })";
    // The registry goes into the context first, because both readOptions and Instance::create are
    // given that context.
    auto [ctx, cancel] = Context::withCancel(Context::withRegistry(Context::background(), standardRegistry()));
    ctx_ = ctx;
    cancel_ = cancel;
    auto o = readOptions(*ctx_, doc);
    ASSERT_TRUE(o) << o.error().text;
    auto inst = Instance::create(ctx_, *o, tuning, logSink_);
    ASSERT_TRUE(inst) << inst.error().text;
    inst_ = std::move(*inst);
    tracker_ = std::make_shared<RecordingTracker>();
    // Added before start(), so no connection can be accepted ahead of the tracker.
    inst_->addTracker(tracker_);
    auto st = inst_->start();
    ASSERT_TRUE(st) << st.error().text;
  }

  void TearDown() override {
    // Either member may be empty, when startCore() stopped at a failed ASSERT or was not called.
    // The instance is closed while its context is not yet cancelled.
    if (inst_) inst_->close();
    if (cancel_) cancel_();
  }

  // Short limits let a test that runs into a timeout end within seconds; fields not set here keep
  // their Tuning defaults.
  static Tuning fastTuning() {
    Tuning t;
    t.handshakeTimeout = std::chrono::milliseconds(500);
    t.tcpIdleTimeout = std::chrono::seconds(5);
    t.udpIdleTimeout = std::chrono::seconds(5);
    t.dnsTimeout = std::chrono::seconds(2);
    return t;
  }

  std::string proxyAddr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Built with the fixture, so its port is already known when startCore() writes the document.
  DnsResponder dns_;
  bool sniffFirst_ = true;
  std::string logLevel_;  // the document's log level, when set
  std::shared_ptr<LogSink> logSink_;  // standard error when none  // the client's first rule; without it dials come before answers
  uint16_t port_ = 0;
  std::shared_ptr<Context> ctx_;
  std::function<void()> cancel_;
  std::unique_ptr<Instance> inst_;
  std::shared_ptr<RecordingTracker> tracker_;
};

// Blocking SOCKS5 client for the tests: greeting, then CONNECT or UDP ASSOCIATE.
class SocksClient {
 public:
  explicit SocksClient(uint16_t proxyPort) : sock_(io_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), proxyPort});
    // Version 5, one method offered, method 0 (no authentication). The explicit length is needed,
    // as the string would otherwise stop before its zero byte.
    asio::write(sock_, asio::buffer(std::string("\x05\x01\x00", 3)));
    char reply[2];
    asio::read(sock_, asio::buffer(reply));
    if (reply[0] != 5 || reply[1] != 0) throw std::runtime_error("SOCKS5 method refused");
  }

  // Returns the reply code and the bound address.
  std::pair<int, Destination> request(uint8_t command, const Destination& to) {
    // Version, command (1 is CONNECT, 3 is UDP ASSOCIATE) and a reserved zero; the address follows
    // in SOCKS form.
    std::string req{5, static_cast<char>(command), 0};
    appendSocksAddr(req, to);
    asio::write(sock_, asio::buffer(req));
    char head[4];
    asio::read(sock_, asio::buffer(head));
    // The fourth byte is the address type: IPv4 leaves 4 + 2 = 6 bytes with the port, IPv6 16 + 2
    // = 18. For another type nothing more is read.
    std::string rest(head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0, '\0');
    asio::read(sock_, asio::buffer(rest));
    std::string addr = std::string(head + 3, 1) + rest;
    // A UDP header has three bytes ahead of the same address form, so three zeros in front let its
    // parser read this reply. If parsing fails, the code is still returned, with an empty
    // Destination.
    auto parsed = parseSocksUdpHeader(std::string(3, '\0') + addr);
    return {head[1], parsed ? parsed->to : Destination{}};
  }

  asio::ip::tcp::socket& socket() { return sock_; }
  asio::io_context& io() { return io_; }

 private:
  // Declared before the socket, which is built on it and must be destroyed first. It is not run
  // here, as the calls on the socket all block.
  asio::io_context io_;
  asio::ip::tcp::socket sock_;
};

}  // namespace tavrel::core::testing
