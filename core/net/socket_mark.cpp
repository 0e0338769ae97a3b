#include "core/net/socket_mark.h"

#include <sys/socket.h>

#include <cerrno>

namespace tavrel::core {

std::error_code markSocket(int fd, uint32_t mark) {
  if (mark == 0) return {};
#ifdef SO_MARK
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return {errno, std::system_category()};
  return {};
#else
  (void)fd;
  return std::make_error_code(std::errc::operation_not_supported);
#endif
}

}  // namespace tavrel::core
