// Buffered reading for handshakes and message framing: read ahead, look, consume. What is
// left over after a handshake is handed on (PrefixStream) so no byte is lost.
#pragma once

#include <string>
#include <string_view>

#include "core/stream.h"

namespace tavrel::core {

class BufferedReader {
 public:
  BufferedReader(Stream& stream, std::size_t limit) : stream_(&stream), limit_(limit) {}

  // Makes at least `n` bytes available. False on error or end of stream (ec says which).
  asio::awaitable<bool> fill(std::size_t n, std::error_code& ec);
  // Makes bytes available up to and including the first `delim`; returns the length up to
  // and including it, or 0 with ec set (message_size when `limit` is reached first).
  asio::awaitable<std::size_t> fillUntil(std::string_view delim, std::error_code& ec);
  // Reads once more from the stream, whatever arrives.
  asio::awaitable<bool> fillMore(std::error_code& ec);

  std::string_view view() const { return std::string_view(buf_).substr(pos_); }
  std::size_t size() const { return buf_.size() - pos_; }
  void consume(std::size_t n);
  std::string take();  // everything buffered, emptying the buffer
  void setStream(Stream& s) { stream_ = &s; }

 private:
  Stream* stream_;
  std::size_t limit_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace tavrel::core
