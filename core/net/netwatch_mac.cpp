// macOS: the routing socket, which carries interface, address and route changes.
#include <fcntl.h>
#include <net/route.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/net/netwatch.h"

namespace tavrel::core {

int NetworkWatch::openChangeSocket(std::error_code& ec) {
  const int fd = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (fd < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    ec = {errno, std::system_category()};
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool NetworkWatch::isChange(const uint8_t* bytes, size_t size) {
  // Each read returns one message; its header starts with the length, version and type.
  rt_msghdr h;
  if (size < sizeof h) return false;
  std::memcpy(&h, bytes, sizeof h);
  if (h.rtm_version != RTM_VERSION) return false;
  switch (h.rtm_type) {
    case RTM_ADD:
    case RTM_DELETE:
    case RTM_CHANGE:
      // Neighbour entries come and go with every new peer on the LAN; the path does not.
      return (h.rtm_flags & (RTF_LLINFO | RTF_WASCLONED)) == 0;
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_IFINFO:
      return true;
    default:
      return false;
  }
}

}  // namespace tavrel::core
