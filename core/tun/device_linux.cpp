#include <unistd.h>

#include "core/tun/device.h"

namespace tavrel::core::tun {

Result<Device> Device::open(const asio::any_io_executor& ex, const std::string& name, bool offload) {
  auto i = openInterface(name, offload);
  if (!i) return std::unexpected(i.error());
  return adopt(ex, *i);
}

Device Device::adopt(const asio::any_io_executor& ex, const Interface& i) {
  Device d(asio::posix::stream_descriptor(ex, i.fd));
  d.name_ = i.name;
  d.index_ = i.index;
  d.vnetHeader_ = i.vnetHeader ? kVnetHeader : 0;
  return d;
}

ssize_t Device::readPacket(uint8_t* buf, std::size_t cap) { return ::read(fd_.native_handle(), buf, cap); }

bool Device::writePacket(std::span<const iovec> parts) {
  const ssize_t n = ::writev(fd_.native_handle(), parts.data(), static_cast<int>(parts.size()));
  return n >= 0;
}

void Device::close() {
  std::error_code ignored;
  fd_.close(ignored);
}

}  // namespace tavrel::core::tun
