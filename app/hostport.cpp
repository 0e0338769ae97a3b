/*
 * Splits an address at its last colon into host and port text, or returns an error that quotes the
 * address.
 */
#include "hostport.h"

namespace tavrel {

// Either part may come back empty, and the port is not checked to be a number: ":80" gives host ""
// and port "80".
Result<HostPort> splitHostPort(std::string_view addr) {
  const std::string text(addr);
  auto bad = [&](const char* why) { return fail("address " + text + ": " + why); };
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return bad("unexpected bracket in address");
  } else if (host.find(':') != std::string_view::npos) {
    // "::1" ends here, since the last colon leaves ":" as the host.
    return bad("too many colons in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos) return bad("unexpected bracket in address");
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace tavrel
