// Background tasks owned by an object: each runs on its own thread and is asked to stop
// (and joined) when the owner goes away. Waits are interruptible, so a stop is prompt.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tavrel {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks() { stopAll(); }

  // Starts `fn` on a new thread; it should return soon after its stop token is set.
  void start(std::function<void(std::stop_token)> fn) {
    std::lock_guard lock(mu_);
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::jthread([fn = std::move(fn), done](std::stop_token st) {
                          fn(st);
                          done->store(true);
                        }),
                        done});
  }

  // Sleeps for `d` unless a stop is requested first; returns false when stopped.
  bool sleep(std::stop_token st, std::chrono::steady_clock::duration d) {
    return sleepUntil(st, std::chrono::steady_clock::now() + d);
  }
  bool sleepUntil(std::stop_token st, std::chrono::steady_clock::time_point t) {
    std::unique_lock lock(waitMu_);
    // The wait answers its predicate, not why it ended, so ask the token.
    cv_.wait_until(lock, st, t, [] { return false; });
    return !st.stop_requested();
  }

  // Asks every task to stop and waits for them; a pass in progress finishes first.
  void stopAll() {
    std::list<Task> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.thread.request_stop();
    for (auto& t : threads) {
      if (t.thread.joinable()) t.thread.join();
    }
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins tasks that have ended, so a long run does not collect dead threads.
  void reapLocked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<Task> threads_;
  std::mutex waitMu_;
  std::condition_variable_any cv_;
};

}  // namespace tavrel
