// Hysteria2 wire formats: QUIC varints, the TCP request and response that open a proxy
// stream, and the UDP message carried in one datagram, with fragmentation and reassembly.
// Pure functions over bytes: no sockets, no clocks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tavrel::core::hy2 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint64_t kTcpRequestType = 0x401;
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;
inline constexpr size_t kMaxFragments = 255;

// QUIC variable-length integers, shortest form.
size_t varintSize(uint64_t v);
void putVarint(Bytes& out, uint64_t v);
struct Varint {
  uint64_t value;
  size_t size;
};
// std::nullopt when `in` ends inside the integer (every 8-byte form is a valid value).
std::optional<Varint> readVarint(ByteView in);

// The stream header: type 0x401, address, padding.
Result<Bytes> encodeTcpRequest(std::string_view address, std::string_view padding);

struct TcpResponse {
  bool ok = false;
  std::string message;
  size_t size = 0;  // bytes of the response; what follows is stream data
};
// std::nullopt while the response is incomplete.
Result<std::optional<TcpResponse>> parseTcpResponse(ByteView in);

struct UdpMessage {
  uint32_t session = 0;
  uint16_t packetId = 0;
  uint8_t fragmentId = 0;
  uint8_t fragmentCount = 1;
  std::string address;
  ByteView payload;  // points into the parsed buffer
};
size_t udpHeaderSize(size_t addressLength);
void encodeUdpMessage(const UdpMessage& msg, Bytes& out);
Result<UdpMessage> parseUdpMessage(ByteView in);

// Splits a payload into datagrams of at most `maxDatagram` bytes each. Uses packet id 0 when
// it fits into one, else `packetId` (1..65535).
Result<std::vector<Bytes>> fragmentUdp(uint32_t session, uint16_t packetId, std::string_view address,
                                       ByteView payload, size_t maxDatagram);

// Joins fragments of one packet at a time; a fragment of another packet drops a partial one.
class Reassembler {
 public:
  struct Packet {
    std::string address;
    Bytes payload;
  };
  // The whole packet once its last missing fragment arrived.
  std::optional<Packet> feed(const UdpMessage& msg);

 private:
  uint16_t packetId_ = 0;
  uint8_t count_ = 0, received_ = 0;
  std::vector<Bytes> parts_;
  std::string address_;
};

}  // namespace tavrel::core::hy2
