// The macOS routing socket's messages and utun's framing, as bytes. The expected messages
// are spelt out here from the system's layouts (rt_msghdr of 92 bytes, then sockaddr_in,
// sockaddr_in6 and sockaddr_dl each rounded up to four bytes), not from the builder, so a
// wrong offset, length or flag on either side shows. Replies are made as the kernel writes
// them, netmasks trimmed of their trailing zeros.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/tun/route_msg.h"
#include "core/tun/utun.h"
#include "core/tun/utun_frame.h"

namespace tavrel::test {
namespace {

using namespace tavrel::core::tun;
using Bytes = std::vector<uint8_t>;

// Checks the bytes of routing messages and utun framing against literals. The small helpers each
// make one socket address, and `message` joins them behind a header. Those bytes are the expected
// output of `buildRequest` in the first test and the input of `parseMessage` and `parseDump` in
// the later ones, where they are also damaged, cut or joined. The utun tests need no messages:
// they call the framing and naming functions directly with a packet's first bytes, a four-byte
// family or an interface name.
Bytes sin4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {16, 2, 0, 0, a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0}; }
Bytes sin6(std::initializer_list<uint8_t> addr) {
  Bytes s(28);
  // Byte 0 is the length and byte 1 the family. The address begins at offset 8, behind the port
  // and flow fields, and a short list leaves its tail zero: `sin6({0x80})` is 8000::.
  s[0] = 28;
  s[1] = 30;
  std::copy(addr.begin(), addr.end(), s.begin() + 8);
  return s;
}
// A link-level address that carries an interface index and nothing else, low byte first: index 300
// (0x012c) is stored as 44, 1. The cases with 300 need both bytes right, where index 7 would pass
// with the low byte alone.
Bytes sdl(uint16_t index) {
  Bytes s(20);
  s[0] = 20;
  s[1] = 18;
  s[2] = static_cast<uint8_t>(index);
  s[3] = static_cast<uint8_t>(index >> 8);
  return s;
}

// Overwrites `n` bytes at `at` with the low bytes of `v`, lowest first; 148 in two bytes becomes
// 148, 0. The bytes must already exist, since nothing here grows the buffer, and higher bits that
// do not fit are dropped.
void le(Bytes& b, std::size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// rt_msghdr (x86-64, little-endian): msglen, version, type, index at 4, flags at 8, addrs
// at 12, pid at 16, seq at 20, errno at 24; then the addresses.
Bytes message(uint8_t type, uint16_t index, uint32_t flags, uint32_t addrs, int pid, int seq,
              const std::vector<Bytes>& sockaddrs, int err = 0) {
  Bytes b(92);
  for (const auto& s : sockaddrs) {
    b.insert(b.end(), s.begin(), s.end());
    // Padding the whole buffer aligns each address, because the header's 92 bytes are themselves a
    // multiple of four. With a five-byte netmask after 92 + 16 + 20 bytes, the end moves from 133
    // to 136, filled with zeros.
    b.resize((b.size() + 3) & ~std::size_t{3});
  }
  // Written after the addresses are in, as the length covers the header, the addresses and their
  // padding.
  le(b, 0, static_cast<uint32_t>(b.size()), 2);
  b[2] = 5;
  b[3] = type;
  le(b, 4, index, 2);
  le(b, 8, flags, 4);
  le(b, 12, addrs, 4);
  le(b, 16, static_cast<uint32_t>(pid), 4);
  le(b, 20, static_cast<uint32_t>(seq), 4);
  le(b, 24, static_cast<uint32_t>(err), 4);
  return b;
}

// Fills the address from its first byte and leaves the rest zero, so `v6({})` is :: and
// `v6({0x80})` is 8000::.
rtmsg::Ip v6(std::initializer_list<uint8_t> head) {
  rtmsg::Ip ip{true, {}};
  std::copy(head.begin(), head.end(), ip.bytes.begin());
  return ip;
}

// Plain numbers rather than `rtmsg::kStatic` and its like, so a wrong constant there makes a case
// fail.
constexpr uint32_t UP = 0x1, GATEWAY = 0x2, HOST = 0x4, STATIC = 0x800, PROTO1 = 0x8000;
// One bit for each address present. The addresses follow the header in rising order of their bits,
// and `message` does not check this, so a case must list destination, gateway, netmask, IFP, IFA
// in that order.
constexpr uint32_t DST = 0x1, GW = 0x2, MASK = 0x4, IFP = 0x10, IFA = 0x20;

TEST(RouteMessage, RequestsAreTheSystemLayout) {
  const auto v4 = rtmsg::ipv4;
  struct Case {
    const char* name;
    rtmsg::Request req;
    Bytes want;
  };
  // The rows fix how a request maps to a message. A full-length prefix (32 or 128) sets HOST and
  // sends no netmask; a gateway sets GATEWAY; without one an added or deleted route carries the
  // interface as a link-level address in the gateway's place, while the header's index stays 0. A
  // lookup names no gateway and adds an empty IFP address for the interface. In the /20 row the
  // netmask's third byte keeps four bits, 0xf0.
  const Case cases[] = {
      {"0.0.0.0/1 into utun index 7",
       {rtmsg::kAdd, v4(0), 1, {}, 7, rtmsg::kStatic, 300, 1},
       message(1, 0, UP | STATIC, DST | GW | MASK, 300, 1, {sin4(0, 0, 0, 0), sdl(7), sin4(0x80, 0, 0, 0)})},
      {"128.0.0.0/1 into utun index 7",
       {rtmsg::kAdd, v4(0x80000000), 1, {}, 7, rtmsg::kStatic, 300, 2},
       message(1, 0, UP | STATIC, DST | GW | MASK, 300, 2, {sin4(128, 0, 0, 0), sdl(7), sin4(0x80, 0, 0, 0)})},
      {"host route to a server through the gateway",
       {rtmsg::kAdd, v4(0xcb007105), 32, v4(0xc0a80101), 0, rtmsg::kStatic | rtmsg::kProto1, 300, 3},
       message(1, 0, UP | HOST | GATEWAY | STATIC | PROTO1, DST | GW, 300, 3,
               {sin4(203, 0, 113, 5), sin4(192, 168, 1, 1)})},
      {"deleting that host route",
       {rtmsg::kDelete, v4(0xcb007105), 32, v4(0xc0a80101), 0, rtmsg::kStatic | rtmsg::kProto1, 300, 4},
       message(2, 0, UP | HOST | GATEWAY | STATIC | PROTO1, DST | GW, 300, 4,
               {sin4(203, 0, 113, 5), sin4(192, 168, 1, 1)})},
      {"::/1 into utun index 300",
       {rtmsg::kAdd, v6({}), 1, {}, 300, rtmsg::kStatic, 300, 5},
       message(1, 0, UP | STATIC, DST | GW | MASK, 300, 5, {sin6({}), sdl(300), sin6({0x80})})},
      {"deleting 8000::/1",
       {rtmsg::kDelete, v6({0x80}), 1, {}, 300, rtmsg::kStatic, 300, 6},
       message(2, 0, UP | STATIC, DST | GW | MASK, 300, 6, {sin6({0x80}), sdl(300), sin6({0x80})})},
      {"IPv6 host route through an IPv6 gateway",
       {rtmsg::kAdd, v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 128,
        v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0, 0, 300, 7},
       message(1, 0, UP | HOST | GATEWAY, DST | GW, 300, 7,
               {sin6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                sin6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})})},
      {"the IPv4 default route itself, with its interface",
       {rtmsg::kGet, v4(0), 0, {}, 0, 0, 300, 8},
       message(4, 0, UP, DST | MASK | IFP, 300, 8, {sin4(0, 0, 0, 0), sin4(0, 0, 0, 0), sdl(0)})},
      {"the IPv6 default route",
       {rtmsg::kGet, v6({}), 0, {}, 0, 0, 300, 9},
       message(4, 0, UP, DST | MASK | IFP, 300, 9, {sin6({}), sin6({}), sdl(0)})},
      {"a /20 with its netmask",
       {rtmsg::kAdd, v4(0x0a000000), 20, v4(0x0a000001), 0, 0, 300, 10},
       message(1, 0, UP | GATEWAY, DST | GW | MASK, 300, 10,
               {sin4(10, 0, 0, 0), sin4(10, 0, 0, 1), sin4(255, 255, 0xf0, 0)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtmsg::buildRequest(c.req), c.want);
    // And what is built reads back as the same route.
    auto back = rtmsg::parseMessage(c.want);
    // The parser is given the spelt-out bytes, not the builder's output, so a mistake made alike
    // in both cannot cancel out.
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->dst, c.req.dst);
    EXPECT_EQ(back->prefixLen, c.req.prefixLen);
    EXPECT_EQ(back->gateway, c.req.gateway);
    // The gateway's place holds either an IP address or a link-level one, so a route with a
    // gateway reads back with index 0. The lookups have neither, and their index is 0 as well.
    EXPECT_EQ(back->gatewayIfindex, c.req.gateway ? 0 : c.req.ifindex);
  }
}

TEST(RouteMessage, RepliesGiveTheGatewayAndInterface) {
  // The kernel trims netmasks: the default route's is an empty address of four bytes.
  const Bytes noMask{0, 0, 0, 0};
  // Bytes missing from a trimmed netmask count as zero: only 0x80 is left here, one set bit, hence
  // prefix length 1.
  const Bytes slash1{5, 2, 0, 0, 0x80};  // 128.0.0.0, five bytes long
  struct Case {
    const char* name;
    Bytes msg;
    rtmsg::Reply want;
  };
  // Expected replies list type, flags, pid, seq, error, interface index, destination, prefix
  // length, gateway and gateway index. The interface index comes from the header, or from IFP when
  // the header has 0, as in the row that yields 12. A link-level address in the gateway's place
  // fills only the gateway index: the /1 row has no IFP and keeps interface 0 beside gateway index
  // 7. No netmask on a host route means 32, and a destination that is not an IP address leaves
  // `dst` empty without failing the parse.
  const Case cases[] = {
      {"default route through a gateway on en0",
       message(4, 4, UP | GATEWAY | STATIC, DST | GW | MASK | IFP | IFA, 300, 8,
               {sin4(0, 0, 0, 0), sin4(192, 168, 1, 1), noMask, sdl(4), sin4(192, 168, 1, 20)}),
       {4, int(UP | GATEWAY | STATIC), 300, 8, 0, 4, rtmsg::ipv4(0), 0, rtmsg::ipv4(0xc0a80101), 0}},
      {"default route straight into an interface: no gateway",
       message(4, 9, UP | STATIC, DST | GW | MASK | IFP, 300, 9, {sin4(0, 0, 0, 0), sdl(9), noMask, sdl(9)}),
       {4, int(UP | STATIC), 300, 9, 0, 9, rtmsg::ipv4(0), 0, std::nullopt, 9}},
      {"the interface from RTA_IFP when rtm_index is empty",
       message(4, 0, UP | GATEWAY, DST | GW | MASK | IFP, 300, 10,
               {sin4(0, 0, 0, 0), sin4(10, 0, 0, 1), noMask, sdl(12)}),
       {4, int(UP | GATEWAY), 300, 10, 0, 12, rtmsg::ipv4(0), 0, rtmsg::ipv4(0x0a000001), 0}},
      {"IPv6 default route through a link-local gateway",
       message(4, 5, UP | GATEWAY, DST | GW | MASK | IFP, 300, 11,
               {sin6({}), sin6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), noMask, sdl(5)}),
       {4, int(UP | GATEWAY), 300, 11, 0, 5, v6({}), 0,
        v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0}},
      {"a /1 with a trimmed netmask",
       message(1, 0, UP | STATIC, DST | GW | MASK, 300, 12, {sin4(128, 0, 0, 0), sdl(7), slash1}),
       {1, int(UP | STATIC), 300, 12, 0, 0, rtmsg::ipv4(0x80000000), 1, std::nullopt, 7}},
      {"a host route (no netmask) from a dump, with the kernel's error",
       message(4, 4, UP | HOST | GATEWAY | STATIC | PROTO1, DST | GW, 0, 0,
               {sin4(203, 0, 113, 5), sin4(192, 168, 1, 1)}, 3),
       {4, int(UP | HOST | GATEWAY | STATIC | PROTO1), 0, 0, 3, 4, rtmsg::ipv4(0xcb007105), 32,
        rtmsg::ipv4(0xc0a80101), 0}},
      {"a link-level entry from a dump: no IP destination",
       message(4, 4, UP | STATIC, DST | GW, 0, 0, {sdl(4), sdl(4)}),
       {4, int(UP | STATIC), 0, 0, 0, 4, std::nullopt, 0, std::nullopt, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rtmsg::parseMessage(c.msg);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->type, c.want.type);
    EXPECT_EQ(r->flags, c.want.flags);
    EXPECT_EQ(r->pid, c.want.pid);
    EXPECT_EQ(r->seq, c.want.seq);
    EXPECT_EQ(r->error, c.want.error);
    EXPECT_EQ(r->ifindex, c.want.ifindex);
    EXPECT_EQ(r->dst, c.want.dst);
    EXPECT_EQ(r->prefixLen, c.want.prefixLen);
    EXPECT_EQ(r->gateway, c.want.gateway);
    EXPECT_EQ(r->gatewayIfindex, c.want.gatewayIfindex);
  }
}

TEST(RouteMessage, DamagedRepliesAreRefusedWithoutReadingPastThem) {
  // 148 bytes: the header's 92, two IPv4 addresses of 16, an empty netmask of 4 and a link-level
  // address of 20. The offsets and lengths below rely on this layout.
  const Bytes good = message(4, 4, UP | GATEWAY, DST | GW | MASK | IFP, 300, 8,
                             {sin4(0, 0, 0, 0), sin4(192, 168, 1, 1), Bytes{0, 0, 0, 0}, sdl(4)});
  struct Case {
    const char* name;
    Bytes msg;
    const char* says;
  };
  auto with = [&](std::size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // Changes only what the message claims; the bytes stay. A claim of 92 + 16 + 8 ends in the
  // middle of the second address, and a claim of 92 leaves no room for the first.
  auto lengthSays = [&](uint16_t len) {
    Bytes b = good;
    le(b, 0, len, 2);
    return b;
  };
  // Offset 2 is the version. Offset 13 is the second byte of the address mask, so a 1 there sets
  // bit 0x100, which names no address the parser knows.
  const Case cases[] = {
      {"nothing", {}, "shorter than its header"},
      {"one byte short of a header", Bytes(91, 0), "shorter than its header"},
      {"length beyond the bytes", lengthSays(static_cast<uint16_t>(good.size() + 4)), "length"},
      {"length inside the header", lengthSays(40), "length"},
      {"another version", with(2, 4), "version 4"},
      {"unknown address bits", with(13, 1), "unknown addresses"},
      {"an address that runs past the end", lengthSays(92 + 16 + 8), "runs past the end"},
      {"addresses named but absent", lengthSays(92), "past the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rtmsg::parseMessage(c.msg);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(c.says), std::string::npos) << r.error().text;
    // `rfind` from position 0 can match only at the start, so this demands the prefix and not just
    // its presence.
    EXPECT_EQ(r.error().text.rfind("routing message: ", 0), 0u) << r.error().text;
  }
  // Every cut of a good reply, its length field saying the cut: refused or read within it.
  // Each cut is a buffer of its own size, so a read past it is a sanitizer's report.
  for (std::size_t n = 92; n < good.size(); ++n) {
    // The cuts run from 92 to 147 bytes. Even the longest lacks the last byte of an address that
    // the mask names, so each one has to be refused.
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    // Without the new length the cut would be refused for claiming more bytes than it has, and the
    // walk over the addresses would go untested.
    le(cut, 0, static_cast<uint32_t>(n), 2);
    auto r = rtmsg::parseMessage(cut);
    EXPECT_FALSE(r) << "cut at " << n;
  }
}

TEST(RouteMessage, DumpsAreReadMessageByMessage) {
  const Bytes a = message(4, 4, UP | HOST | GATEWAY | STATIC | PROTO1, DST | GW, 0, 0,
                          {sin4(203, 0, 113, 5), sin4(192, 168, 1, 1)});
  const Bytes b = message(4, 4, UP | HOST | GATEWAY | STATIC | PROTO1, DST | GW, 0, 0,
                          {sin4(198, 51, 100, 7), sin4(192, 168, 1, 1)});
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  auto r = rtmsg::parseDump(both);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].dst, rtmsg::ipv4(0xcb007105));
  EXPECT_EQ((*r)[1].dst, rtmsg::ipv4(0xc6336407));
  // No bytes at all is a dump without routes, not an error.
  auto empty = rtmsg::parseDump({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Bytes trailing = both;
  trailing.push_back(0);
  EXPECT_FALSE(rtmsg::parseDump(trailing)) << "a partial message after the last";
  Bytes zero = a;
  zero.insert(zero.end(), {0, 0, 0, 0});
  EXPECT_FALSE(rtmsg::parseDump(zero)) << "a message of length 0 (would never advance)";
  // The message claims 125 bytes where 124 exist.
  Bytes over = a;
  le(over, 0, static_cast<uint32_t>(a.size() + 1), 2);
  EXPECT_FALSE(rtmsg::parseDump(over));
}

TEST(UtunFrame, TheFamilyBeforeEachPacket) {
  struct Case {
    uint8_t first;
    bool ok;
    Bytes header;
  };
  // The upper four bits of the first byte are the IP version and alone decide: 0x45 and 0x4f
  // differ only in header length, while 0 and 5 are refused.
  const Case cases[] = {
      {0x45, true, {0, 0, 0, 2}},   // IPv4: AF_INET
      {0x4f, true, {0, 0, 0, 2}},   // IPv4 with options
      {0x60, true, {0, 0, 0, 30}},  // IPv6: macOS's AF_INET6, not Linux's 10
      {0x00, false, {}},
      {0x55, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    // Starts with nines so that a header byte left unwritten shows in the comparison.
    uint8_t h[kUtunHeader] = {9, 9, 9, 9};
    ASSERT_EQ(utunHeaderFor(c.first, h), c.ok);
    if (c.ok) {
      EXPECT_EQ(Bytes(h, h + kUtunHeader), c.header);
    }
  }

  const uint8_t v4[] = {0x45, 0, 0, 20};
  const uint8_t v6[] = {0x60, 0, 0, 0};
  const uint8_t inet[] = {0, 0, 0, 2}, inet6[] = {0, 0, 0, 30}, linuxInet6[] = {0, 0, 0, 10},
                swapped[] = {2, 0, 0, 0};
  // The result is the packet's length, with 0 as the refusal. The family in front must be known
  // and must agree with the version in the packet's first byte.
  EXPECT_EQ(utunPacketLength(inet, v4, sizeof v4), sizeof v4);
  EXPECT_EQ(utunPacketLength(inet6, v6, sizeof v6), sizeof v6);
  EXPECT_EQ(utunPacketLength(inet, v6, sizeof v6), 0u) << "the header and the packet disagree";
  EXPECT_EQ(utunPacketLength(linuxInet6, v6, sizeof v6), 0u);
  EXPECT_EQ(utunPacketLength(swapped, v4, sizeof v4), 0u) << "the family is in network byte order";
  EXPECT_EQ(utunPacketLength(inet, v4, 0), 0u) << "a header alone";
}

TEST(UtunFrame, InterfaceNamesGiveTheControlUnit) {
  struct Case {
    const char* name;
    bool ok;
    uint32_t unit;
  };
  // The unit is the interface's number plus one, as unit 0 leaves the choice to the system; an
  // empty name and the `%d` patterns ask for that. So utun12 is unit 13, and utun65534 gives
  // 65535, the largest accepted. Signs, trailing characters, a missing number and other prefixes
  // are refused.
  const Case cases[] = {
      {"", true, 0},          {"tavrel%d", true, 0},  {"utun%d", true, 0},    {"utun0", true, 1},
      {"utun12", true, 13},   {"utun65534", true, 65535},
      {"utun65535", false, 0}, {"utun", false, 0},    {"utun-1", false, 0},   {"utun+1", false, 0},
      {"utun1x", false, 0},   {"tun0", false, 0},     {"en0", false, 0},      {"utun99999999999", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = utunUnit(c.name);
    ASSERT_EQ(u.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*u, c.unit);
    } else {
      EXPECT_NE(u.error().text.find(c.name), std::string::npos) << u.error().text;
    }
  }
}

}  // namespace
}  // namespace tavrel::test
