// The firewall mark on the core's own outgoing sockets. With the TUN's routes up, policy
// rules send marked packets around the interface, so the core's dials never loop back into
// it. Zero means no mark (nothing is set, no rights needed). macOS has no marks: there a
// non-zero mark binds the socket to the default route's interface (net/bound_if.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

namespace tavrel::core {

std::error_code markSocket(int fd, uint32_t mark);

// Where this process lacks the right to set a mark itself, someone who has it (the TUN
// helper) sets `mark` on the socket instead. One at a time per process; null removes it.
using SocketMarker = std::function<std::error_code(int fd, uint32_t mark)>;
void setSocketMarker(std::shared_ptr<const SocketMarker> marker);

}  // namespace tavrel::core
