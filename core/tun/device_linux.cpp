/*
 * Moves one packet per system call between the caller's buffers and the TUN descriptor, any
 * virtio-net header left in place.
 */
#include <unistd.h>

#include "core/tun/device.h"

namespace tavrel::core::tun {

ssize_t Device::readPacket(uint8_t* buf, std::size_t cap) { return ::read(fd_.native_handle(), buf, cap); }

bool Device::writePacket(std::span<const iovec> parts) {
  const ssize_t n = ::writev(fd_.native_handle(), parts.data(), static_cast<int>(parts.size()));
  return n >= 0;
}

}  // namespace tavrel::core::tun
