// How long a QUIC handshake with each of a list of servers takes: the latency a user sees
// next to each server's name. Every server is tried at once, each connection closed as soon
// as it is up; nothing is authenticated and no traffic is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::core::hy2 {

struct ProbeTarget {
  std::string server;  // host name or address
  uint16_t port = 0;
  std::string sni;     // empty: `server`
  bool insecure = false;
  std::string pin;     // SHA-256 of the certificate, hex; empty: none
};

// For each target in order: the handshake's duration, or nothing when it did not complete
// within `limit` (no answer, refused, or a certificate we do not accept). Blocks for at most
// about `limit`. With `aroundTun` (our TUN's routes are up; needs the rights the TUN has),
// the sockets carry the mark that keeps them off the tunnel, so that no server is measured
// through another.
std::vector<std::optional<std::chrono::milliseconds>> probeHandshakes(const std::vector<ProbeTarget>& targets,
                                                                       std::chrono::milliseconds limit,
                                                                       bool aroundTun = false);

}  // namespace tavrel::core::hy2
