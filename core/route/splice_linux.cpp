/*
 * Relays one direction between two sockets through a kernel pipe. open() creates the pipe, run()
 * alternates between filling it from one socket and draining it into the other, and the destructor
 * closes both ends. The count of bytes still in the pipe decides which half runs next, and the
 * coroutine waits on a socket only when that half cannot proceed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/route/splice.h"

namespace tavrel::core {

std::unique_ptr<SplicePipe> SplicePipe::open(std::size_t capacity) {
  int fds[2];
  // Close-on-exec keeps the descriptors out of programs started later, and non-blocking mode keeps
  // a splice from stalling the thread.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  // The kernel may round up or refuse (a user's pipe quota); the pipe works at any size.
  const int got = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(capacity));
  return std::unique_ptr<SplicePipe>(
      new SplicePipe(fds[0], fds[1], got > 0 ? static_cast<std::size_t>(got) : 64 * 1024));
}

SplicePipe::~SplicePipe() {
  ::close(readEnd_);
  ::close(writeEnd_);
}

asio::awaitable<SplicePipe::Ended> SplicePipe::run(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                                   const std::function<void(std::size_t)>& moved,
                                                   std::error_code& ec) {
  ec.clear();
  // splice(2) waits on a blocking socket whatever its flags say; ours must not.
  from.non_blocking(true, ec);
  if (!ec) to.non_blocking(true, ec);
  if (ec) co_return Ended::ReadFailed;
  std::size_t held = 0;  // in the pipe, not yet written
  for (;;) {
    // Refilling only an empty pipe means that end of stream is met with nothing left to deliver,
    // and that EAGAIN here points to the source socket, not to a full pipe.
    if (held == 0) {
      const ssize_t n = ::splice(from.native_handle(), nullptr, writeEnd_, nullptr, capacity_,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) {
        ec = asio::error::eof;
        co_return Ended::Eof;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          ec = {errno, std::system_category()};
          co_return Ended::ReadFailed;
        }
        co_await from.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Ended::ReadFailed;
        continue;
      }
      held = static_cast<std::size_t>(n);
    }
    const ssize_t n = ::splice(readEnd_, nullptr, to.native_handle(), nullptr, held,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      // A partial write keeps the rest for the next round: 65536 held and 20000 written leaves
      // 45536, which goes out before anything more is read.
      held -= static_cast<std::size_t>(n);
      moved(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      ec = {errno, std::system_category()};
      co_return Ended::WriteFailed;
    }
    co_await to.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Ended::WriteFailed;
  }
}

}  // namespace tavrel::core
