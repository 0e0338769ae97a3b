// What the unprivileged program and the TUN helper say to each other, one request per
// datagram of a SOCK_SEQPACKET socket pair. The helper holds CAP_NET_ADMIN and answers only
// these requests, each checked on its side; nothing in them names a table, a priority or a
// mark: those are the helper's own constants. A descriptor travels with a request or a reply
// as SCM_RIGHTS.
//
//   request  = type:u8 body
//     OpenDevice     mtu:u32 address:u32 prefix:u8 offload:u8 name:bytes   (no descriptor)
//     InstallRoutes  strict:u8                                   (no descriptor)
//     MarkSocket     (empty)                                     (one socket descriptor)
//   reply    = 0 body | 1 text                                   (ok | refused, with why)
//     OpenDevice ok: ifindex:u32 name:bytes, with the device's descriptor
//
// Integers are big-endian. The checks of shape live here too, so both sides agree on them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace tavrel::core::tun::helper {

enum class Request : uint8_t { OpenDevice = 1, InstallRoutes = 2, MarkSocket = 3 };

struct OpenDevice {
  std::string name;  // "tavrel" with an optional number or "%d"; empty: "tavrel%d"
  uint32_t mtu = 0;
  uint32_t address = 0;  // host order
  uint8_t prefixLen = 0;
  bool offload = false;  // segmentation offloads, with a virtio-net header on each packet
};
struct InstallRoutes {
  bool strict = false;
};
struct MarkSocket {};

using Message = std::variant<OpenDevice, InstallRoutes, MarkSocket>;

std::vector<uint8_t> encode(const Message& m);
// Fails on an unknown type, a body of the wrong size or a field out of shape.
Result<Message> decode(std::span<const uint8_t> bytes);

// The shape the helper accepts, checked by decode():
Status checkName(const std::string& name);
Status checkMtu(uint32_t mtu);
// A host address in a private range (10/8, 172.16/12, 192.168/16, 100.64/10, 198.18/15),
// prefix 24 to 30: the interface's connected route can cover nothing public.
Status checkAddress(uint32_t address, uint8_t prefixLen);

struct Reply {
  bool ok = false;
  std::string text;   // refused: why
  uint32_t ifindex = 0;  // OpenDevice
  std::string name;      // OpenDevice
};
std::vector<uint8_t> encodeReply(const Reply& r, bool withDevice);
Result<Reply> decodeReply(std::span<const uint8_t> bytes, bool withDevice);

}  // namespace tavrel::core::tun::helper
