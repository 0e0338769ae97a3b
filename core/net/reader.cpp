/*
 * Keeps unread bytes in buf_ from pos_ onwards; fill and fillUntil loop over fillMore until they
 * have enough. Reading or consuming may move or clear the buffer, so a view() taken earlier must
 * not be used afterwards.
 */
#include "core/net/reader.h"

#include <algorithm>

namespace tavrel::core {

asio::awaitable<bool> BufferedReader::fillMore(std::error_code& ec) {
  if (pos_ > 0 && pos_ == buf_.size()) buf_.clear(), pos_ = 0;
  // The limit counts unread bytes only, so consuming makes room again.
  if (size() >= limit_) {
    ec = asio::error::message_size;
    co_return false;
  }
  const std::size_t old = buf_.size();
  const std::size_t want = std::max<std::size_t>(limit_ - size(), 1);
  buf_.resize(old + std::min<std::size_t>(want, 4096));
  const std::size_t n = co_await stream_->read(asio::buffer(buf_.data() + old, buf_.size() - old), ec);
  // Bytes that arrive together with an error stay buffered, although the call returns false.
  buf_.resize(old + n);
  co_return !ec && n > 0;
}

asio::awaitable<bool> BufferedReader::fill(std::size_t n, std::error_code& ec) {
  ec.clear();
  while (size() < n) {
    const bool filled = co_await fillMore(ec);
    if (!filled) co_return false;
  }
  co_return true;
}

asio::awaitable<std::size_t> BufferedReader::fillUntil(std::string_view delim, std::error_code& ec) {
  ec.clear();
  std::size_t from = 0;
  for (;;) {
    const auto at = view().find(delim, from);
    if (at != std::string_view::npos) co_return at + delim.size();
    // A delimiter may straddle two reads: with 10 bytes held and a 4-byte delimiter, the next
    // search starts at 7.
    from = size() >= delim.size() ? size() - delim.size() + 1 : 0;
    const bool filled = co_await fillMore(ec);
    if (!filled) co_return 0;
  }
}

void BufferedReader::consume(std::size_t n) {
  pos_ += std::min(n, size());
  if (pos_ == buf_.size()) buf_.clear(), pos_ = 0;
}

std::string BufferedReader::take() {
  std::string rest = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return rest;
}

}  // namespace tavrel::core
