/*
 * Formats a destination, taking a colon in the host as the sign of IPv6: "::1" with port 53 gives
 * "[::1]:53".
 */
#include "core/stream.h"

namespace tavrel::core {

std::string Destination::str() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace tavrel::core
