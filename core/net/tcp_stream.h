// A TCP socket as a Stream, and dialing with a time-out.
#pragma once

#include <chrono>
#include <memory>
#include <span>

#include "core/result.h"
#include "core/stream.h"

namespace tavrel::core {

class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, std::error_code& ec) override;
  asio::awaitable<std::size_t> write(asio::const_buffer buf, std::error_code& ec) override;
  void shutdownWrite() override;
  void close() override;

  asio::ip::tcp::socket& socket() { return socket_; }
  asio::ip::tcp::socket* plainSocket() override { return &socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// Tries each address in turn; every attempt is bounded by `timeout`.
asio::awaitable<Result<std::unique_ptr<TcpStream>>> dialTcpAddrs(
    std::span<const asio::ip::address> addrs, uint16_t port,
    std::chrono::steady_clock::duration timeout, uint32_t socketMark = 0);

}  // namespace tavrel::core
