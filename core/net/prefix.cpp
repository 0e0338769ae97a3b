/*
 * Puts IPv4 and IPv6 into one 128-bit number space, so that masks and range checks need a single
 * code path. parseAddr makes the number, parsePrefix adds a mask length counted over all 128 bits,
 * and isPrivateAddr compares an address with a fixed list of such prefixes.
 */
#include "core/net/prefix.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace tavrel::core {
namespace {

constexpr Addr128 kMappedV4 = Addr128{0xffff} << 32;

Addr128 fromBytes(const uint8_t* b) {
  Addr128 a = 0;
  for (int i = 0; i < 16; ++i) a = (a << 8) | b[i];
  return a;
}

Addr128 maskOf(int bits) {
  // Not just a shortcut: shifting a 128-bit value by 128 would be undefined.
  if (bits <= 0) return 0;
  if (bits >= 128) return ~Addr128{0};
  return ~((Addr128{1} << (128 - bits)) - 1);
}

}  // namespace

Addr128 Prefix::last() const { return addr | ~maskOf(bits); }

std::optional<Addr128> parseAddr(std::string_view text) {
  // The bound keeps the copy and its terminator inside `buf`; inet_pton needs a terminated string,
  // which a string_view does not promise.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  uint8_t bytes[16];
  if (inet_pton(AF_INET, buf, bytes) == 1) {
    return kMappedV4 | (Addr128{bytes[0]} << 24) | (Addr128{bytes[1]} << 16) |
           (Addr128{bytes[2]} << 8) | Addr128{bytes[3]};
  }
  if (text.find(':') != std::string_view::npos && inet_pton(AF_INET6, buf, bytes) == 1) {
    return fromBytes(bytes);
  }
  return std::nullopt;
}

bool isIpLiteral(std::string_view text) { return parseAddr(text).has_value(); }

Result<Prefix> parsePrefix(std::string_view text) {
  const auto slash = text.find('/');
  const std::string_view addrText = text.substr(0, slash);
  const auto addr = parseAddr(addrText);
  if (!addr) return fail("invalid CIDR \"" + std::string(text) + "\": bad address");
  const bool v4 = addrText.find(':') == std::string_view::npos;
  const int maxBits = v4 ? 32 : 128;
  int bits = maxBits;
  if (slash != std::string_view::npos) {
    const std::string_view len = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    // from_chars accepts a minus sign and stops at the first non-digit, hence the checks for a
    // negative value and for leftover text such as "8x".
    if (len.empty() || ec != std::errc() || end != len.data() + len.size() || bits < 0 ||
        bits > maxBits) {
      return fail("invalid CIDR \"" + std::string(text) + "\": bad prefix length");
    }
  }
  Prefix p;
  p.v4 = v4;
  p.bits = v4 ? bits + 96 : bits;
  p.addr = *addr & maskOf(p.bits);
  p.text = std::string(text);
  return p;
}

// Wider than the name says: loopback, link-local, unspecified, broadcast and multicast addresses
// count as well.
bool isPrivateAddr(Addr128 a) {
  // Built once; a handful of comparisons per call.
  static const auto nets = [] {
    // The size must match the list below, and each entry must parse, since the result is
    // dereferenced unchecked.
    std::array<Prefix, 14> out{};
    const char* list[] = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                          "169.254.0.0/16", "100.64.0.0/10", "0.0.0.0/8",      "255.255.255.255/32",
                          "::1/128",        "::/128",        "fc00::/7",       "fe80::/10",
                          "224.0.0.0/4",    "ff00::/8"};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = *parsePrefix(list[i]);
    return out;
  }();
  for (const auto& n : nets) {
    if (a >= n.first() && a <= n.last()) return true;
  }
  return false;
}

}  // namespace tavrel::core
