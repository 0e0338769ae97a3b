// One datagram over a SOCK_SEQPACKET Unix socket, with at most one descriptor beside it
// (SCM_RIGHTS): the TUN helper's transport on both of its sides.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace tavrel::core::tun::helper {

constexpr std::size_t kMessageMax = 512;

// Sends `bytes`, with `fd` attached when it is not -1. Blocks.
Status sendMessage(int sock, std::span<const uint8_t> bytes, int fd = -1);

struct Received {
  std::vector<uint8_t> bytes;
  int fd = -1;  // the attached descriptor, now ours (close-on-exec), or -1
  bool closed = false;  // the other side has gone
};
// Blocks for one datagram. A truncated one, or one with more than one descriptor, is an error
// (and whatever came with it is closed).
Result<Received> receiveMessage(int sock);

}  // namespace tavrel::core::tun::helper
