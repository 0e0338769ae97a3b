// A clock that moves only when the test says so. Loops that sleep on it park until the test
// advances the time past their deadline; the test can wait until a loop has parked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "platform/clock.h"

namespace tavrel::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unixStart = 1'700'000'000) : unix0_(unixStart) {}

  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  int64_t unixNow() override {
    std::lock_guard lock(mu_);
    return unix0_ + std::chrono::duration_cast<std::chrono::seconds>(now_ - time_point{}).count();
  }
  bool sleepUntil(std::stop_token st, time_point t) override {
    std::unique_lock lock(mu_);
    const auto wake = wakes_.insert(t);
    ++sleeps_;
    cv_.notify_all();
    const bool reached = cv_.wait(lock, st, [&] { return now_ >= t; });
    wakes_.erase(wake);
    cv_.notify_all();
    return reached && !st.stop_requested();
  }

  void advance(duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Sets the wall-clock reading without moving monotonic time.
  void setUnix(int64_t now) {
    std::lock_guard lock(mu_);
    unix0_ = now - std::chrono::duration_cast<std::chrono::seconds>(now_ - time_point{}).count();
  }
  // How long until the earliest sleeper wakes; none when nobody sleeps.
  std::optional<duration> nextWake() {
    std::lock_guard lock(mu_);
    if (wakes_.empty()) return std::nullopt;
    return *wakes_.begin() - now_;
  }
  // Waits until `n` sleeps are in progress at once.
  bool waitForSleepers(size_t n, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return wakes_.size() >= n; });
  }
  // Waits until `n` sleeps have begun since the clock was made and one is in progress, i.e.
  // the loop has come round to its n-th wait. False when that takes over `bound`.
  bool waitForSleep(int n, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return sleeps_ >= n && !wakes_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_{};
  int64_t unix0_;
  std::multiset<time_point> wakes_;  // the deadlines of the sleeps in progress
  int sleeps_ = 0;
};

}  // namespace tavrel::testing
