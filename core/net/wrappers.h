// Streams built on other streams: replaying bytes already read, and an in-memory pipe.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/stream.h"

namespace tavrel::core {

// Serves `prefix` before reading from `inner`: bytes a handshake or a sniffer read ahead.
class PrefixStream final : public Stream {
 public:
  PrefixStream(std::string prefix, std::unique_ptr<Stream> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, std::error_code& ec) override;
  asio::awaitable<std::size_t> write(asio::const_buffer buf, std::error_code& ec) override {
    return inner_->write(buf, ec);
  }
  void shutdownWrite() override { inner_->shutdownWrite(); }
  void close() override { inner_->close(); }
  // Once the replayed bytes are read, the stream is its inner one.
  asio::ip::tcp::socket* plainSocket() override { return prefix_.empty() ? inner_->plainSocket() : nullptr; }

 private:
  std::string prefix_;
  std::size_t pos_ = 0;
  std::unique_ptr<Stream> inner_;
};

// Wraps `inner` only when there is something to replay.
std::unique_ptr<Stream> withPrefix(std::string prefix, std::unique_ptr<Stream> inner);

// Two connected in-memory streams, for handing one side of a conversation to the router.
// Both ends must be used from the same executor (thread). An end closed after its
// shutdownWrite() has finished the conversation: the other end's reads (once drained) and
// writes then fail with pipeFinished() instead of a reset, so its relay can end without
// counting a failure.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> makePipe(std::size_t capacity = 64 * 1024);

std::error_code pipeFinished();

}  // namespace tavrel::core
