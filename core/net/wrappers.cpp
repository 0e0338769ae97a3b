/*
 * Implements a stream that replays saved bytes before its inner one, and a pair of streams joined
 * in memory. Each direction of the pipe is a bounded Channel that one end fills and the other
 * drains. Its two signals wake a reader when data or an end arrives, and a writer when room
 * appears. Waiters loop and test the channel's state again after waking.
 */
#include "core/net/wrappers.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/net/signal.h"

namespace tavrel::core {

asio::awaitable<std::size_t> PrefixStream::read(asio::mutable_buffer buf, std::error_code& ec) {
  if (pos_ < prefix_.size()) {
    ec.clear();
    // Prefix and inner bytes are not mixed in one read. With 5 saved bytes and a 3-byte buffer,
    // reads give 3, then 2, and only then go to inner_.
    const std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    // Emptying the string frees its memory and is also what makes plainSocket() expose the inner
    // socket.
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

// One direction of a pipe.
struct Channel {
  explicit Channel(std::size_t cap) : capacity(cap) {}
  Signal readable;
  Signal writable;
  std::vector<char> data;
  // Bytes before head are already read. They are dropped only when the reader catches up, so
  // capacity limits data.size() - head, not the vector's size.
  std::size_t head = 0;
  std::size_t capacity;
  bool eof = false;       // writer shut down
  bool broken = false;    // either end closed
  bool finished = false;  // ... by an end that had shut down its writing first
};

class PipeErrors final : public std::error_category {
 public:
  const char* name() const noexcept override { return "pipe"; }
  std::string message(int) const override { return "finished by the other end"; }
};

// Both ends hold this through a shared_ptr, which keeps their Channel references valid after one
// end is gone.
struct Shared {
  explicit Shared(std::size_t cap) : ab(cap), ba(cap) {}
  Channel ab;
  Channel ba;
};

class PipeEnd final : public Stream {
 public:
  PipeEnd(std::shared_ptr<Shared> shared, Channel& in, Channel& out)
      : shared_(std::move(shared)), in_(in), out_(out) {}
  // Dropping an end closes it, so the peer is woken rather than left waiting.
  ~PipeEnd() override { close(); }

  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, std::error_code& ec) override {
    ec.clear();
    for (;;) {
      // A broken channel still delivers its queued bytes first. This test precedes the one for
      // eof, so a peer that shut down and then closed gives pipeFinished(), while one that only
      // shut down gives eof.
      if (in_.broken && in_.head == in_.data.size()) {
        ec = in_.finished ? pipeFinished() : std::error_code(asio::error::connection_reset);
        co_return 0;
      }
      if (in_.head < in_.data.size()) {
        const std::size_t n = std::min(buf.size(), in_.data.size() - in_.head);
        std::memcpy(buf.data(), in_.data.data() + in_.head, n);
        in_.head += n;
        if (in_.head == in_.data.size()) in_.data.clear(), in_.head = 0;
        in_.writable.notify();
        co_return n;
      }
      if (in_.eof) {
        ec = asio::error::eof;
        co_return 0;
      }
      co_await in_.readable.wait();
      // A read abandoned by its caller (a sniff that timed out) must return, not wait again.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        ec = asio::error::operation_aborted;
        co_return 0;
      }
    }
  }

  // Waits while the channel is full. On failure it returns how many bytes were queued before,
  // which the peer may still read.
  asio::awaitable<std::size_t> write(asio::const_buffer buf, std::error_code& ec) override {
    ec.clear();
    const char* p = static_cast<const char*>(buf.data());
    std::size_t left = buf.size();
    while (left > 0) {
      if (out_.broken || out_.eof) {
        ec = out_.finished ? pipeFinished() : std::error_code(asio::error::broken_pipe);
        co_return buf.size() - left;
      }
      const std::size_t queued = out_.data.size() - out_.head;
      if (queued >= out_.capacity) {
        co_await out_.writable.wait();
        // As in read: a write abandoned by its caller returns instead of waiting again.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
          ec = asio::error::operation_aborted;
          co_return buf.size() - left;
        }
        continue;
      }
      // With a capacity of 65536 and 65000 bytes queued, a write of 1000 puts in 536 and waits for
      // the reader before adding the other 464.
      const std::size_t n = std::min(left, out_.capacity - queued);
      out_.data.insert(out_.data.end(), p, p + n);
      p += n;
      left -= n;
      out_.readable.notify();
    }
    co_return buf.size();
  }

  void shutdownWrite() override {
    out_.eof = true;
    out_.readable.notify();
  }

  void close() override {
    // Taken before the channels are marked broken. If the peer closed first, or this is a second
    // close, no new finish is claimed, but the flag once set is kept.
    const bool finished = out_.eof && !out_.broken;
    for (Channel* c : {&in_, &out_}) {
      c->finished = c->finished || finished;
      c->broken = true;
      c->readable.notify();
      c->writable.notify();
    }
    // Nobody will read the incoming bytes any more. Those in out_ stay for the peer to drain.
    in_.data.clear();
    in_.head = 0;
  }

 private:
  std::shared_ptr<Shared> shared_;
  Channel& in_;
  Channel& out_;
};

}  // namespace

std::error_code pipeFinished() {
  // Error codes compare categories by address, so all callers must share this one instance.
  static const PipeErrors category;
  return {1, category};
}

// The ends wait on the executor of whoever reads or writes them.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> makePipe(std::size_t capacity) {
  // The channels are crossed: what one end writes to ab the other reads from it, and likewise for
  // ba.
  auto shared = std::make_shared<Shared>(capacity);
  auto a = std::make_unique<PipeEnd>(shared, shared->ba, shared->ab);
  auto b = std::make_unique<PipeEnd>(shared, shared->ab, shared->ba);
  return {std::move(a), std::move(b)};
}

}  // namespace tavrel::core
