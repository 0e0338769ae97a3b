// A hung test must not hang the whole run without a word: when one test runs far longer than
// any test should, this prints every thread's stack (through gdb, when the machine has it)
// and aborts, so the run fails at once and names the place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() override {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard lock(mu_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    ++generation_;
    running_ = true;
    cv_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(mu_);
    running_ = false;
    cv_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!done_) {
      cv_.wait(lock, [this] { return done_ || running_; });
      if (done_) break;
      const unsigned long gen = generation_;
      if (cv_.wait_for(lock, limit_, [&] { return done_ || !running_ || generation_ != gen; })) continue;
      std::fprintf(stderr, "\n%s has run for %lld s: it hangs. Stacks of every thread:\n", name_.c_str(),
                   static_cast<long long>(limit_.count()));
      std::fflush(stderr);
      const std::string cmd = "command -v gdb >/dev/null && gdb -p " + std::to_string(getpid()) +
                              " -batch -nx -ex 'thread apply all bt' 1>&2";
      [[maybe_unused]] int rc = std::system(cmd.c_str());
      std::abort();
    }
  }

  std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string name_;
  unsigned long generation_ = 0;
  bool running_ = false, done_ = false;
  std::thread thread_;
};

// Registered before main runs; gtest owns and deletes it.
const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(std::chrono::seconds(150)));
  return true;
}();

}  // namespace
