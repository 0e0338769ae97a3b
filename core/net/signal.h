// The wake-up for coroutines that share one strand, in place of a condition variable: waiters
// re-check their condition after every notify, and a notify with no waiter is lost. Not
// thread-safe by design; everything that touches it runs on the strand.
#pragma once

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <vector>

namespace tavrel::core {

class Signal {
 public:
  using Clock = std::chrono::steady_clock;

  // Returns false when the deadline passed before a notify. Cancelling the waiting coroutine
  // ends the wait as a notify does.
  asio::awaitable<bool> wait(Clock::time_point deadline = Clock::time_point::max()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    waiters_.push_back(&timer);
    struct Unlist {
      std::vector<asio::steady_timer*>& list;
      asio::steady_timer* t;
      ~Unlist() { std::erase(list, t); }
    } unlist{waiters_, &timer};
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec == asio::error::operation_aborted;
  }

  void notify() {
    for (auto* t : waiters_) t->cancel();
  }

 private:
  std::vector<asio::steady_timer*> waiters_;
};

}  // namespace tavrel::core
