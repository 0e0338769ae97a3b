// macOS: the utun interface's address and MTU, set with the ioctls of an AF_INET datagram
// socket (interface_mac.cpp; openInterface there creates the interface).
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace tavrel::core::tun {

// A point-to-point address: `local` on our side, `peer` at the other end, both in a prefix
// of `prefixLen` bits (host byte order).
Status setUtunAddress(const std::string& ifname, uint32_t local, uint32_t peer, uint8_t prefixLen);
Status setUtunMtu(const std::string& ifname, uint32_t mtu);

}  // namespace tavrel::core::tun
