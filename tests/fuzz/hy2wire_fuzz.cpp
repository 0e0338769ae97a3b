// Any bytes as what a Hysteria2 server sends: the TCP stream's response and UDP messages,
// fed to the reassembler. A message that reads writes back out to the same bytes' meaning.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/hysteria2/wire.h"

namespace {

using namespace tavrel::core::hy2;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  // Longer forms than needed are valid on the wire; never shorter than the value needs.
  if (auto v = readVarint(in)) require(v->size <= size && v->size >= varintSize(v->value));
  if (auto r = parseTcpResponse(in); r && *r) require((*r)->size <= size);

  // The input as a run of datagrams, each behind a one-byte length.
  Reassembler joiner;
  for (std::size_t at = 0; at < size;) {
    const std::size_t len = std::min<std::size_t>(data[at], size - at - 1);
    const ByteView one(data + at + 1, len);
    at += 1 + len;
    auto msg = parseUdpMessage(one);
    if (!msg) continue;
    require(msg->fragmentId < msg->fragmentCount);
    Bytes again;
    encodeUdpMessage(*msg, again);
    auto back = parseUdpMessage(again);
    require(back.has_value());
    require(back->session == msg->session && back->packetId == msg->packetId);
    require(back->address == msg->address);
    require(back->payload.size() == msg->payload.size());
    // A joined packet is no larger than its fragments could carry.
    if (auto packet = joiner.feed(*msg)) require(packet->payload.size() <= kMaxFragments * size);
  }
  return 0;
}
