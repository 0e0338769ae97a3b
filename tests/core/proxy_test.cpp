// The mixed listener end to end: curl as an HTTP proxy client (absolute form with
// keep-alive, CONNECT), SOCKS4a/5 with remote names, UDP ASSOCIATE, DNS hijacking, trackers.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <random>

#include "proxy_fixture.h"
#include "support/eventually.h"

namespace tavrel::core {
namespace {

using testing::ProxyTest;
using testing::SocksClient;

// `newConnections` is how many connections curl had to open for this one request, so 0 means that
// it reused one.
struct Fetch {
  long status = 0;
  std::string body;
  long newConnections = 0;
  CURLcode code = CURLE_OK;
};

// curl may hand over a body in several pieces, hence the append. Returning anything but the full
// size would make it abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One request on `curl` (reused handles keep their connections).
Fetch fetch(CURL* curl, const std::string& url, const std::string& proxy, bool tunnel = false) {
  Fetch f;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  // With the tunnel on, curl sends CONNECT to an HTTP proxy even for a plain http URL; with it
  // off, the request goes out in absolute form.
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  // Points into this call's own Fetch, so a reused handle must have it set again before each
  // transfer, as happens here.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  // The result is stored, not asserted, so a test can also look at a request that is meant to
  // fail.
  f.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &f.newConnections);
  return f;
}

// Owns one easy handle together with its cached connections: sharing a Curl between fetches allows
// reuse, a new one forces a fresh connection to the proxy.
struct Curl {
  Curl() : h(curl_easy_init()) {}
  ~Curl() { curl_easy_cleanup(h); }
  CURL* h;
};

TEST_F(ProxyTest, CurlThroughEveryProxyProtocol) {
  startCore();
  testing::WebServer web;
  const std::string port = std::to_string(web.port());
  struct Case {
    const char* name;
    std::string proxy;
    std::string url;
    bool tunnel;
  };
  // With socks5h and socks4a curl passes the name on for the core to resolve; with socks5 and
  // socks4 it would resolve names itself, so those two rows use an address.
  const Case cases[] = {
      {"http absolute form", "http://" + proxyAddr(), "http://127.0.0.1:" + port + "/hello", false},
      {"http absolute form, name", "http://" + proxyAddr(), "http://web.test:" + port + "/hello", false},
      {"http CONNECT", "http://" + proxyAddr(), "http://web.test:" + port + "/hello", true},
      {"socks5, remote name", "socks5h://" + proxyAddr(), "http://web.test:" + port + "/hello", false},
      {"socks5, address", "socks5://" + proxyAddr(), "http://127.0.0.1:" + port + "/hello", false},
      {"socks4a, remote name", "socks4a://" + proxyAddr(), "http://web.test:" + port + "/hello", false},
      {"socks4, address", "socks4://" + proxyAddr(), "http://127.0.0.1:" + port + "/hello", false},
  };
  for (const auto& c : cases) {
    // A new handle for each case, so none can ride on a connection made by the one before.
    Curl curl;
    Fetch f = fetch(curl.h, c.url, c.proxy, c.tunnel);
    EXPECT_EQ(f.code, CURLE_OK) << c.name << ": " << curl_easy_strerror(f.code);
    EXPECT_EQ(f.status, 200) << c.name;
    EXPECT_EQ(f.body, "hello") << c.name;
  }
  EXPECT_GT(dns_.queries(), 0);  // the names went to the document's resolver
}

TEST_F(ProxyTest, AbsoluteFormKeepsTheClientConnectionAlive) {
  startCore();
  testing::WebServer web;
  const std::string base = "http://web.test:" + std::to_string(web.port());
  Curl curl;
  Fetch a = fetch(curl.h, base + "/hello", "http://" + proxyAddr());
  Fetch b = fetch(curl.h, base + "/big?n=100000", "http://" + proxyAddr());
  // Same server and port, but named by address, so the core sees a different destination while
  // curl still talks to the same proxy.
  Fetch c = fetch(curl.h, "http://127.0.0.1:" + std::to_string(web.port()) + "/hello", "http://" + proxyAddr());
  EXPECT_EQ(a.body, "hello");
  EXPECT_EQ(b.body, std::string(100000, 'x'));
  EXPECT_EQ(c.body, "hello");
  EXPECT_EQ(a.newConnections, 1);
  EXPECT_EQ(b.newConnections, 0);  // reused
  EXPECT_EQ(c.newConnections, 0);  // reused, though the upstream changed
  // Each upstream was routed as a connection of its own.
  const auto calls = tracker_->calls();
  // Three requests make two entries: the first two share the upstream to web.test, the third opens
  // its own. The entry for web.test holds the name, not the address it resolves to.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].destination, (Destination{"web.test", web.port()}));
  EXPECT_EQ(calls[1].destination, (Destination{"127.0.0.1", web.port()}));
}

TEST_F(ProxyTest, BlockedDestinationsFailCleanly) {
  startCore();
  Curl curl;
  Fetch f = fetch(curl.h, "http://www.blocked.test:1/", "http://" + proxyAddr());
  EXPECT_EQ(f.status, 502);
  SocksClient socks(port_);
  // The reply code is not checked; the test rests on how the stream ends afterwards.
  socks.request(1, Destination{"blocked.test", 80});
  char byte;
  std::error_code ec;
  socks.socket().read_some(asio::buffer(&byte, 1), ec);
  // An orderly close gives eof, while a reset would give a different error and fail here.
  EXPECT_EQ(ec, asio::error::eof);  // closed without a byte
  const auto calls = tracker_->calls();
  // Blocked connections are shown to the tracker as well, so both attempts appear.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].outbound, "block");
  // Index 2, since sniff and hijack-dns come first and startCore() was given no extra rules.
  EXPECT_EQ(calls[0].rule, "rule[2] route => block");
}

TEST_F(ProxyTest, TrackersCountExactByteTotals) {
  startCore();
  testing::TcpEcho echo;
  // 3 * 1,048,576 + 17 = 3,145,745 bytes, an odd size, so the last piece cannot fill a
  // power-of-two buffer. The fixed seed gives the same bytes on each run.
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& ch : payload) ch = static_cast<char>(rng());
  {
    SocksClient socks(port_);
    ASSERT_EQ(socks.request(1, Destination{"127.0.0.1", echo.port()}).first, 0);
    // Writes on a second thread because the echo comes back during the upload; sending everything
    // before reading could fill the buffers both ways and stall.
    std::thread writer([&] {
      asio::write(socks.socket(), asio::buffer(payload));
      // Closes only the sending side, so the end of the data can pass through the proxy while the
      // echo still comes back.
      socks.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
    });
    std::string back;
    std::error_code ec;
    asio::read(socks.socket(), asio::dynamic_buffer(back), ec);
    writer.join();
    EXPECT_EQ(ec, asio::error::eof);
    // Compared inside EXPECT_TRUE so that a failure prints a size and not megabytes of random
    // bytes.
    EXPECT_TRUE(back == payload) << "echo differs, " << back.size() << " bytes back";
  }
  // Exact equality also shows that the SOCKS handshake is not part of the totals.
  EXPECT_EQ(tracker_->up.load(), static_cast<int64_t>(payload.size()));
  EXPECT_EQ(tracker_->down.load(), static_cast<int64_t>(payload.size()));
}

// UDP ASSOCIATE: datagrams to an echo come back marked with the echo's address.
TEST_F(ProxyTest, UdpAssociateRelaysDatagrams) {
  startCore();
  testing::UdpEcho echo;
  // Must stay open to the end of the test, as a UDP association lasts no longer than the TCP
  // connection that asked for it.
  SocksClient socks(port_);
  // All zeros, as the client does not say in advance which address it will send from.
  auto [code, relay] = socks.request(3, Destination{"0.0.0.0", 0});
  ASSERT_EQ(code, 0);
  asio::ip::udp::socket udp(socks.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const asio::ip::udp::endpoint relayAt(asio::ip::make_address(relay.host), relay.port);
  for (const std::string name : {"127.0.0.1", "echo.test"}) {
    // Two reserved bytes and a zero fragment number, then the target address and the payload.
    std::string dgram(3, '\0');
    appendSocksAddr(dgram, Destination{name, echo.port()});
    dgram += "ping " + name;
    udp.send_to(asio::buffer(dgram), relayAt);
    std::string back(2048, '\0');
    back.resize(udp.receive(asio::buffer(back)));
    auto h = parseSocksUdpHeader(back);
    ASSERT_TRUE(h) << h.error().text;
    // Holds for echo.test too: the reply carries the address the datagram came from, not the name
    // it was sent to.
    EXPECT_EQ(h->to, (Destination{"127.0.0.1", echo.port()}));
    EXPECT_EQ(back.substr(h->size), "ping " + name);
  }
  // The core counts a datagram once its send completes, which may be after it arrived.
  const int64_t sent = std::string("ping 127.0.0.1ping echo.test").size();
  // Waits for at least the total of 14 + 14 = 28 payload bytes, SOCKS headers left out; the exact
  // checks after it would also catch counting too much.
  EXPECT_TRUE(test::eventually([&] { return tracker_->down.load() >= sent; }));
  EXPECT_EQ(tracker_->up.load(), sent);
  EXPECT_EQ(tracker_->down.load(), sent);
}

// DNS queries over UDP ASSOCIATE are answered by the core's own resolver, whatever address
// they were sent to.
TEST_F(ProxyTest, DnsQueriesAreHijacked) {
  // The sniff rule stays on and precedes the hijack rule, which matches on protocol and not on
  // address or port.
  startCore();
  SocksClient socks(port_);
  auto [code, relay] = socks.request(3, Destination{"0.0.0.0", 0});
  ASSERT_EQ(code, 0);
  asio::ip::udp::socket udp(socks.io(), {asio::ip::make_address("127.0.0.1"), 0});
  std::string dgram(3, '\0');
  appendSocksAddr(dgram, Destination{"192.0.2.53", 53});  // never contacted
  dgram += dns::buildQuery(0x4242, "answer.test", dns::kTypeA);
  udp.send_to(asio::buffer(dgram), {asio::ip::make_address(relay.host), relay.port});
  std::string back(2048, '\0');
  back.resize(udp.receive(asio::buffer(back)));
  auto h = parseSocksUdpHeader(back);
  ASSERT_TRUE(h);
  // The answer comes wrapped in a SOCKS header like any relayed datagram, so that is cut off
  // before parsing.
  auto msg = dns::parseMessage(back.substr(h->size));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->id, 0x4242);
  ASSERT_EQ(msg->addresses.size(), 1u);
  EXPECT_EQ(msg->addresses[0].to_string(), "127.0.0.1");
  // The hijacked query led to exactly one query at the test's responder, the document's only DNS
  // server.
  EXPECT_EQ(dns_.queries(), 1);
  EXPECT_TRUE(tracker_->calls().empty());  // answered, not routed
}

}  // namespace
}  // namespace tavrel::core

namespace tavrel::core {
namespace {

// Groups: a selector uses its default; urltest moves to the member that answers its test
// address (here block fails and direct works).
TEST_F(ProxyTest, SelectorAndUrlTestPickWorkingMembers) {
  // Started before the core, because its port is part of the urltest address in the document.
  testing::WebServer web;
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/hello";
  // Only select.test goes to `pick`; other destinations fall through to `auto`, the final
  // outbound. Both groups list `block` first, so a group that just took its first member would
  // fail.
  startCore(R"({"domain": ["select.test"], "outbound": "pick"}, )", fastTuning(),
            R"(, {"type": "selector", "tag": "pick", "outbounds": ["block", "direct"], "default": "direct"},
                 {"type": "urltest", "tag": "auto", "outbounds": ["block", "direct"], "url": ")" + url +
                R"(", "interval": "1h"})",
            "auto");
  Curl curl;
  Fetch f = fetch(curl.h, "http://select.test:" + std::to_string(web.port()) + "/hello", "http://" + proxyAddr());
  EXPECT_EQ(f.body, "hello");
  // Before its first measurement urltest uses its first member; soon after, the working one.
  std::string body;
  EXPECT_TRUE(test::eventually([&] {
    // A new handle per attempt makes each one a new connection, routed by whatever member is
    // chosen by then. With an interval of 1h, the test relies on the first measurement.
    Curl c;
    body = fetch(c.h, url, "http://" + proxyAddr()).body;
    return body == "hello";
  })) << body;
  const auto calls = tracker_->calls();
  ASSERT_FALSE(calls.empty());
  // The tracker is given the group's own tag, not that of the member that carried the connection.
  EXPECT_EQ(calls.back().outbound, "auto");
}

}  // namespace
}  // namespace tavrel::core
