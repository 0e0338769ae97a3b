// macOS: keeps one of the core's own sockets off the TUN by binding it to the interface of
// the default route (IP_BOUND_IF / IPV6_BOUND_IF), where Linux marks it (socket_mark.h).
// The interface is looked up in the routing table for each socket, so a new socket follows
// the network when it changes; one already open stays on the interface it had.
#pragma once

#include <system_error>

namespace tavrel::core {

std::error_code bindToDefaultInterface(int fd);

}  // namespace tavrel::core
