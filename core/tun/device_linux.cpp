#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "core/net/errors.h"
#include "core/tun/device.h"

namespace tavrel::core::tun {

Result<Device> Device::open(const asio::any_io_executor& ex, const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(osError("open /dev/net/tun", {errno, std::system_category()}));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  const std::string want = name.empty() ? "tavrel%d" : name;
  if (want.size() >= IFNAMSIZ) {
    ::close(fd);
    return fail("tun: interface name too long: " + want);
  }
  std::memcpy(ifr.ifr_name, want.data(), want.size());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const std::error_code ec{errno, std::system_category()};
    ::close(fd);
    return std::unexpected(osError("create tun interface " + want, ec));
  }
  Device d(asio::posix::stream_descriptor(ex, fd));
  d.name_ = ifr.ifr_name;
  d.index_ = static_cast<int>(if_nametoindex(ifr.ifr_name));
  if (d.index_ == 0) return std::unexpected(osError("tun: interface index", {errno, std::system_category()}));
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
