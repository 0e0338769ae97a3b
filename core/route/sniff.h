// Learning a connection's protocol, and its server name where the protocol carries one,
// from its first bytes: TLS ClientHello (SNI), HTTP/1 requests (Host), DNS queries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::core {

struct SniffResult {
  enum Status { Found, NeedMore, Unknown } status = Unknown;
  std::string protocol;  // "tls", "http", "dns"
  std::string domain;    // lower case; empty when the protocol carried none
};

// The first bytes a client sent on a stream. `port` is the destination port (DNS over TCP is
// only considered on port 53).
SniffResult sniffStream(std::string_view data, uint16_t port);

// One datagram.
SniffResult sniffPacket(std::string_view data);

}  // namespace tavrel::core
