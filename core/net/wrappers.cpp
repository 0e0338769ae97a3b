#include "core/net/wrappers.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tavrel::core {

asio::awaitable<std::size_t> PrefixStream::read(asio::mutable_buffer buf, std::error_code& ec) {
  if (pos_ < prefix_.size()) {
    ec.clear();
    const std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    if (pos_ == prefix_.size()) std::string().swap(prefix_), pos_ = 0;
    co_return n;
  }
  co_return co_await inner_->read(buf, ec);
}

std::unique_ptr<Stream> withPrefix(std::string prefix, std::unique_ptr<Stream> inner) {
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixStream>(std::move(prefix), std::move(inner));
}

namespace {

// One direction of a pipe. A timer that never expires on its own serves as the condition
// variable: cancel() wakes the waiter.
struct Channel {
  explicit Channel(const asio::any_io_executor& ex, std::size_t cap)
      : readable(ex, asio::steady_timer::time_point::max()),
        writable(ex, asio::steady_timer::time_point::max()),
        capacity(cap) {}
  asio::steady_timer readable;
  asio::steady_timer writable;
  std::vector<char> data;
  std::size_t head = 0;
  std::size_t capacity;
  bool eof = false;     // writer shut down
  bool broken = false;  // either end closed
};

struct Shared {
  Shared(const asio::any_io_executor& ex, std::size_t cap) : ab(ex, cap), ba(ex, cap) {}
  Channel ab;
  Channel ba;
};

asio::awaitable<void> waitOn(asio::steady_timer& t) {
  std::error_code ignored;
  t.expires_at(asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

class PipeEnd final : public Stream {
 public:
  PipeEnd(std::shared_ptr<Shared> shared, Channel& in, Channel& out)
      : shared_(std::move(shared)), in_(in), out_(out) {}
  ~PipeEnd() override { close(); }

  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, std::error_code& ec) override {
    ec.clear();
    for (;;) {
      if (in_.broken && in_.head == in_.data.size()) {
        ec = asio::error::connection_reset;
        co_return 0;
      }
      if (in_.head < in_.data.size()) {
        const std::size_t n = std::min(buf.size(), in_.data.size() - in_.head);
        std::memcpy(buf.data(), in_.data.data() + in_.head, n);
        in_.head += n;
        if (in_.head == in_.data.size()) in_.data.clear(), in_.head = 0;
        in_.writable.cancel();
        co_return n;
      }
      if (in_.eof) {
        ec = asio::error::eof;
        co_return 0;
      }
      co_await waitOn(in_.readable);
      // A read abandoned by its caller (a sniff that timed out) must return, not wait again.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        ec = asio::error::operation_aborted;
        co_return 0;
      }
    }
  }

  asio::awaitable<std::size_t> write(asio::const_buffer buf, std::error_code& ec) override {
    ec.clear();
    const char* p = static_cast<const char*>(buf.data());
    std::size_t left = buf.size();
    while (left > 0) {
      if (out_.broken || out_.eof) {
        ec = asio::error::broken_pipe;
        co_return buf.size() - left;
      }
      const std::size_t queued = out_.data.size() - out_.head;
      if (queued >= out_.capacity) {
        co_await waitOn(out_.writable);
        continue;
      }
      const std::size_t n = std::min(left, out_.capacity - queued);
      out_.data.insert(out_.data.end(), p, p + n);
      p += n;
      left -= n;
      out_.readable.cancel();
    }
    co_return buf.size();
  }

  void shutdownWrite() override {
    out_.eof = true;
    out_.readable.cancel();
  }

  void close() override {
    for (Channel* c : {&in_, &out_}) {
      c->broken = true;
      c->readable.cancel();
      c->writable.cancel();
    }
    in_.data.clear();
    in_.head = 0;
  }

 private:
  std::shared_ptr<Shared> shared_;
  Channel& in_;
  Channel& out_;
};

}  // namespace

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> makePipe(
    const asio::any_io_executor& ex, std::size_t capacity) {
  auto shared = std::make_shared<Shared>(ex, capacity);
  auto a = std::make_unique<PipeEnd>(shared, shared->ba, shared->ab);
  auto b = std::make_unique<PipeEnd>(shared, shared->ab, shared->ba);
  return {std::move(a), std::move(b)};
}

}  // namespace tavrel::core
