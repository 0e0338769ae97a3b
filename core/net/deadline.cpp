#include "core/net/deadline.h"

namespace tavrel::core {

struct Deadline::State {
  explicit State(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::function<void()> fire;
  uint64_t generation = 0;
  bool fired = false;
};

Deadline::Deadline(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration after,
                   std::function<void()> fire)
    : Deadline(ex) {
  arm(after, std::move(fire));
}

Deadline::~Deadline() { cancel(); }

void Deadline::arm(std::chrono::steady_clock::duration after, std::function<void()> fire) {
  auto& s = *state_;
  s.fire = std::move(fire);
  s.fired = false;
  const uint64_t gen = ++s.generation;
  s.timer.expires_after(after);
  // The handler holds only a weak reference: a deadline destroyed before its handler runs
  // (the timer may already have expired) must not call into freed objects.
  s.timer.async_wait([weak = std::weak_ptr<State>(state_), gen](std::error_code ec) {
    auto st = weak.lock();
    if (!st || ec || st->generation != gen || !st->fire) return;
    st->fired = true;
    auto fire = std::move(st->fire);
    st->fire = nullptr;
    fire();
  });
}

void Deadline::cancel() {
  if (!state_) return;
  ++state_->generation;
  state_->fire = nullptr;
  state_->timer.cancel();
}

bool Deadline::fired() const { return state_->fired; }

}  // namespace tavrel::core
