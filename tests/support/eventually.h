// For conditions that raise no signal a test could wait on: polls until `done` holds. The
// limit is generous on purpose; a loaded CI machine under a sanitizer is slow, and a limit
// only decides how long a broken build takes to fail.
#pragma once

#include <chrono>
#include <thread>

namespace tavrel::test {

constexpr std::chrono::seconds kPatience{30};

template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tavrel::test

// The app suites' fixtures live in tavrel::testing.
namespace tavrel::testing {
using test::eventually;
}  // namespace tavrel::testing
