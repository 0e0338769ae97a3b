// Polls a condition that gives no signal of its own (a thread's exit, a file's appearance).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavrel::testing {

// True once `done` holds; false when it still does not after a generous bound.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration bound = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tavrel::testing
