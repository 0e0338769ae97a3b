// The firewall mark on the core's own outgoing sockets. With the TUN's routes up, policy
// rules send marked packets around the interface, so the core's dials never loop back into
// it. Zero means no mark (nothing is set, no rights needed).
#pragma once

#include <cstdint>
#include <system_error>

namespace tavrel::core {

std::error_code markSocket(int fd, uint32_t mark);

}  // namespace tavrel::core
