// What the device is on every system: an interface opened here or handed over, and its
// descriptor. Reading and writing packets is each system's (device_linux.cpp, device_mac.cpp).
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

void Device::close() {
  std::error_code ignored;
  fd_.close(ignored);
}

}  // namespace tavrel::core::tun
