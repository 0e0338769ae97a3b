// Creating the TUN interface itself: what needs CAP_NET_ADMIN, apart from the device's
// reading and writing. The TUN helper calls it, and the core when it holds the right itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.h"

namespace tavrel::core::tun {

struct Interface {
  int fd = -1;  // non-blocking, close-on-exec
  std::string name;
  int index = 0;
  bool vnetHeader = false;  // every packet read and written begins with a virtio-net header
};

// The virtio-net header that comes before each packet with the offloads: its flags (the first
// byte) say whether the transport checksum is only the pseudo header's sum, for the reader
// of the device (or the kernel, on writing) to finish; the rest (segmentation) passes
// through unchanged.
constexpr std::size_t kVnetHeader = 10;
constexpr uint8_t kVnetNeedsChecksum = 1;

// Linux: /dev/net/tun as a layer-3 interface without packet information (macOS: utun, see
// interface_mac.cpp). `name` may hold a "%d" for the kernel to number; empty: "tavrel%d".
// With `offload`, the device carries whole TCP segments of up to 64 KiB each way with their
// checksums unfinished (a virtio-net header before each packet) instead of one packet per MTU.
Result<Interface> openInterface(const std::string& name, bool offload);

}  // namespace tavrel::core::tun
