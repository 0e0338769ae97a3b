/*
 * Runs two coroutines on one executor: readLoop empties the socket whenever it turns readable, and
 * settleThenReport waits out the quiet period before calling the handler. They share settleTimer_
 * and pending_, which is true while a report is waiting. Each holds a shared pointer to the watch,
 * so the watch keeps working even if the caller drops its own; close() is what ends both.
 */
#include "core/net/netwatch.h"

#include <sys/socket.h>

#include <cerrno>

namespace tavrel::core {

Result<std::shared_ptr<NetworkWatch>> NetworkWatch::start(asio::any_io_executor ex, Handler changed,
                                                          std::chrono::milliseconds settle) {
  std::error_code ec;
  const int fd = openChangeSocket(ec);
  if (fd < 0) return fail("cannot watch the network: " + ec.message());
  std::shared_ptr<NetworkWatch> watch(new NetworkWatch(ex, fd, std::move(changed), settle));
  asio::co_spawn(ex, readLoop(watch), asio::detached);
  return watch;
}

NetworkWatch::NetworkWatch(asio::any_io_executor ex, int fd, Handler changed, std::chrono::milliseconds settle)
    : socket_(ex, fd), settleTimer_(ex), changed_(std::move(changed)), settle_(settle), buffer_(64 * 1024) {}

NetworkWatch::~NetworkWatch() = default;

void NetworkWatch::close() {
  // Both coroutines test this flag when the close and the cancel below wake them.
  closed_ = true;
  std::error_code ec;
  socket_.close(ec);
  settleTimer_.cancel();
}

asio::awaitable<void> NetworkWatch::readLoop(std::shared_ptr<NetworkWatch> self) {
  while (!self->closed_) {
    std::error_code ec;
    co_await self->socket_.async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (self->closed_ || ec) break;
    bool change = false;
    for (;;) {
      // Reading until nothing is left relies on the socket being non-blocking; otherwise the last
      // recv would hold up the executor's thread.
      const ssize_t n = ::recv(self->socket_.native_handle(), self->buffer_.data(), self->buffer_.size(), 0);
      if (n > 0) {
        change = change || isChange(self->buffer_.data(), static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The kernel dropped messages we were too slow for: something changed.
      if (n < 0 && errno == ENOBUFS) {
        change = true;
        continue;
      }
      break;  // drained (EAGAIN), or the socket failed
    }
    // One settling coroutine at a time: further changes only push its timer back.
    if (change && !self->pending_) {
      self->pending_ = true;
      asio::co_spawn(self->socket_.get_executor(), settleThenReport(self), asio::detached);
    } else if (change) {
      self->settleTimer_.expires_after(self->settle_);  // restarts the quiet period
    }
  }
}

asio::awaitable<void> NetworkWatch::settleThenReport(std::shared_ptr<NetworkWatch> self) {
  // With a settle time of 300 ms, messages at 0, 100 and 250 ms give one report at about 550 ms.
  self->settleTimer_.expires_after(self->settle_);
  for (;;) {
    std::error_code ec;
    co_await self->settleTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (self->closed_) co_return;
    // A new message moved the expiry later (which cancels the wait): wait on.
    if (self->settleTimer_.expiry() <= std::chrono::steady_clock::now()) break;
  }
  self->pending_ = false;
  if (self->changed_) self->changed_();
}

}  // namespace tavrel::core
