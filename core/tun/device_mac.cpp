// macOS: the utun device. Each packet crosses it after four bytes that name its address
// family (utun_frame.h); there is never a virtio-net header.
#include <sys/uio.h>
#include <unistd.h>

#include "core/tun/device.h"
#include "core/tun/utun_frame.h"

namespace tavrel::core::tun {

ssize_t Device::readPacket(uint8_t* buf, std::size_t cap) {
  uint8_t family[kUtunHeader];
  const iovec v[2] = {{family, kUtunHeader}, {buf, cap}};
  const ssize_t n = ::readv(fd_.native_handle(), v, 2);
  if (n < static_cast<ssize_t>(kUtunHeader)) return n < 0 ? n : 0;
  // A frame whose family and packet disagree reads as an empty packet, which is dropped.
  return static_cast<ssize_t>(utunPacketLength(family, buf, static_cast<std::size_t>(n) - kUtunHeader));
}

bool Device::writePacket(std::span<const iovec> parts) {
  constexpr std::size_t kMaxParts = 8;
  if (parts.size() >= kMaxParts) return false;
  uint8_t first = 0;
  for (const auto& p : parts) {
    if (p.iov_len) {
      first = *static_cast<const uint8_t*>(p.iov_base);
      break;
    }
  }
  uint8_t family[kUtunHeader];
  if (!utunHeaderFor(first, family)) return false;
  iovec v[kMaxParts];
  v[0] = {family, kUtunHeader};
  for (std::size_t i = 0; i < parts.size(); ++i) v[i + 1] = parts[i];
  return ::writev(fd_.native_handle(), v, static_cast<int>(parts.size() + 1)) >= 0;
}

}  // namespace tavrel::core::tun
