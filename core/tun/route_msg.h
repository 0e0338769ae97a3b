// The messages of macOS's routing socket (PF_ROUTE) as bytes: an rt_msghdr followed by the
// socket addresses its rtm_addrs names, each rounded up to four bytes. Built and read here
// without a socket, on any system, so the layouts are tested where the tests run; the socket
// itself is route_socket_mac.cpp. The constants are macOS's own; route_msg.cpp holds them
// against the system's headers when it is compiled for macOS.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"

namespace tavrel::core::tun::rtmsg {

constexpr uint8_t kVersion = 5;  // RTM_VERSION
constexpr uint8_t kAdd = 1, kDelete = 2, kGet = 4;
// rtm_flags
constexpr int kUp = 0x1, kGateway = 0x2, kHost = 0x4, kStatic = 0x800, kProto1 = 0x8000;
// rtm_addrs: which addresses follow, in this order
constexpr int kDst = 0x1, kGatewayAddr = 0x2, kNetmask = 0x4, kGenmask = 0x8, kIfp = 0x10, kIfa = 0x20,
              kAuthor = 0x40, kBrd = 0x80;
constexpr int kAddrSlots = 8;  // RTAX_MAX
// macOS's address families (AF_INET6 is 10 on Linux, 30 there)
constexpr uint8_t kAfInet = 2, kAfInet6 = 30, kAfLink = 18;
// sizeof: rt_msghdr (with its rt_metrics), sockaddr_in, sockaddr_in6, sockaddr_dl
constexpr std::size_t kHeaderSize = 92, kSockaddrIn = 16, kSockaddrIn6 = 28, kSockaddrDl = 20;
// Byte offsets in rt_msghdr.
constexpr std::size_t kOffMsglen = 0, kOffVersion = 2, kOffType = 3, kOffIndex = 4, kOffFlags = 8,
                      kOffAddrs = 12, kOffPid = 16, kOffSeq = 20, kOffErrno = 24;

// An IPv4 (first four bytes) or IPv6 address, in network order.
struct Ip {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Ip&) const = default;
};
Ip ipv4(uint32_t hostOrder);

struct Request {
  uint8_t type = kGet;
  Ip dst;
  // The full length (32 or 128) is a host route, sent without a netmask; any other length
  // sends one (0 with kGet: the default route itself, not the longest match for 0.0.0.0).
  uint8_t prefixLen = 0;
  std::optional<Ip> gateway;  // through this next hop
  uint16_t ifindex = 0;       // else, when set, straight into this interface
  int flags = 0;              // beside kUp, and kHost / kGateway, which the above imply
  int pid = 0;
  int seq = 0;
};

// The message to write for `r`. kGet also asks for the route's interface (RTA_IFP), without
// which macOS leaves rtm_index empty.
std::vector<uint8_t> buildRequest(const Request& r);

struct Reply {
  uint8_t type = 0;
  int flags = 0;
  int pid = 0;
  int seq = 0;
  int error = 0;          // rtm_errno
  uint16_t ifindex = 0;   // rtm_index, else the RTA_IFP address's
  std::optional<Ip> dst;   // none when the destination is not IPv4 or IPv6
  uint8_t prefixLen = 0;  // from the netmask; the full length for a host route
  std::optional<Ip> gateway;  // an IP next hop; an interface route has none
  uint16_t gatewayIfindex = 0;  // the link-level gateway of an interface route
};

// One message, which must start `bytes` and fit in it (a read's worth may hold more; the
// message's own length says where it ends). Anything short, of another version, or with an
// address running past its end is refused with what was wrong.
Result<Reply> parseMessage(std::span<const uint8_t> bytes);
// The messages of a table dump (sysctl NET_RT_DUMP / NET_RT_FLAGS), one after another.
Result<std::vector<Reply>> parseDump(std::span<const uint8_t> bytes);

}  // namespace tavrel::core::tun::rtmsg
