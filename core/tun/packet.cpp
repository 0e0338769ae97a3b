#include "core/tun/packet.h"

#include <algorithm>
#include <cstring>

namespace tavrel::core::tun {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

std::string ipv4Text(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
         std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

uint32_t sumWords(const uint8_t* p, std::size_t n, uint32_t sum) {
  // Wide accumulation; folded once at the end.
  uint64_t s = sum;
  while (n >= 2) {
    s += get16(p);
    p += 2;
    n -= 2;
  }
  if (n) s += uint32_t{p[0]} << 8;
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return static_cast<uint32_t>(s);
}

uint16_t foldSum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

static uint32_t pseudoSum(uint32_t src, uint32_t dst, uint8_t proto, std::size_t len) {
  uint64_t s = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + proto + len;
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return static_cast<uint32_t>(s);
}

uint16_t transportChecksum(uint32_t src, uint32_t dst, uint8_t proto, const uint8_t* seg,
                           std::size_t n) {
  return foldSum(sumWords(seg, n, pseudoSum(src, dst, proto, n)));
}

uint16_t udpChecksumParts(uint32_t src, uint32_t dst, const uint8_t* udpHeader,
                          std::span<const uint8_t> payload) {
  uint32_t s = pseudoSum(src, dst, kProtoUdp, kUdpHeader + payload.size());
  s = sumWords(udpHeader, kUdpHeader, s);
  s = sumWords(payload.data(), payload.size(), s);
  return foldSum(s);
}

void adjustChecksum16(uint8_t* check, uint16_t from, uint16_t to) {
  // HC' = ~(~HC + ~m + m')
  uint32_t s = static_cast<uint16_t>(~get16(check));
  s += static_cast<uint16_t>(~from);
  s += to;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  put16(check, static_cast<uint16_t>(~s));
}

void adjustChecksum32(uint8_t* check, uint32_t from, uint32_t to) {
  adjustChecksum16(check, static_cast<uint16_t>(from >> 16), static_cast<uint16_t>(to >> 16));
  adjustChecksum16(check, static_cast<uint16_t>(from), static_cast<uint16_t>(to));
}

bool parseIpv4(uint8_t* data, std::size_t len, Ipv4View& out) {
  if (len < kIpHeader || (data[0] >> 4) != 4) return false;
  const std::size_t hl = std::size_t{data[0] & 0x0fu} * 4;
  const std::size_t total = get16(data + 2);
  if (hl < kIpHeader || total < hl || total > len) return false;
  if (foldSum(sumWords(data, hl)) != 0) return false;
  const uint16_t frag = get16(data + 6);
  out.data = data;
  out.size = total;
  out.headerLen = hl;
  out.protocol = data[9];
  out.src = get32(data + 12);
  out.dst = get32(data + 16);
  out.fragment = (frag & 0x2000) || (frag & 0x1fff);
  return true;
}

void rewriteTcp(Ipv4View& ip, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport) {
  uint8_t* h = ip.data;
  uint8_t* tcp = ip.payload();
  uint8_t* tcpCheck = tcp + 16;
  adjustChecksum32(h + 10, ip.src, src);
  adjustChecksum32(h + 10, ip.dst, dst);
  if (ip.partialChecksum) {
    // The field holds the pseudo header's sum itself, not its complement.
    put16(tcpCheck, static_cast<uint16_t>(~get16(tcpCheck)));
    adjustChecksum32(tcpCheck, ip.src, src);
    adjustChecksum32(tcpCheck, ip.dst, dst);
    put16(tcpCheck, static_cast<uint16_t>(~get16(tcpCheck)));
  } else {
    adjustChecksum32(tcpCheck, ip.src, src);
    adjustChecksum32(tcpCheck, ip.dst, dst);
    adjustChecksum16(tcpCheck, get16(tcp), sport);
    adjustChecksum16(tcpCheck, get16(tcp + 2), dport);
  }
  put32(h + 12, src);
  put32(h + 16, dst);
  put16(tcp, sport);
  put16(tcp + 2, dport);
  ip.src = src;
  ip.dst = dst;
}

void writeIpv4Header(uint8_t* h, uint32_t src, uint32_t dst, uint8_t proto, std::size_t total,
                     uint16_t id, uint16_t fragField) {
  h[0] = 0x45;
  h[1] = 0;
  put16(h + 2, static_cast<uint16_t>(total));
  put16(h + 4, id);
  put16(h + 6, fragField);
  h[8] = 64;
  h[9] = proto;
  put16(h + 10, 0);
  put32(h + 12, src);
  put32(h + 16, dst);
  put16(h + 10, foldSum(sumWords(h, kIpHeader)));
}

bool makeEchoReply(Ipv4View& ip) {
  if (ip.fragment || ip.payloadSize() < 8) return false;
  uint8_t* icmp = ip.payload();
  if (icmp[0] != 8 || icmp[1] != 0) return false;
  icmp[0] = 0;
  adjustChecksum16(icmp + 2, 0x0800, 0x0000);
  const uint32_t src = ip.src, dst = ip.dst;
  adjustChecksum32(ip.data + 10, src, dst);
  adjustChecksum32(ip.data + 10, dst, src);
  put32(ip.data + 12, dst);
  put32(ip.data + 16, src);
  ip.src = dst;
  ip.dst = src;
  return true;
}

std::size_t makeProhibited(const Ipv4View& ip, uint32_t from, uint8_t* out, std::size_t cap) {
  // The offending header and the first 8 bytes of its payload, as ICMP requires.
  const std::size_t quoted = std::min(ip.size, ip.headerLen + 8);
  const std::size_t total = kIpHeader + 8 + quoted;
  if (cap < total) return 0;
  uint8_t* icmp = out + kIpHeader;
  icmp[0] = 3;   // destination unreachable
  icmp[1] = 13;  // communication administratively prohibited
  put16(icmp + 2, 0);
  put32(icmp + 4, 0);
  std::memcpy(icmp + 8, ip.data, quoted);
  put16(icmp + 2, foldSum(sumWords(icmp, 8 + quoted)));
  writeIpv4Header(out, from, ip.src, kProtoIcmp, total, 0, 0);
  return total;
}

std::size_t refuseIpv6(const uint8_t* pkt, std::size_t len, uint8_t* out, std::size_t cap) {
  constexpr std::size_t kHeader6 = 40;
  if (len < kHeader6 || (pkt[0] >> 4) != 6) return 0;
  const uint8_t* src = pkt + 8;
  const uint8_t* dst = pkt + 24;
  if (dst[0] == 0xff) return 0;
  if (pkt[6] == 58 && (len < kHeader6 + 1 || pkt[kHeader6] < 128 || pkt[kHeader6] >= 133)) return 0;
  // An error quotes as much of the offending packet as fits in the minimum IPv6 MTU.
  const std::size_t quoted = std::min({len, std::size_t{1280} - kHeader6 - 8, cap - kHeader6 - 8});
  const std::size_t icmpLen = 8 + quoted;
  if (cap < kHeader6 + 8) return 0;
  out[0] = 0x60, out[1] = 0, out[2] = 0, out[3] = 0;
  put16(out + 4, static_cast<uint16_t>(icmpLen));
  out[6] = 58;
  out[7] = 64;
  std::memcpy(out + 8, dst, 16);
  std::memcpy(out + 24, src, 16);
  uint8_t* icmp = out + kHeader6;
  icmp[0] = 1;  // destination unreachable
  icmp[1] = 1;  // administratively prohibited
  put16(icmp + 2, 0);
  put32(icmp + 4, 0);
  std::memcpy(icmp + 8, pkt, quoted);
  uint32_t sum = sumWords(out + 8, 32);  // both addresses
  sum = sumWords(icmp, icmpLen, sum + static_cast<uint32_t>(icmpLen) + 58);
  put16(icmp + 2, foldSum(sum));
  return kHeader6 + icmpLen;
}

}  // namespace tavrel::core::tun
