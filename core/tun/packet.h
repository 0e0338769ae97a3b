// IPv4 packets as the TUN device carries them: header parsing, checksums (whole and
// incremental), and the packets the inbound writes back (UDP answers, fragmented when they
// exceed the MTU; ICMP echo replies and refusals). Everything works in caller-owned buffers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavrel::core::tun {

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr std::size_t kIpHeader = 20;  // the header we write (no options)
constexpr std::size_t kUdpHeader = 8;

// Addresses and ports in host order.
struct Ipv4View {
  uint8_t* data = nullptr;
  std::size_t size = 0;      // of the whole packet as the header says
  std::size_t headerLen = 0;
  uint8_t protocol = 0;
  uint32_t src = 0, dst = 0;
  bool fragment = false;  // more fragments follow, or an offset: not a whole datagram
  // The transport checksum holds only the pseudo header's sum, for the device to finish
  // (offloads): rewriting keeps that sum right and leaves the ports to the finishing.
  bool partialChecksum = false;
  uint8_t* payload() const { return data + headerLen; }
  std::size_t payloadSize() const { return size - headerLen; }
};

// Checks version, lengths and header checksum. `len` is what the device delivered.
bool parseIpv4(uint8_t* data, std::size_t len, Ipv4View& out);

// Ones'-complement sum, not yet folded or inverted.
uint32_t sumWords(const uint8_t* p, std::size_t n, uint32_t sum = 0);
uint16_t foldSum(uint32_t sum);  // the final inverted 16-bit checksum
// The transport checksum (TCP, UDP) over the pseudo header and `seg`.
uint16_t transportChecksum(uint32_t src, uint32_t dst, uint8_t proto, const uint8_t* seg,
                           std::size_t n);
// Updates a stored checksum for a 32-bit or 16-bit field that changed (RFC 1624).
void adjustChecksum32(uint8_t* check, uint32_t from, uint32_t to);
void adjustChecksum16(uint8_t* check, uint16_t from, uint16_t to);

uint16_t get16(const uint8_t* p);
uint32_t get32(const uint8_t* p);
void put16(uint8_t* p, uint16_t v);
void put32(uint8_t* p, uint32_t v);
// "a.b.c.d" for an address in host order.
std::string ipv4Text(uint32_t a);

// Rewrites a TCP packet's addresses and ports in place, keeping both checksums right.
void rewriteTcp(Ipv4View& ip, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport);

// Writes the IPv4 header (20 bytes) of a packet of `total` bytes.
void writeIpv4Header(uint8_t* h, uint32_t src, uint32_t dst, uint8_t proto, std::size_t total,
                     uint16_t id, uint16_t fragField);

// A UDP datagram from src:sport to dst:dport, split into IPv4 fragments so that no packet
// exceeds `mtu`. Each packet is handed to `emit` as header bytes plus a slice of `payload`
// (no copy of the payload). Returns false when the datagram cannot be carried at all (over
// 65507 bytes).
struct PacketParts {
  std::span<const uint8_t> header;
  std::span<const uint8_t> body;
};
template <class Emit>
bool buildUdp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
              std::span<const uint8_t> payload, std::size_t mtu, uint16_t id, Emit&& emit);

// Turns an ICMP echo request in place into its reply. False when it is not an echo request.
bool makeEchoReply(Ipv4View& ip);
// Writes into `out` (at least 56 + 8 bytes) an ICMP "administratively prohibited" answer to
// the packet `ip`, from `from`; returns its length.
std::size_t makeProhibited(const Ipv4View& ip, uint32_t from, uint8_t* out, std::size_t cap);

// The interface carries no IPv6: an IPv6 packet from the application gets an ICMPv6
// "administratively prohibited" answer (from the address it was sent to) in `out`, so that
// its connection fails at once instead of waiting. Returns 0 when no answer is due (not
// IPv6, an ICMPv6 error or neighbour message, a multicast destination).
std::size_t refuseIpv6(const uint8_t* pkt, std::size_t len, uint8_t* out, std::size_t cap);

// ---- template

uint16_t udpChecksumParts(uint32_t src, uint32_t dst, const uint8_t* udpHeader,
                          std::span<const uint8_t> payload);

template <class Emit>
bool buildUdp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
              std::span<const uint8_t> payload, std::size_t mtu, uint16_t id, Emit&& emit) {
  const std::size_t udpLen = kUdpHeader + payload.size();
  if (udpLen + kIpHeader > 65535 || mtu < kIpHeader + kUdpHeader + 8) return false;
  uint8_t header[kIpHeader + kUdpHeader];
  uint8_t* udp = header + kIpHeader;
  put16(udp, sport);
  put16(udp + 2, dport);
  put16(udp + 4, static_cast<uint16_t>(udpLen));
  put16(udp + 6, 0);
  uint16_t c = udpChecksumParts(src, dst, udp, payload);
  put16(udp + 6, c == 0 ? 0xffff : c);
  if (kIpHeader + udpLen <= mtu) {
    writeIpv4Header(header, src, dst, kProtoUdp, kIpHeader + udpLen, id, 0x4000);  // DF
    emit(PacketParts{{header, sizeof header}, payload});
    return true;
  }
  // Fragments carry multiples of 8 bytes of the UDP datagram (header included) each.
  const std::size_t per = (mtu - kIpHeader) & ~std::size_t{7};
  std::size_t offset = 0;  // into the UDP datagram
  while (offset < udpLen) {
    const std::size_t n = std::min(per, udpLen - offset);
    const bool more = offset + n < udpLen;
    const uint16_t frag = static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8));
    if (offset == 0) {
      writeIpv4Header(header, src, dst, kProtoUdp, kIpHeader + n, id, frag);
      emit(PacketParts{{header, sizeof header}, payload.subspan(0, n - kUdpHeader)});
    } else {
      writeIpv4Header(header, src, dst, kProtoUdp, kIpHeader + n, id, frag);
      emit(PacketParts{{header, kIpHeader}, payload.subspan(offset - kUdpHeader, n)});
    }
    offset += n;
  }
  return true;
}

}  // namespace tavrel::core::tun
