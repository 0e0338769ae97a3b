/*
 * Sets the firewall mark on a socket directly, or through a process-wide SocketMarker when the
 * kernel refuses this process with EPERM.
 */
#include "core/net/socket_mark.h"

#include <sys/socket.h>

#ifdef __APPLE__
#include "core/net/bound_if.h"
#endif

#include <cerrno>
#include <mutex>

namespace tavrel::core {
namespace {

std::mutex markerMu;
std::shared_ptr<const SocketMarker> marker;

// Hands out a copied shared_ptr, so the marker runs outside the lock and stays alive even if
// setSocketMarker replaces it meanwhile.
std::shared_ptr<const SocketMarker> currentMarker() {
  std::lock_guard lock(markerMu);
  return marker;
}

}  // namespace

void setSocketMarker(std::shared_ptr<const SocketMarker> m) {
  std::lock_guard lock(markerMu);
  marker = std::move(m);
}

std::error_code markSocket(int fd, uint32_t mark) {
  if (mark == 0) return {};
#ifdef SO_MARK
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0) return {};
  const std::error_code ec{errno, std::system_category()};
  // Other errors, such as a bad descriptor, go straight back to the caller.
  if (ec.value() == EPERM) {
    if (auto m = currentMarker()) return (*m)(fd, mark);
  }
  return ec;
#elif defined(__APPLE__)
  // No marks on macOS: the socket is bound to the default route's interface instead.
  return bindToDefaultInterface(fd);
#else
  (void)fd;
  return std::make_error_code(std::errc::operation_not_supported);
#endif
}

}  // namespace tavrel::core
