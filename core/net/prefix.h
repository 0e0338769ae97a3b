// IP prefixes (CIDR blocks) and address helpers shared by the option reader and the router.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavrel::core {

// An address as 128 bits; IPv4 is held in the IPv4-mapped form ::ffff:a.b.c.d.
using Addr128 = unsigned __int128;

struct Prefix {
  Addr128 addr = 0;  // with host bits cleared
  int bits = 0;      // prefix length counted over the 128-bit form
  bool v4 = false;
  std::string text;  // as written in the document

  Addr128 first() const { return addr; }
  Addr128 last() const;
};

// "10.0.0.0/8", "2001:db8::/32"; a bare address means a single host.
Result<Prefix> parsePrefix(std::string_view text);

// An IPv4 or IPv6 literal (no brackets) as 128 bits; nullopt for anything else.
std::optional<Addr128> parseAddr(std::string_view text);
bool isIpLiteral(std::string_view text);
bool isPrivateAddr(Addr128 a);

}  // namespace tavrel::core
