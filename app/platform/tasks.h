// Background tasks owned by an object: each runs on its own thread and is asked to stop
// (and joined) when the owner goes away. Tasks wait through a Clock with their stop token,
// so a stop is prompt.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <pthread.h>

namespace tavrel {

// Names the calling thread (at most 15 bytes are kept: it shows in debuggers and in /proc).
inline void nameThisThread(const std::string& name) {
  const std::string shortName = name.substr(0, 15);
#if defined(__APPLE__)
  ::pthread_setname_np(shortName.c_str());  // Apple names only the calling thread
#else
  ::pthread_setname_np(::pthread_self(), shortName.c_str());
#endif
}

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks() { stopAll(); }

  // Starts `fn` on a new thread named `name` (at most 15 bytes: it shows in debuggers and in
  // /proc); `fn` should return soon after its stop token is set.
  void start(std::string name, std::function<void(std::stop_token)> fn) {
    std::lock_guard lock(mu_);
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::jthread([name = std::move(name), fn = std::move(fn), done](std::stop_token st) {
                          nameThisThread(name);
                          fn(st);
                          done->store(true);
                        }),
                        done});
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
};

}  // namespace tavrel
