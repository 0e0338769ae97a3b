/*
 * Runs the TLS and HTTPS DNS transports against a SecureDnsServer on loopback and checks reuse of
 * the connection, certificate checks, time-outs and shutdown. The fixture owns one io_context, the
 * sessions and the tuning, and hands pointers to them to the transports it builds, so a transport
 * must not outlive its test. Each test first fills tuning_, then builds the transport, then runs a
 * query by driving the io_context on its own thread. ask() does that for queries that end by
 * themselves; the test with a hanging detour steps the context by hand instead.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "core/dns/message.h"
#include "core/dns/transports.h"
#include "core/outbound/basic.h"
#include "core/sessions.h"
#include "secure_dns_servers.h"
#include "support/eventually.h"

namespace tavrel::core {
namespace {

using testing::SecureDnsServer;

// Direct dials name their servers by IP literal only.
class LiteralResolver final : public Resolver {
 public:
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookup(std::string host) override {
    // make_address throws on anything but an IP literal, so a dial by name would show up as an
    // exception instead of a real lookup.
    co_return std::vector<asio::ip::address>{asio::ip::make_address(host)};
  }
};

// The names the server can resolve. "missing.test" is left out on purpose, to get an NXDOMAIN
// answer.
const std::map<std::string, std::string> kTable{{"a.test", "10.1.2.3"}, {"b.test", "10.4.5.6"}};

class SecureDnsTest : public ::testing::Test {
 protected:
  SecureDnsTest() {
    tuning_.dnsTimeout = std::chrono::milliseconds(2000);
    OutboundOptions d;
    d.type = d.tag = "direct";
    // The environment carries raw pointers to fixture members, which therefore have to live as
    // long as direct_.
    OutboundEnv env{io_.get_executor(), &resolver_, nullptr, &sessions_, &tuning_};
    direct_ = *makeDirectOutbound(d, env);
  }

  std::unique_ptr<DnsTransport> transport(const DnsServerOptions& o) {
    // Only the tag "direct" resolves to an outbound; any other detour yields a null pointer. The
    // callback captures the fixture, one more reason for transports to end before it does.
    DnsTransportEnv env{io_.get_executor(),
                        [this](std::string_view tag) { return tag == "direct" ? direct_.get() : nullptr; },
                        &sessions_, &tuning_};
    auto t = o.type == "tls" ? makeTlsTransport(o, env) : makeHttpsTransport(o, env);
    return std::move(*t);
  }

  // Asks for the A record of `name`.
  Result<dns::Message> ask(DnsTransport& t, const std::string& name) {
    // Stays empty until the completion handler runs, which tells a query that never ended from one
    // that ended with an error.
    std::optional<Result<std::string>> out;
    asio::co_spawn(io_, t.exchange(dns::buildQuery(0x1234, name, dns::kTypeA)),
                   [&](std::exception_ptr, Result<std::string> r) { out = std::move(r); });
    // A context whose run() has returned for lack of work stays stopped, and without restart() the
    // second query of a test would not run at all. run() returns once no work is left, so an
    // operation left pending on an idle kept connection would hold up ask() here.
    io_.restart();
    io_.run();
    if (!out) return fail("exchange never finished");
    if (!*out) return std::unexpected(out->error());
    return dns::parseMessage(**out);
  }

  static DnsServerOptions server(const std::string& type, uint16_t port) {
    DnsServerOptions o;
    o.type = type;
    o.tag = "secure";
    o.server = "127.0.0.1";
    o.serverPort = port;
    return o;
  }

  // Declared first and so destroyed last: the sessions and the outbound built on this executor go
  // before it.
  asio::io_context io_;
  Sessions sessions_;
  Tuning tuning_;
  LiteralResolver resolver_;
  std::shared_ptr<Outbound> direct_;
};

// Three queries go through one transport. The server must answer three times in every row, while
// the number of connections depends on whether it closes after each answer.
TEST_F(SecureDnsTest, AnswersOverOneKeptConnection) {
  const auto pki = test::makeTestPki({"127.0.0.1"});
  tuning_.caFile = pki.caFile;
  struct Case {
    std::string type;
    std::string detour;
    SecureDnsServer::Behaviour behaviour;
  };
  const Case cases[] = {
      {"tls", "", {}},
      {"tls", "direct", {}},
      {"https", "", {}},
      {"https", "direct", {}},
      {"https", "", {.chunked = true}},
      // The kept connection is found dead each time: the query goes out again on a new one.
      {"tls", "", {.closeAfterOne = true}},
      {"https", "", {.closeAfterOne = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " detour=" + c.detour + " chunked=" + std::to_string(c.behaviour.chunked) +
                 " close=" + std::to_string(c.behaviour.closeAfterOne));
    SecureDnsServer srv(c.type == "tls" ? SecureDnsServer::Mode::Framed : SecureDnsServer::Mode::Http, pki,
                        kTable, c.behaviour);
    auto o = server(c.type, srv.port());
    o.detour = c.detour;
    auto t = transport(o);

    auto a = ask(*t, "a.test");
    ASSERT_TRUE(a) << a.error().text;
    // ask() sends its queries under the ID 0x1234, and the caller must get that ID back from
    // either transport.
    EXPECT_EQ(a->id, 0x1234);
    ASSERT_EQ(a->addresses.size(), 1u);
    EXPECT_EQ(a->addresses[0].to_string(), "10.1.2.3");
    // A name that does not exist is still a successful exchange: the result holds a message, and
    // the rcode in it says NXDOMAIN.
    auto missing = ask(*t, "missing.test");
    ASSERT_TRUE(missing) << missing.error().text;
    EXPECT_EQ(missing->rcode(), dns::kRcodeNxDomain);
    auto b = ask(*t, "b.test");
    ASSERT_TRUE(b) << b.error().text;
    ASSERT_EQ(b->addresses.size(), 1u);
    EXPECT_EQ(b->addresses[0].to_string(), "10.4.5.6");

    EXPECT_EQ(srv.answered(), 3);
    // With closeAfterOne the first query uses connection 1, the second finds it dead and goes out
    // on connection 2, the third likewise on connection 3. Together with answered() at 3 this
    // shows that a repeated query is not answered twice.
    EXPECT_EQ(srv.connections(), c.behaviour.closeAfterOne ? 3 : 1);
    if (c.type == "https") {
      for (const auto& r : srv.requests()) EXPECT_EQ(r, "POST /dns-query HTTP/1.1 application/dns-message");
    }
    // The kept connection may stay registered between queries, so the sessions are counted only
    // after close(), which must leave none behind.
    t->close();
    EXPECT_EQ(sessions_.size(), 0u);
  }
}

// A server is accepted only if its certificate both chains to a configured root and names the
// server. The first and last rows use the same certificate name and differ only in the roots.
TEST_F(SecureDnsTest, CertificateMustNameTheServer) {
  struct Case {
    std::vector<std::string> certNames;
    std::string serverName;  // tls.server_name; the server is dialed at 127.0.0.1 either way
    bool systemRoots;
    bool accepted;
  };
  // Where serverName is set it replaces the dialed address in the check: the second row passes
  // although its certificate does not list 127.0.0.1.
  const Case cases[] = {
      {{"127.0.0.1"}, "", false, true},
      {{"dns.test"}, "dns.test", false, true},
      {{"other.test"}, "dns.test", false, false},
      {{"dns.test"}, "", false, false},       // the IP is not in the certificate
      {{"127.0.0.2"}, "", false, false},
      {{"127.0.0.1"}, "", true, false},       // our CA is not a system root
  };
  for (const std::string type : {"tls", "https"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(type + " cert=" + c.certNames[0] + " name=" + c.serverName);
      const auto pki = test::makeTestPki(c.certNames);
      tuning_.caFile = c.systemRoots ? "" : pki.caFile;
      SecureDnsServer srv(type == "tls" ? SecureDnsServer::Mode::Framed : SecureDnsServer::Mode::Http, pki, kTable);
      auto o = server(type, srv.port());
      o.tls.serverName = c.serverName;
      auto t = transport(o);
      auto r = ask(*t, "a.test");
      if (c.accepted) {
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->addresses.size(), 1u);
      } else {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text.find("certificate verification failed"), std::string::npos) << r.error().text;
        // The refusal has to come during the TLS handshake, before the server has answered any
        // query.
        EXPECT_EQ(srv.answered(), 0);
      }
    }
  }
}

// The server takes the connection but stays silent, so the time-out has to cover more than the TCP
// connect. A count of one connection also shows that a time-out does not lead to a second attempt.
TEST_F(SecureDnsTest, ServerThatNeverAnswersTimesOut) {
  const auto pki = test::makeTestPki({"127.0.0.1"});
  tuning_.caFile = pki.caFile;
  tuning_.dnsTimeout = std::chrono::milliseconds(300);
  for (const std::string type : {"tls", "https"}) {
    SCOPED_TRACE(type);
    SecureDnsServer srv(SecureDnsServer::Mode::Silent, pki, kTable);
    auto t = transport(server(type, srv.port()));
    const auto start = std::chrono::steady_clock::now();
    auto r = ask(*t, "a.test");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "dns " + type + " 127.0.0.1:" + std::to_string(srv.port()) + ": i/o timeout");
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_EQ(srv.connections(), 1);
    EXPECT_EQ(sessions_.size(), 0u);
  }
}

// A detour whose dials hang until released; a released dial hands out a stream that records
// whether it was closed.
class HangingOutbound final : public Outbound {
 public:
  // The timer expires at the end of time, so a dial waits until release() cancels it.
  explicit HangingOutbound(asio::io_context& io) : release_(io, asio::steady_timer::time_point::max()) {}
  const std::string& tag() const override { return name_; }
  const std::string& type() const override { return name_; }

  asio::awaitable<Result<std::unique_ptr<Stream>>> dialTcp(const Destination&) override {
    // Counted before the dial suspends, so a test can wait until a query is really inside the
    // dial.
    ++dials;
    std::error_code ec;
    // The cancelled wait ends with operation_aborted. Redirecting that into ec, which is then
    // ignored, lets the dial go on to succeed; otherwise it would throw.
    co_await release_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::make_unique<Probe>(closed);
  }
  asio::awaitable<Result<std::unique_ptr<PacketConn>>> listenUdp(const Destination&) override {
    co_return fail("no udp");
  }
  // Wakes the dials waiting now; one started later would hang again, as the expiry does not
  // change.
  void release() { release_.cancel(); }

  int dials = 0;
  // Shared with each Probe, so the flag can be read after the stream itself is destroyed.
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);

 private:
  struct Probe final : Stream {
    explicit Probe(std::shared_ptr<bool> c) : closed(std::move(c)) {}
    asio::awaitable<std::size_t> read(asio::mutable_buffer, std::error_code& ec) override {
      ec = asio::error::eof;
      co_return 0;
    }
    asio::awaitable<std::size_t> write(asio::const_buffer, std::error_code& ec) override {
      ec = asio::error::broken_pipe;
      co_return 0;
    }
    void shutdownWrite() override {}
    void close() override { *closed = true; }
    std::shared_ptr<bool> closed;
  };
  std::string name_ = "hang";
  asio::steady_timer release_;
};

// The dial through the detour never completes: the query still ends at the DNS time-out,
// and the stream that turns up later, after the transport is gone, is closed.
TEST_F(SecureDnsTest, HangingDetourDialIsBoundedByTheTimeout) {
  tuning_.dnsTimeout = std::chrono::milliseconds(300);
  // ask() would not do here: the held dial counts as work, so run() would not return before
  // release(). This steps the context for at most 50 ms at a time, rechecks the condition and
  // gives up after kPatience.
  const auto runUntil = [this](const std::function<bool()>& done) {
    const auto cap = std::chrono::steady_clock::now() + test::kPatience;
    io_.restart();
    while (!done() && std::chrono::steady_clock::now() < cap) io_.run_one_for(std::chrono::milliseconds(50));
  };
  for (const std::string type : {"tls", "https"}) {
    SCOPED_TRACE(type);
    HangingOutbound hang(io_);
    // Nothing connects to port 853, since the detour takes the dial; the number matters only for
    // the error text below.
    auto o = server(type, 853);
    o.detour = "hang";
    DnsTransportEnv env{io_.get_executor(), [&hang](std::string_view) { return &hang; }, &sessions_, &tuning_};
    auto t = type == "tls" ? *makeTlsTransport(o, env) : *makeHttpsTransport(o, env);

    std::optional<Result<std::string>> out;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io_, t->exchange(dns::buildQuery(1, "a.test", dns::kTypeA)),
                   [&](std::exception_ptr, Result<std::string> r) { out = std::move(r); });
    runUntil([&] { return out.has_value(); });
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(out) << "the query never ended";
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().text, "dns " + type + " 127.0.0.1:853: i/o timeout");
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_EQ(hang.dials, 1);
    // The query's session is gone although its dial is still suspended.
    EXPECT_EQ(sessions_.size(), 0u);

    // The transport goes first, so the late stream finds no owner and must be closed all the same.
    // The dial has to finish before this round ends, because on waking it still reads members of
    // hang.
    t.reset();
    hang.release();
    runUntil([&] { return *hang.closed; });
    EXPECT_TRUE(*hang.closed) << "the late stream was left open";
  }

  // Shutting down ends a query that waits for a dial at once, not at its time-out.
  tuning_.dnsTimeout = std::chrono::seconds(120);
  HangingOutbound hang(io_);
  auto o = server("https", 853);
  o.detour = "hang";
  DnsTransportEnv env{io_.get_executor(), [&hang](std::string_view) { return &hang; }, &sessions_, &tuning_};
  auto t = *makeHttpsTransport(o, env);
  std::optional<Result<std::string>> out;
  asio::co_spawn(io_, t->exchange(dns::buildQuery(2, "a.test", dns::kTypeA)),
                 [&](std::exception_ptr, Result<std::string> r) { out = std::move(r); });
  // Closing the sessions before the dial has begun would miss the case meant here, a query already
  // waiting on its detour.
  runUntil([&] { return hang.dials > 0; });
  sessions_.closeAll();
  runUntil([&] { return out.has_value(); });
  ASSERT_TRUE(out) << "shutdown left the query waiting";
  ASSERT_FALSE(*out);
  // "closed" instead of "i/o timeout" proves that closeAll() ended the query, not the clock.
  EXPECT_EQ(out->error().text, "dns https 127.0.0.1:853: closed");
  // This time the transport is still alive when the stream arrives, and the stream must be closed
  // just the same.
  hang.release();
  runUntil([&] { return *hang.closed; });
  EXPECT_TRUE(*hang.closed);
}

}  // namespace
}  // namespace tavrel::core
