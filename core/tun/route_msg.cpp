#include "core/tun/route_msg.h"

#include <cstring>
#include <string>

#ifdef __APPLE__
#include <net/if_dl.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#endif

namespace tavrel::core::tun::rtmsg {

#ifdef __APPLE__
// Our copies of the layouts against the system's own.
static_assert(kVersion == RTM_VERSION && kAdd == RTM_ADD && kDelete == RTM_DELETE && kGet == RTM_GET);
static_assert(kUp == RTF_UP && kGateway == RTF_GATEWAY && kHost == RTF_HOST && kStatic == RTF_STATIC &&
              kProto1 == RTF_PROTO1);
static_assert(kDst == RTA_DST && kGatewayAddr == RTA_GATEWAY && kNetmask == RTA_NETMASK && kGenmask == RTA_GENMASK &&
              kIfp == RTA_IFP && kIfa == RTA_IFA && kAuthor == RTA_AUTHOR && kBrd == RTA_BRD && kAddrSlots == RTAX_MAX);
static_assert(kAfInet == AF_INET && kAfInet6 == AF_INET6 && kAfLink == AF_LINK);
static_assert(kHeaderSize == sizeof(rt_msghdr) && kSockaddrIn == sizeof(sockaddr_in) &&
              kSockaddrIn6 == sizeof(sockaddr_in6) && kSockaddrDl == sizeof(sockaddr_dl));
static_assert(kOffMsglen == offsetof(rt_msghdr, rtm_msglen) && kOffVersion == offsetof(rt_msghdr, rtm_version) &&
              kOffType == offsetof(rt_msghdr, rtm_type) && kOffIndex == offsetof(rt_msghdr, rtm_index) &&
              kOffFlags == offsetof(rt_msghdr, rtm_flags) && kOffAddrs == offsetof(rt_msghdr, rtm_addrs) &&
              kOffPid == offsetof(rt_msghdr, rtm_pid) && kOffSeq == offsetof(rt_msghdr, rtm_seq) &&
              kOffErrno == offsetof(rt_msghdr, rtm_errno));
static_assert(offsetof(sockaddr_in, sin_addr) == 4 && offsetof(sockaddr_in6, sin6_addr) == 8 &&
              offsetof(sockaddr_dl, sdl_index) == 2);
#endif

namespace {

// The header's fields are in the host's byte order; both targets are little-endian x86-64,
// and memcpy keeps whatever order the host has.
template <class T>
void put(std::vector<uint8_t>& b, std::size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}
template <class T>
T get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Each address takes its length rounded up to four bytes; a zero length still takes four.
std::size_t rounded(std::size_t len) { return len == 0 ? 4 : (len + 3) & ~std::size_t{3}; }

std::size_t addrOffset(bool v6) { return v6 ? 8 : 4; }
std::size_t addrLen(bool v6) { return v6 ? 16 : 4; }

void appendIp(std::vector<uint8_t>& b, const Ip& ip) {
  const std::size_t len = ip.v6 ? kSockaddrIn6 : kSockaddrIn;
  const std::size_t at = b.size();
  b.resize(at + rounded(len));
  b[at] = static_cast<uint8_t>(len);
  b[at + 1] = ip.v6 ? kAfInet6 : kAfInet;
  std::memcpy(b.data() + at + addrOffset(ip.v6), ip.bytes.data(), addrLen(ip.v6));
}

void appendLink(std::vector<uint8_t>& b, uint16_t ifindex) {
  const std::size_t at = b.size();
  b.resize(at + rounded(kSockaddrDl));
  b[at] = static_cast<uint8_t>(kSockaddrDl);
  b[at + 1] = kAfLink;
  put(b, at + 2, ifindex);
}

Ip maskOf(bool v6, uint8_t prefixLen) {
  Ip m{v6, {}};
  for (std::size_t i = 0; i < addrLen(v6); ++i) {
    const int bits = std::min(8, std::max(0, prefixLen - static_cast<int>(i) * 8));
    m.bytes[i] = static_cast<uint8_t>(0xff00 >> bits);
  }
  return m;
}

// The leading ones of a netmask's bytes (the kernel sends them trimmed of trailing zeros).
uint8_t prefixOf(const uint8_t* p, std::size_t n) {
  uint8_t len = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if (!(p[i] >> bit & 1)) return len;
      ++len;
    }
  }
  return len;
}

// The address bytes a socket address of `len` holds, as far as they are there.
Ip ipFrom(const uint8_t* sa, std::size_t len, bool v6) {
  Ip ip{v6, {}};
  const std::size_t off = addrOffset(v6);
  if (len > off) std::memcpy(ip.bytes.data(), sa + off, std::min(len - off, addrLen(v6)));
  return ip;
}

Error bad(const std::string& what) { return Error{"routing message: " + what}; }

}  // namespace

Ip ipv4(uint32_t hostOrder) {
  Ip ip;
  for (int i = 0; i < 4; ++i) ip.bytes[i] = static_cast<uint8_t>(hostOrder >> (24 - 8 * i));
  return ip;
}

std::vector<uint8_t> buildRequest(const Request& r) {
  std::vector<uint8_t> b(kHeaderSize);
  const bool host = r.prefixLen == (r.dst.v6 ? 128 : 32);
  int flags = kUp | r.flags | (host ? kHost : 0);
  int addrs = kDst;
  appendIp(b, r.dst);
  if (r.gateway) {
    flags |= kGateway;
    addrs |= kGatewayAddr;
    appendIp(b, *r.gateway);
  } else if (r.ifindex) {
    addrs |= kGatewayAddr;
    appendLink(b, r.ifindex);
  }
  if (!host) {
    addrs |= kNetmask;
    appendIp(b, maskOf(r.dst.v6, r.prefixLen));
  }
  if (r.type == kGet) {
    addrs |= kIfp;
    appendLink(b, 0);
  }
  put(b, kOffMsglen, static_cast<uint16_t>(b.size()));
  b[kOffVersion] = kVersion;
  b[kOffType] = r.type;
  put(b, kOffFlags, flags);
  put(b, kOffAddrs, addrs);
  put(b, kOffPid, r.pid);
  put(b, kOffSeq, r.seq);
  return b;
}

Result<Reply> parseMessage(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) {
    return std::unexpected(bad(std::to_string(bytes.size()) + " bytes, shorter than its header"));
  }
  const uint8_t* p = bytes.data();
  const std::size_t msglen = get<uint16_t>(p + kOffMsglen);
  if (msglen < kHeaderSize || msglen > bytes.size()) {
    return std::unexpected(bad("length " + std::to_string(msglen) + " of " + std::to_string(bytes.size()) + " bytes"));
  }
  if (p[kOffVersion] != kVersion) return std::unexpected(bad("version " + std::to_string(p[kOffVersion])));
  Reply r;
  r.type = p[kOffType];
  r.ifindex = get<uint16_t>(p + kOffIndex);
  r.flags = get<int>(p + kOffFlags);
  r.pid = get<int>(p + kOffPid);
  r.seq = get<int>(p + kOffSeq);
  r.error = get<int>(p + kOffErrno);
  const int addrs = get<int>(p + kOffAddrs);
  if (addrs & ~0xff) return std::unexpected(bad("unknown addresses " + std::to_string(addrs)));

  std::size_t at = kHeaderSize;
  std::optional<std::pair<std::size_t, std::size_t>> mask;  // offset, length
  for (int slot = 0; slot < kAddrSlots; ++slot) {
    if (!(addrs & (1 << slot))) continue;
    if (at >= msglen) return std::unexpected(bad("address " + std::to_string(slot) + " past the end"));
    const uint8_t* sa = p + at;
    const std::size_t len = sa[0];
    if (len > msglen - at) return std::unexpected(bad("address " + std::to_string(slot) + " runs past the end"));
    const uint8_t family = len >= 2 ? sa[1] : 0;
    const bool ip = family == kAfInet || family == kAfInet6;
    switch (1 << slot) {
      case kDst:
        // A dump holds link-level entries too: those have no IP destination to report.
        if (ip) r.dst = ipFrom(sa, len, family == kAfInet6);
        break;
      case kGatewayAddr:
        if (ip) {
          r.gateway = ipFrom(sa, len, family == kAfInet6);
        } else if (family == kAfLink && len >= 4) {
          r.gatewayIfindex = get<uint16_t>(sa + 2);
        }
        break;
      case kNetmask:
        // A netmask's family may be left out: it is the destination's.
        mask.emplace(at, len);
        break;
      case kIfp:
        if (family == kAfLink && len >= 4 && r.ifindex == 0) r.ifindex = get<uint16_t>(sa + 2);
        break;
      default:
        break;
    }
    at += rounded(len);
  }
  if (r.dst) {
    const bool v6 = r.dst->v6;
    if (mask) {
      const auto [off, len] = *mask;
      const std::size_t from = addrOffset(v6);
      r.prefixLen = len > from ? prefixOf(p + off + from, std::min(len - from, addrLen(v6))) : 0;
    } else {
      r.prefixLen = static_cast<uint8_t>(v6 ? 128 : 32);  // no netmask: a host route
    }
  }
  return r;
}

Result<std::vector<Reply>> parseDump(std::span<const uint8_t> bytes) {
  std::vector<Reply> out;
  while (!bytes.empty()) {
    if (bytes.size() < 2) return std::unexpected(bad("a dump ends in a partial message"));
    const std::size_t len = get<uint16_t>(bytes.data());
    if (len == 0 || len > bytes.size()) return std::unexpected(bad("dump message of length " + std::to_string(len)));
    auto m = parseMessage(bytes.first(len));
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
    bytes = bytes.subspan(len);
  }
  return out;
}

}  // namespace tavrel::core::tun::rtmsg
