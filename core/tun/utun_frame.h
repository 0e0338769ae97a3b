// macOS's utun puts four bytes before each packet read or written: the packet's address
// family in network byte order (macOS's AF_INET 2 or AF_INET6 30). Pure, so the framing is
// tested on any system; device_mac.cpp reads and writes with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/tun/route_msg.h"

namespace tavrel::core::tun {

constexpr std::size_t kUtunHeader = 4;

// The header for a packet that starts with `first` (its IP version nibble); false for a
// packet that is neither IPv4 nor IPv6.
inline bool utunHeaderFor(uint8_t first, uint8_t out[kUtunHeader]) {
  const uint8_t version = first >> 4;
  if (version != 4 && version != 6) return false;
  out[0] = out[1] = out[2] = 0;
  out[3] = version == 4 ? rtmsg::kAfInet : rtmsg::kAfInet6;
  return true;
}

// The length of the packet after `header` when the header names the family the packet's
// own version says, else 0 (the packet is dropped as a link drops a damaged frame).
inline std::size_t utunPacketLength(const uint8_t header[kUtunHeader], const uint8_t* packet, std::size_t n) {
  uint8_t want[kUtunHeader];
  if (n == 0 || !utunHeaderFor(packet[0], want)) return 0;
  for (std::size_t i = 0; i < kUtunHeader; ++i) {
    if (header[i] != want[i]) return 0;
  }
  return n;
}

}  // namespace tavrel::core::tun
