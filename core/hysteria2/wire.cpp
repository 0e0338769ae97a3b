/*
 * Turns Hysteria2 messages into bytes and back, with the varint helpers underneath both
 * directions. Lengths are checked against fixed limits before the bytes they announce are used.
 * The TCP response parser can be called again as its buffer grows, while a UDP message must be
 * complete in one datagram. On the sending side fragmentUdp cuts a payload into encoded messages;
 * on the receiving side Reassembler joins parsed ones and keeps state between calls.
 */
#include "core/hysteria2/wire.h"

#include <algorithm>

namespace tavrel::core::hy2 {

size_t varintSize(uint64_t v) {
  return v < (1ull << 6) ? 1 : v < (1ull << 14) ? 2 : v < (1ull << 30) ? 4 : 8;
}

// Big-endian, with the length code in the top two bits of the first byte, so `v` must be below
// 2^62. For 0x401 the size is 2 and the bytes are 0x44 0x01.
void putVarint(Bytes& out, uint64_t v) {
  const size_t n = varintSize(v);
  const uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    out.push_back(i == 0 ? static_cast<uint8_t>(b | prefix) : b);
  }
}

std::optional<Varint> readVarint(ByteView in) {
  if (in.empty()) return std::nullopt;
  // The top two bits give the size as a power of two: 0x44 has 01 there, so two bytes, and its low
  // six bits start the value.
  const size_t n = size_t{1} << (in[0] >> 6);
  if (in.size() < n) return std::nullopt;
  uint64_t v = in[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | in[i];
  return Varint{v, n};
}

Result<Bytes> encodeTcpRequest(std::string_view address, std::string_view padding) {
  if (address.empty() || address.size() > kMaxAddressLength) return fail("invalid destination address length");
  if (padding.size() > kMaxPaddingLength) return fail("padding too long");
  Bytes out;
  out.reserve(8 + address.size() + 4 + padding.size());
  putVarint(out, kTcpRequestType);
  putVarint(out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  putVarint(out, padding.size());
  out.insert(out.end(), padding.begin(), padding.end());
  return out;
}

// Starts from the first byte on each call, so the caller passes all it has gathered so far. The
// shortest full response is three zero bytes: success, no message, no padding, size 3.
Result<std::optional<TcpResponse>> parseTcpResponse(ByteView in) {
  if (in.empty()) return std::nullopt;
  TcpResponse r;
  if (in[0] > 1) return fail("malformed proxy response (status " + std::to_string(in[0]) + ")");
  r.ok = in[0] == 0;
  size_t pos = 1;
  auto msgLen = readVarint(in.subspan(pos));
  if (!msgLen) return std::nullopt;
  // Refused as soon as the length is known, so that a caller does not go on buffering for a
  // message that would be rejected anyway.
  if (msgLen->value > kMaxMessageLength) return fail("malformed proxy response (message too long)");
  pos += msgLen->size;
  if (in.size() - pos < msgLen->value) return std::nullopt;
  r.message.assign(reinterpret_cast<const char*>(in.data() + pos), msgLen->value);
  pos += msgLen->value;
  auto padLen = readVarint(in.subspan(pos));
  if (!padLen) return std::nullopt;
  if (padLen->value > kMaxPaddingLength) return fail("malformed proxy response (padding too long)");
  pos += padLen->size;
  if (in.size() - pos < padLen->value) return std::nullopt;
  r.size = pos + padLen->value;
  return r;
}

// Session, packet id, fragment id and fragment count, then the address with its length. A 14-byte
// address takes 8 + 1 + 14 = 23 bytes.
size_t udpHeaderSize(size_t addressLength) { return 4 + 2 + 1 + 1 + varintSize(addressLength) + addressLength; }

void encodeUdpMessage(const UdpMessage& m, Bytes& out) {
  out.clear();
  out.reserve(udpHeaderSize(m.address.size()) + m.payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(m.session >> shift));
  out.push_back(static_cast<uint8_t>(m.packetId >> 8));
  out.push_back(static_cast<uint8_t>(m.packetId));
  out.push_back(m.fragmentId);
  out.push_back(m.fragmentCount);
  putVarint(out, m.address.size());
  out.insert(out.end(), m.address.begin(), m.address.end());
  out.insert(out.end(), m.payload.begin(), m.payload.end());
}

Result<UdpMessage> parseUdpMessage(ByteView in) {
  if (in.size() < 8) return fail("short UDP message");
  UdpMessage m;
  m.session = (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
  m.packetId = static_cast<uint16_t>((in[4] << 8) | in[5]);
  m.fragmentId = in[6];
  m.fragmentCount = in[7];
  // Reassembler::feed indexes its parts by fragment id without a check of its own, and relies on
  // this one.
  if (m.fragmentCount == 0 || m.fragmentId >= m.fragmentCount) return fail("bad UDP fragment numbers");
  auto addrLen = readVarint(in.subspan(8));
  if (!addrLen) return fail("short UDP message");
  if (addrLen->value == 0 || addrLen->value > kMaxAddressLength) return fail("bad UDP address length");
  size_t pos = 8 + addrLen->size;
  if (in.size() - pos < addrLen->value) return fail("short UDP message");
  m.address.assign(reinterpret_cast<const char*>(in.data() + pos), addrLen->value);
  pos += addrLen->value;
  // Reassembler takes an empty part for one that has not arrived, so an empty payload must not get
  // through.
  if (pos == in.size()) return fail("empty UDP payload");
  m.payload = in.subspan(pos);
  return m;
}

Result<std::vector<Bytes>> fragmentUdp(uint32_t session, uint16_t packetId, std::string_view address,
                                       ByteView payload, size_t maxDatagram) {
  if (payload.empty()) return fail("empty UDP payload");
  if (address.empty() || address.size() > kMaxAddressLength) return fail("invalid destination address length");
  const size_t header = udpHeaderSize(address.size());
  if (maxDatagram <= header) return fail("the connection cannot carry UDP right now");
  UdpMessage m{session, 0, 0, 1, std::string(address), payload};
  std::vector<Bytes> out;
  if (header + payload.size() <= maxDatagram) {
    out.emplace_back();
    encodeUdpMessage(m, out.back());
    return out;
  }
  const size_t room = maxDatagram - header;
  // Rounded up, as each fragment repeats the full header. With a 23-byte header and 1200-byte
  // datagrams, `room` is 1177, and a 3000-byte payload makes three fragments of 1177, 1177 and 646
  // bytes.
  const size_t count = (payload.size() + room - 1) / room;
  if (count > kMaxFragments) return fail("UDP packet too large");
  if (packetId == 0) return fail("fragmented packets need a packet id");
  m.packetId = packetId;
  m.fragmentCount = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; ++i) {
    m.fragmentId = static_cast<uint8_t>(i);
    m.payload = payload.subspan(i * room, std::min(room, payload.size() - i * room));
    out.emplace_back();
    encodeUdpMessage(m, out.back());
  }
  return out;
}

// Fragments may arrive in any order within a packet. An unfragmented message is returned at once
// and leaves a partial packet as it was. The address kept is that of the first fragment to arrive.
std::optional<Reassembler::Packet> Reassembler::feed(const UdpMessage& m) {
  if (m.fragmentCount <= 1) return Packet{m.address, Bytes(m.payload.begin(), m.payload.end())};
  if (m.packetId != packetId_ || m.fragmentCount != count_ || count_ == 0) {
    packetId_ = m.packetId;
    count_ = m.fragmentCount;
    received_ = 0;
    parts_.assign(count_, {});
    address_ = m.address;
  }
  Bytes& part = parts_[m.fragmentId];
  if (!part.empty()) return std::nullopt;  // a duplicate
  part.assign(m.payload.begin(), m.payload.end());
  if (++received_ < count_) return std::nullopt;
  Packet p{std::move(address_), {}};
  for (auto& b : parts_) p.payload.insert(p.payload.end(), b.begin(), b.end());
  // Zero marks that no packet is in progress, so the next fragment starts afresh even if it
  // carries the same packet id.
  count_ = 0;
  parts_.clear();
  return p;
}

}  // namespace tavrel::core::hy2
