// The Hysteria2 wire codecs, case by case.
#include <gtest/gtest.h>

#include "core/hysteria2/udp.h"
#include "core/hysteria2/wire.h"

namespace tavrel::core::hy2 {
namespace {

// Expected frames are spelled out byte by byte, so the encoders are checked against fixed layouts
// and not merely against their own parsers. The stream parsers are also fed every shorter prefix,
// which must count as incomplete. For UDP, a payload goes through fragmentUdp, parseUdpMessage and
// Reassembler::feed, which yields a packet once its last missing fragment is in. Malformed or
// oversized input has to come back as a failed result.
Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Hy2Wire, VarintsUseTheShortestForm) {
  struct Case {
    uint64_t value;
    Bytes encoded;
  };
  // The top two bits of the first byte select 1, 2, 4 or 8 bytes; the remaining bits hold the
  // value, high byte first. The cases sit on both sides of each limit: 63 fits six bits as 3f,
  // while 64 needs the two-byte form, 0x4000 + 0x40.
  const Case cases[] = {
      {0, bytes({0x00})},
      {63, bytes({0x3f})},
      {64, bytes({0x40, 0x40})},
      {0x401, bytes({0x44, 0x01})},
      {16383, bytes({0x7f, 0xff})},
      {16384, bytes({0x80, 0x00, 0x40, 0x00})},
      {(1ull << 30) - 1, bytes({0xbf, 0xff, 0xff, 0xff})},
      {1ull << 30, bytes({0xc0, 0, 0, 0, 0x40, 0, 0, 0})},
      {(1ull << 62) - 1, bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out;
    putVarint(out, c.value);
    EXPECT_EQ(out, c.encoded);
    EXPECT_EQ(varintSize(c.value), c.encoded.size());
    auto back = readVarint(c.encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, c.value);
    EXPECT_EQ(back->size, c.encoded.size());
    // Every proper prefix is incomplete, not a smaller number.
    for (size_t n = 0; n < c.encoded.size(); ++n) EXPECT_FALSE(readVarint(ByteView(c.encoded).first(n)));
  }
}

TEST(Hy2Wire, TcpRequest) {
  auto r = encodeTcpRequest("a.test:80", "xyz");
  ASSERT_TRUE(r);
  // The frame starts with the varint 0x401, then holds address and padding, each behind its own
  // varint length.
  EXPECT_EQ(*r, cat({bytes({0x44, 0x01, 9}), text("a.test:80"), bytes({3}), text("xyz")}));

  const std::string longAddr(300, 'h');
  // 300 is past the one-byte limit of 63, so the length becomes 0x4000 + 0x12c = 0x412c. Empty
  // padding is accepted.
  r = encodeTcpRequest(longAddr, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(Bytes(r->begin(), r->begin() + 4), bytes({0x44, 0x01, 0x41, 0x2c}));  // 300 in two bytes

  // An address is required, and the next two inputs are each one byte over a limit: 2048 for the
  // address, 4096 for the padding.
  EXPECT_FALSE(encodeTcpRequest("", "p"));
  EXPECT_FALSE(encodeTcpRequest(std::string(2049, 'h'), ""));
  EXPECT_FALSE(encodeTcpRequest("a:1", std::string(4097, 'p')));
}

TEST(Hy2Wire, TcpResponse) {
  struct Case {
    const char* name;
    Bytes in;
    bool complete;
    bool ok;
    std::string message;
    // Bytes taken by the response itself, not by the input. For okResp that is 2 + 9 + 1 + 2 = 14,
    // with or without data behind it, so a caller knows where the stream's own data begins.
    size_t size;
  };
  const Bytes okResp = cat({bytes({0, 9}), text("Connected"), bytes({2}), text("pp")});
  const Case cases[] = {
      {"ok", okResp, true, true, "Connected", okResp.size()},
      {"ok with data after", cat({okResp, text("DATA")}), true, true, "Connected", okResp.size()},
      {"error", cat({bytes({1, 7}), text("refused"), bytes({0})}), true, false, "refused", 10},
      {"empty message and padding", bytes({0, 0, 0}), true, true, "", 3},
      {"long padding length", cat({bytes({0, 0, 0x40, 0x05}), text("12345")}), true, true, "", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseTcpResponse(c.in);
    ASSERT_TRUE(r) << r.error().text;
    // Two levels of result: a failed outer one means a malformed response, an empty inner one
    // means more bytes are needed.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->ok, c.ok);
    EXPECT_EQ((*r)->message, c.message);
    EXPECT_EQ((*r)->size, c.size);
    for (size_t n = 0; n < c.size; ++n) {
      auto partial = parseTcpResponse(ByteView(c.in).first(n));
      ASSERT_TRUE(partial);
      EXPECT_FALSE(partial->has_value()) << "prefix of " << n;
    }
  }
  EXPECT_FALSE(parseTcpResponse(bytes({2, 0, 0})));                // unknown status
  // 0x4801 decodes to 2049 and 0x5001 below to 4097. Both are refused from the length alone,
  // before any of the announced bytes have arrived.
  EXPECT_FALSE(parseTcpResponse(bytes({0, 0x48, 0x01})));          // message > 2048
  EXPECT_FALSE(parseTcpResponse(bytes({0, 0, 0x50, 0x01})));       // padding > 4096
}

TEST(Hy2Wire, UdpMessage) {
  UdpMessage m{0x01020304, 0xa0b0, 1, 3, "127.0.0.1:53", {}};
  const Bytes payload = text("hello");
  m.payload = payload;
  Bytes out;
  encodeUdpMessage(m, out);
  // Numbers go out high byte first: session in four bytes, packet id in two, then fragment id,
  // fragment count and address length in one each. With the 12 address bytes the header is 21
  // bytes.
  EXPECT_EQ(out, cat({bytes({1, 2, 3, 4, 0xa0, 0xb0, 1, 3, 12}), text("127.0.0.1:53"), payload}));
  EXPECT_EQ(udpHeaderSize(12), out.size() - payload.size());
  auto back = parseUdpMessage(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session, m.session);
  EXPECT_EQ(back->packetId, m.packetId);
  EXPECT_EQ(back->fragmentId, 1);
  EXPECT_EQ(back->fragmentCount, 3);
  EXPECT_EQ(back->address, m.address);
  EXPECT_EQ(Bytes(back->payload.begin(), back->payload.end()), payload);

  struct Bad {
    const char* name;
    Bytes in;
  };
  // Each entry breaks one rule. Fragment ids count from 0, for example, so id 2 with a count of 2
  // is already out of range.
  const Bad bad[] = {
      {"short header", bytes({0, 0, 0, 1, 0, 0, 0})},
      {"no fragments", cat({bytes({0, 0, 0, 1, 0, 0, 0, 0, 3}), text("a:1"), text("x")})},
      {"fragment past count", cat({bytes({0, 0, 0, 1, 0, 5, 2, 2, 3}), text("a:1"), text("x")})},
      {"empty address", cat({bytes({0, 0, 0, 1, 0, 0, 0, 1, 0}), text("x")})},
      {"address cut short", cat({bytes({0, 0, 0, 1, 0, 0, 0, 1, 9}), text("a:1")})},
      {"empty payload", cat({bytes({0, 0, 0, 1, 0, 0, 0, 1, 3}), text("a:1")})},
  };
  for (const auto& b : bad) EXPECT_FALSE(parseUdpMessage(b.in)) << b.name;
}

TEST(Hy2Wire, FragmentationRoundTrips) {
  const std::string addr = "127.0.0.1:4000";
  const size_t header = udpHeaderSize(addr.size());
  struct Case {
    size_t payload, maxDatagram, fragments;
  };
  // The 14-byte address makes the header 23 bytes, leaving 1177 for payload in a 1200-byte
  // datagram; one byte more forces a second fragment. At 1197 there is room for 1174, so 4000
  // bytes take four.
  const Case cases[] = {
      {1, 1200, 1},
      {1200 - header, 1200, 1},
      {1200 - header + 1, 1200, 2},
      {4000, 1197, 4},
      {255 * 10, header + 10, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.payload) + " in " + std::to_string(c.maxDatagram));
    Bytes payload(c.payload);
    // The pattern makes neighbouring fragments differ, so a swapped pair would show in the final
    // comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    auto frags = fragmentUdp(9, 777, addr, payload, c.maxDatagram);
    ASSERT_TRUE(frags) << frags.error().text;
    ASSERT_EQ(frags->size(), c.fragments);
    // Deliver in reverse order: reassembly must not depend on arrival order.
    Reassembler r;
    std::optional<Reassembler::Packet> done;
    for (auto it = frags->rbegin(); it != frags->rend(); ++it) {
      EXPECT_LE(it->size(), c.maxDatagram);
      auto m = parseUdpMessage(*it);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->session, 9u);
      // A packet that fits one datagram carries id 0; the id passed in is used only when it is
      // split.
      EXPECT_EQ(m->packetId, c.fragments == 1 ? 0 : 777);
      // Checked before each feed, so a packet completed before its last fragment fails here.
      EXPECT_FALSE(done);
      done = r.feed(*m);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(done->address, addr);
    EXPECT_EQ(done->payload, payload);
  }
  // The count travels in one byte, so 255 fragments is the most a packet can have.
  EXPECT_FALSE(fragmentUdp(1, 5, addr, Bytes(255 * 10 + 1), header + 10));  // 256 fragments
  EXPECT_FALSE(fragmentUdp(1, 5, addr, Bytes(10), header));                  // no room at all
  EXPECT_FALSE(fragmentUdp(1, 5, addr, Bytes(), 1200));                      // empty payload
}

TEST(Hy2Wire, ReassemblyKeepsOnePacketAtATime) {
  const Bytes a0 = text("AA"), a1 = text("BB"), b0 = text("cc"), b1 = text("dd");
  auto msg = [](uint16_t id, uint8_t frag, const Bytes& p) { return UdpMessage{1, id, frag, 2, "h:1", p}; };
  Reassembler r;
  EXPECT_FALSE(r.feed(msg(1, 0, a0)));
  EXPECT_FALSE(r.feed(msg(1, 0, a0)));  // a duplicate does not complete it
  EXPECT_FALSE(r.feed(msg(2, 1, b1)));  // another packet drops the partial one
  EXPECT_FALSE(r.feed(msg(1, 1, a1)));  // so packet 1 cannot finish any more
  auto done = r.feed(msg(2, 0, b0));
  EXPECT_FALSE(done) << "packet 2 lost its second half when packet 1 came back";
  // After those drops a fresh packet must still complete, with nothing left over from packets 1
  // and 2.
  EXPECT_FALSE(r.feed(msg(3, 0, a0)));
  done = r.feed(msg(3, 1, a1));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload, text("AABB"));
}

TEST(Hy2Wire, HostPort) {
  struct Case {
    const char* in;
    const char* host;
    uint16_t port;
  };
  // Brackets around an IPv6 host are removed, and port 0 is valid.
  const Case good[] = {{"127.0.0.1:53", "127.0.0.1", 53}, {"[::1]:443", "::1", 443}, {"a.test:0", "a.test", 0}};
  for (const auto& c : good) {
    auto d = parseHostPort(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->port, c.port);
  }
  // Host and port are both required, the port must be all digits and at most 65535, and a bracket
  // must be closed around a non-empty host.
  for (const char* bad : {"", "host", ":53", "h:", "h:65536", "h:5x", "[::1:53", "[]:1"})
    EXPECT_FALSE(parseHostPort(bad)) << bad;
}

}  // namespace
}  // namespace tavrel::core::hy2
