/*
 * Ties a socket to the interface index of the current default route, taking the address family
 * from the socket itself.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/net/bound_if.h"
#include "core/tun/route_socket.h"

namespace tavrel::core {

std::error_code bindToDefaultInterface(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {errno, std::system_category()};
  const bool v6 = ss.ss_family == AF_INET6;
  auto rs = tun::RouteSocket::open();
  // An empty error_code would read as success to the caller, so a failure without a code gets a
  // generic one.
  if (!rs) return rs.error().code ? rs.error().code : std::make_error_code(std::errc::io_error);
  auto def = rs->defaultRoute(v6);
  // A dual-stack socket on a network without IPv6 still reaches IPv4 through the IPv4 one.
  if (!def && v6) def = rs->defaultRoute(false);
  if (!def) return def.error().code ? def.error().code : std::make_error_code(std::errc::network_unreachable);
  const int index = def->ifindex;
  // The option follows the socket's family, not the route's: an IPv6 socket takes IPV6_BOUND_IF
  // even with the IPv4 route's index.
  const int rc = v6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, &index, sizeof index)
                    : ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &index, sizeof index);
  if (rc != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace tavrel::core
