/*
 * Creates a TUN interface by tying a new /dev/net/tun descriptor to a name, then looks up its
 * index and, with offload, sets the header size and segmentation offloads. A failure after the
 * open closes the descriptor, and the interface goes with it; on success the caller owns the
 * descriptor.
 */
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "core/net/errors.h"
#include "core/tun/interface.h"

namespace tavrel::core::tun {

Result<Interface> openInterface(const std::string& name, bool offload) {
  const std::string want = name.empty() ? "tavrel%d" : name;
  if (want.size() >= IFNAMSIZ) return fail("tun: interface name too long: " + want);
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(osError("open /dev/net/tun", {errno, std::system_category()}));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  // The zeroed ifr supplies the ending zero, which is why a name may have at most IFNAMSIZ - 1
  // characters.
  std::memcpy(ifr.ifr_name, want.data(), want.size());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // Saved before the close, which may change errno.
    const std::error_code ec{errno, std::system_category()};
    ::close(fd);
    return std::unexpected(osError("create tun interface " + want, ec));
  }
  // TUNSETIFF has written the final name back into ifr, so "tavrel%d" now reads, say, "tavrel0".
  Interface i{fd, ifr.ifr_name, static_cast<int>(if_nametoindex(ifr.ifr_name)), offload};
  if (i.index == 0) {
    const std::error_code ec{errno, std::system_category()};
    ::close(fd);
    return std::unexpected(osError("tun: interface index", ec));
  }
  if (offload) {
    // Without the segmentation offloads (a kernel that refuses them) the header stays, with
    // nothing to say: packets are as without it.
    int size = static_cast<int>(kVnetHeader);
    unsigned flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    if (ioctl(fd, TUNSETVNETHDRSZ, &size) != 0 || (ioctl(fd, TUNSETOFFLOAD, flags) != 0 &&
                                                    ioctl(fd, TUNSETOFFLOAD, 0u) != 0)) {
      const std::error_code ec{errno, std::system_category()};
      ::close(fd);
      return std::unexpected(osError("tun: offloads", ec));
    }
  }
  return i;
}

}  // namespace tavrel::core::tun
