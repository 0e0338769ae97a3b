// macOS: the utun interface's control unit, address and MTU (interface_mac.cpp, where
// openInterface creates the interface). The unit's reading is pure, to be tested anywhere.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

#include "core/result.h"

namespace tavrel::core::tun {

// The kernel-control unit for an interface name: "utunN" asks for that interface (unit
// N + 1); empty, or a pattern with "%d" (the Linux form), leaves the number to the system (0).
inline Result<uint32_t> utunUnit(const std::string& name) {
  if (name.empty() || name.find("%d") != std::string::npos) return 0u;
  uint32_t n = 0;
  const char* last = name.data() + name.size();
  if (name.size() > 4 && name.starts_with("utun") && name[4] >= '0' && name[4] <= '9') {
    const auto [end, ec] = std::from_chars(name.data() + 4, last, n);
    if (ec == std::errc() && end == last && n < 0xffff) return n + 1;
  }
  return fail("tun: on macOS the interface is utunN, or left to the system: not \"" + name + "\"");
}

// A point-to-point address: `local` on our side, `peer` at the other end, both in a prefix
// of `prefixLen` bits (host byte order).
Status setUtunAddress(const std::string& ifname, uint32_t local, uint32_t peer, uint8_t prefixLen);
Status setUtunMtu(const std::string& ifname, uint32_t mtu);

}  // namespace tavrel::core::tun
