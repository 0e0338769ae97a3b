// Time as the app's background loops see it: the account check, the speed report and the
// update check wait on a Clock and read the time from it. The program uses the system's;
// tests drive a manual one, so no test sleeps through a period or reaches into a loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace tavrel {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time, for periods.
  virtual time_point now() = 0;
  // Unix seconds, for dates such as a plan's end.
  virtual int64_t unixNow() = 0;
  // Waits until `t` unless a stop is requested first; false when stopped.
  virtual bool sleepUntil(std::stop_token st, time_point t) = 0;

  bool sleepFor(std::stop_token st, duration d) { return sleepUntil(st, now() + d); }

  // The system's clocks; shared by the whole program.
  static Clock& system();
};

}  // namespace tavrel
