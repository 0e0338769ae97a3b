// A one-shot deadline for an operation that Asio cannot time out by itself: when the time
// passes, `fire` runs (typically closing a socket so that the pending operation fails).
// Destroying or cancelling the deadline first means `fire` never runs.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace tavrel::core {

class Deadline {
 public:
  explicit Deadline(const asio::any_io_executor& ex);
  Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration after,
           std::function<void()> fire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(std::chrono::steady_clock::duration after, std::function<void()> fire);
  void cancel();
  bool fired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::core
