// Time limits of an instance. The defaults serve the client; tests shorten them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tavrel::core {

struct Tuning {
  std::chrono::milliseconds handshakeTimeout{10'000};  // inbound handshake, whole
  // Connections of one listener still in their handshake; at the cap the oldest is closed,
  // once it has waited pendingGrace: a burst of new clients is let in, a slow one is not kept.
  std::size_t maxPendingHandshakes = 256;
  std::chrono::milliseconds pendingGrace{1'000};
  std::chrono::milliseconds dialTimeout{10'000};       // per address
  std::chrono::milliseconds tcpIdleTimeout{300'000};   // relay with no byte either way
  std::chrono::milliseconds udpIdleTimeout{60'000};
  std::chrono::milliseconds dnsTimeout{5'000};
  std::chrono::milliseconds closeGrace{3'000};  // close(): wait this long for sessions to end
  std::size_t relayBufferSize = 4 * 1024;       // per direction, at first
  std::size_t maxRelayBufferSize = 256 * 1024;  // per direction, under sustained load
  // PEM roots that the core's own TLS clients (tls and https DNS servers, urltest's https
  // test address) check against instead of the system's; tests point this at a CA of their own.
  std::string caFile;
};

}  // namespace tavrel::core
