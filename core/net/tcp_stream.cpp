/*
 * Wraps a TCP socket as a Stream and dials a list of addresses in order until one connects. Each
 * attempt has its own socket and deadline, and a mark, if asked for, goes on before connecting. If
 * none succeeds, the caller gets the error of the last attempt.
 */
#include "core/net/tcp_stream.h"

#include "core/net/deadline.h"
#include "core/net/errors.h"
#include "core/net/socket_mark.h"

namespace tavrel::core {

asio::awaitable<std::size_t> TcpStream::read(asio::mutable_buffer buf, std::error_code& ec) {
  ec.clear();
  co_return co_await socket_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
}

// Unlike read, which returns as soon as some bytes arrive, this completes only when the whole
// buffer is sent or an error occurs.
asio::awaitable<std::size_t> TcpStream::write(asio::const_buffer buf, std::error_code& ec) {
  ec.clear();
  co_return co_await asio::async_write(socket_, buf, asio::redirect_error(asio::use_awaitable, ec));
}

void TcpStream::shutdownWrite() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TcpStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<Result<std::unique_ptr<TcpStream>>> dialTcpAddrs(
    std::span<const asio::ip::address> addrs, uint16_t port,
    std::chrono::steady_clock::duration timeout, uint32_t socketMark) {
  auto ex = co_await asio::this_coro::executor;
  Error last{"no address to dial"};
  for (const auto& addr : addrs) {
    asio::ip::tcp::endpoint ep(addr, port);
    asio::ip::tcp::socket sock(ex);
    std::error_code ec;
    // Without a mark the socket stays unopened here; async_connect opens it itself.
    if (socketMark) {
      // The mark must be on before the first packet leaves.
      sock.open(ep.protocol(), ec);
      if (!ec) ec = markSocket(sock.native_handle(), socketMark);
      if (ec) {
        last = osError("dial tcp " + ep.address().to_string() + ":" + std::to_string(port) + ": mark", ec);
        continue;
      }
    }
    // Closing the socket makes the pending connect fail, so fired() is what tells a time-out from
    // other errors. The deadline is declared after sock and so destroyed before it, which keeps
    // the captured reference valid.
    Deadline deadline(ex, timeout, [&sock] {
      std::error_code ignored;
      sock.close(ignored);
    });
    co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    const bool timedOut = deadline.fired();
    deadline.cancel();
    if (!ec) {
      sock.set_option(asio::ip::tcp::no_delay(true), ec);
      co_return std::make_unique<TcpStream>(std::move(sock));
    }
    std::string where = "dial tcp " + ep.address().to_string() + ":" + std::to_string(port);
    last = timedOut ? Error{where + ": i/o timeout", asio::error::timed_out} : osError(where, ec);
  }
  co_return std::unexpected(last);
}

}  // namespace tavrel::core
