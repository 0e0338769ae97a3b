#include "platform/clock.h"

#include <condition_variable>
#include <mutex>

namespace tavrel {

namespace {

class SystemClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  int64_t unixNow() override {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  }
  bool sleepUntil(std::stop_token st, time_point t) override {
    // A private wait: only the stop token or the deadline ends it.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, st, t, [] { return false; });
    return !st.stop_requested();
  }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace tavrel
