// The wire codecs as pure functions: SOCKS requests, HTTP heads and targets, sniffing, DNS.
#include <gtest/gtest.h>

#include "core/dns/message.h"
#include "core/inbound/socks.h"
#include "core/net/http1.h"
#include "core/route/sniff.h"

namespace tavrel::core {
namespace {

using namespace std::string_literals;

// Feeds hand-built byte strings to the parsers and compares the decoded fields, with no sockets
// involved. The stream parsers are also given cut-off input, because asking for more bytes has to
// stay distinct from refusing them. Where a builder exists, its output goes back through the
// matching parser, so the two halves check each other. The tests share no state and can run in any
// order.
TEST(Socks, RequestsParseOrAskForMore) {
  struct Case {
    const char* name;
    std::string bytes;
    bool socks4;
    enum { Ok, More, Bad } want;
    std::string host;
    uint16_t port;
  };
  // The s suffix keeps embedded zero bytes, which a plain literal would end at. Ports are
  // big-endian: 01 bb is 1 * 256 + 187 = 443.
  const Case cases[] = {
      {"v5 ipv4", "\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s, false, Case::Ok, "127.0.0.1", 80},
      {"v5 name", "\x05\x01\x00\x03\x09host.test\x01\xbb"s, false, Case::Ok, "host.test", 443},
      {"v5 ipv6", "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x35"s, false, Case::Ok, "::1", 53},
      {"v5 short", "\x05\x01\x00\x01\x7f\x00"s, false, Case::More, "", 0},
      {"v5 bad type", "\x05\x01\x00\x09\x00\x00"s, false, Case::Bad, "", 0},
      {"v5 empty name", "\x05\x01\x00\x03\x00\x00\x50"s, false, Case::Bad, "", 0},
      {"v4", "\x04\x01\x00\x50\x0a\x00\x00\x01user\x00"s, true, Case::Ok, "10.0.0.1", 80},
      {"v4a", "\x04\x01\x01\xbb\x00\x00\x00\x07\x00name.test\x00"s, true, Case::Ok, "name.test", 443},
      {"v4a partial name", "\x04\x01\x01\xbb\x00\x00\x00\x07\x00name"s, true, Case::More, "", 0},
      {"v4 no user end", "\x04\x01\x00\x50\x0a\x00\x00\x01us"s, true, Case::More, "", 0},
  };
  for (const auto& c : cases) {
    auto r = c.socks4 ? parseSocks4Request(c.bytes) : parseSocks5Request(c.bytes);
    if (c.want == Case::Bad) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    // The result has two layers: an error means refused, while success holding nothing means
    // incomplete. The assertion stops the test before an error is dereferenced.
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    if (c.want == Case::More) {
      EXPECT_FALSE(*r) << c.name;
      continue;
    }
    ASSERT_TRUE(*r) << c.name;
    EXPECT_EQ((*r)->to.host, c.host) << c.name;
    EXPECT_EQ((*r)->to.port, c.port) << c.name;
    // The size covers the whole request, including the user id and closing zero of SOCKS4, so a
    // caller can tell where later bytes begin.
    EXPECT_EQ((*r)->size, c.bytes.size()) << c.name;
  }
}

TEST(Socks, UdpHeaderRoundTripsAndRefusesFragments) {
  std::string d("\0\0\0"s);
  appendSocksAddr(d, Destination{"name.test", 5353});
  d += "payload";
  auto h = parseSocksUdpHeader(d);
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(h->to, (Destination{"name.test", 5353}));
  // The size is the payload's offset: 3 leading bytes, 1 for the address type, 1 for the length, 9
  // for the name and 2 for the port make 16.
  EXPECT_EQ(d.substr(h->size), "payload");
  // The third byte is the fragment number; zero marks a datagram that stands alone.
  d[2] = 1;
  EXPECT_FALSE(parseSocksUdpHeader(d));
}

TEST(Http, TargetsAndHeads) {
  auto t = http1::parseAbsoluteTarget("http://user@Example.test:8080/a?b=c");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, (Destination{"Example.test", 8080}));
  EXPECT_EQ(t->second, "/a?b=c");
  // Without a port or path the defaults are 80 and "/", and the brackets are not part of the host.
  t = http1::parseAbsoluteTarget("http://[::1]");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, (Destination{"::1", 80}));
  EXPECT_EQ(t->second, "/");
  EXPECT_FALSE(http1::parseAbsoluteTarget("/relative"));
  EXPECT_FALSE(http1::parseAbsoluteTarget("https://a.test/"));
  EXPECT_FALSE(http1::parseAuthority("a.test:99999", 0));
  EXPECT_FALSE(http1::parseAuthority("a.test", 0));  // CONNECT needs a port

  auto h = http1::parseRequestHead("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nConnection: keep-alive, Upgrade\r\n\r\n");
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_TRUE(h->hasToken("connection", "upgrade"));
  EXPECT_EQ(*h->header("HOST"), "a.test");
  EXPECT_FALSE(http1::parseRequestHead("GET / HTTP/2\r\n\r\n"));
  // The leading space makes this a folded header line, which is refused.
  EXPECT_FALSE(http1::parseRequestHead("GET http://a/ HTTP/1.1\r\n bad\r\n\r\n"));
  auto r = http1::parseResponseHead("HTTP/1.1 204 No Content\r\nX: y\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
}

// A minimal TLS ClientHello carrying `sni`.
std::string clientHello(const std::string& sni) {
  auto be16 = [](std::size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 255)}; };
  std::string name = "\0"s + be16(sni.size()) + sni;
  // Each length counts what follows it. For a 16-byte name the entry is 19 bytes, the extension
  // data 21 and the whole extension 25.
  std::string ext = be16(0) + be16(name.size() + 2) + be16(name.size()) + name;
  std::string body = "\x03\x03"s + std::string(32, 'r') + "\x00"s + be16(2) + "\x13\x01"s + "\x01\x00"s +
                     be16(ext.size()) + ext;
  // The handshake length takes three bytes, so a zero goes before the 16-bit value.
  std::string hs = "\x01"s + "\x00"s + be16(body.size()) + body;
  return "\x16\x03\x01"s + be16(hs.size()) + hs;
}

TEST(Sniff, FindsNamesOrAsksForMore) {
  const std::string hello = clientHello("Www.Example.Test");
  auto r = sniffStream(hello, 443);
  EXPECT_EQ(r.status, SniffResult::Found);
  EXPECT_EQ(r.protocol, "tls");
  EXPECT_EQ(r.domain, "www.example.test");
  // Twenty bytes end inside the 32-byte random, well before the server name.
  EXPECT_EQ(sniffStream(hello.substr(0, 20), 443).status, SniffResult::NeedMore);

  r = sniffStream("GET / HTTP/1.1\r\nUser-Agent: x\r\nhOsT: web.test:8080\r\n\r\n", 80);
  EXPECT_EQ(r.protocol, "http");
  EXPECT_EQ(r.domain, "web.test");
  EXPECT_EQ(sniffStream("GET / HTTP/1.1\r\nUser-Ag", 80).status, SniffResult::NeedMore);
  EXPECT_EQ(sniffStream("SSH-2.0-OpenSSH\r\n", 22).status, SniffResult::Unknown);

  const std::string q = dns::buildQuery(7, "a.test", dns::kTypeA);
  EXPECT_EQ(sniffPacket(q).protocol, "dns");
  EXPECT_EQ(sniffPacket("hello, world").status, SniffResult::Unknown);
  // DNS over TCP puts a two-byte length first. The query is shorter than 256 bytes, so the high
  // byte is 0. Braces matter: parentheses would read the 0 as a repeat count.
  const std::string framed = std::string{0, static_cast<char>(q.size())} + q;
  EXPECT_EQ(sniffStream(framed, 53).protocol, "dns");
}

TEST(Dns, ResponsesRoundTripAndHostileNamesFail) {
  const std::string q = dns::buildQuery(0x1234, "A.Test.", dns::kTypeA);
  auto query = dns::parseMessage(q);
  ASSERT_TRUE(query);
  ASSERT_EQ(query->questions.size(), 1u);
  // The name comes back in lower case and without its trailing dot.
  EXPECT_EQ(query->questions[0].name, "a.test");
  const std::vector<asio::ip::address> addrs{asio::ip::make_address("127.0.0.1"),
                                             asio::ip::make_address("::1")};
  auto resp = dns::parseMessage(dns::buildResponse(*query, dns::kRcodeNoError, addrs, 30));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->id, 0x1234);
  EXPECT_TRUE(resp->isResponse());
  ASSERT_EQ(resp->addresses.size(), 1u);  // only the A record fits an A question
  EXPECT_EQ(resp->addresses[0].to_string(), "127.0.0.1");
  EXPECT_EQ(resp->minTtl, 30u);

  // A compression pointer to itself must not loop; truncation must not read past the end.
  std::string loop = q.substr(0, 12) + "\xc0\x0c"s + "\x00\x01\x00\x01"s;
  // The pointer c0 0c leads to offset 12, just past the 12-byte header, where the pointer itself
  // sits.
  EXPECT_FALSE(dns::parseMessage(loop));
  // Dropping three bytes leaves one of the four that hold the type and class.
  EXPECT_FALSE(dns::parseMessage(q.substr(0, q.size() - 3)));
  // A label holding a dot (found by the fuzzer): it would read as two labels.
  std::string dotted = q.substr(0, 12) + "\x08goog.com\x00"s + "\x00\x01\x00\x01"s;
  EXPECT_FALSE(dns::parseMessage(dotted));

  // The longest legal name (127 one-letter labels, 255 octets) reads, and so does the answer
  // that repeats it behind a pointer (found by the fuzzer: the answer failed to read back).
  // One octet more is refused.
  std::string longest;
  // The literal is split because "\x01a" would be read as the single byte 1a. 127 labels of two
  // bytes plus the closing zero give 255.
  for (int i = 0; i < 127; ++i) longest += "\x01" "a";
  const auto header = q.substr(0, 12);
  // The first zero ends the name; type A and class IN follow.
  const auto tail = "\x00\x00\x01\x00\x01"s;
  auto big = dns::parseMessage(header + longest + tail);
  ASSERT_TRUE(big);
  const auto bigResp = dns::parseMessage(dns::buildResponse(*big, dns::kRcodeNoError, addrs, 30));
  ASSERT_TRUE(bigResp);
  EXPECT_EQ(bigResp->questions.at(0).name, big->questions.at(0).name);
  EXPECT_EQ(bigResp->addresses.size(), 1u);
  EXPECT_FALSE(dns::parseMessage(header + longest + "\x01" "a" + tail));
}

}  // namespace
}  // namespace tavrel::core
