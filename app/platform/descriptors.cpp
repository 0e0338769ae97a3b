/*
 * Creates pipes and sockets marked close-on-exec. On macOS each descriptor is created first and
 * then passed through closeOnExecOrClose, so the caller gets either marked descriptors or -1.
 */
#include "platform/descriptors.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavrel {

bool setCloseOnExec(int fd) {
  // Reads the flags first so that F_SETFD keeps the others.
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

#if defined(__APPLE__)

namespace {

// Closes `fds` when the flag could not be set, keeping the first error.
int closeOnExecOrClose(int count, int* fds) {
  for (int i = 0; i < count; ++i) {
    if (!setCloseOnExec(fds[i])) {
      const int e = errno;
      // Closes the whole set, including those already marked, because the caller sees only -1 and
      // would not close them.
      for (int j = 0; j < count; ++j) ::close(fds[j]);
      // close() may overwrite errno, which the caller reads as the cause.
      errno = e;
      return -1;
    }
  }
  return 0;
}

}  // namespace

int openPipe(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  return closeOnExecOrClose(2, fds);
}

int openSocket(int domain, int type, int protocol) {
  int fd = ::socket(domain, type, protocol);
  if (fd < 0) return -1;
  return closeOnExecOrClose(1, &fd) == 0 ? fd : -1;
}

int openSocketPair(int domain, int type, int protocol, int fds[2]) {
  if (::socketpair(domain, type, protocol, fds) != 0) return -1;
  return closeOnExecOrClose(2, fds);
}

#else

int openPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

int openSocket(int domain, int type, int protocol) { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }

int openSocketPair(int domain, int type, int protocol, int fds[2]) {
  return ::socketpair(domain, type | SOCK_CLOEXEC, protocol, fds);
}

#endif

}  // namespace tavrel
