// A recording desktop shell: keeps every delivered event and every operation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace tavrel::testing {

// One event as deliver() got it, copied, so it stays valid after the sender's data is gone.
struct DeliveredEvent {
  std::string name;
  nlohmann::ordered_json data;
};

// mu_ guards the recorded events, addresses, quit count, tray fields and menu. Hooks are stored
// without it, so install them before another thread uses the shell. Only shutdown_ is called from
// here; a test fires the others itself through the public members.
class FakeShell : public Shell {
 public:
  explicit FakeShell(const EventTable& events) : Shell(events) {}

  // Returns a copy, so a test can walk it while deliver() appends from another thread.
  std::vector<DeliveredEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<DeliveredEvent> eventsNamed(const std::string& name) const {
    std::vector<DeliveredEvent> out;
    // events() takes the lock itself; holding mu_ here as well would deadlock, since std::mutex is
    // not recursive.
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits until the events named `name` satisfy `done` (given all of them so far); false when
  // that takes longer than `bound`.
  bool waitFor(const std::string& name, const std::function<bool(const std::vector<DeliveredEvent>&)>& done,
               std::chrono::seconds bound = std::chrono::seconds(60)) const {
    // The condition is tested before the first wait, so events delivered earlier count. `done`
    // runs with mu_ held and must not call events() or any other locking method of this shell.
    std::unique_lock lock(mu_);
    return delivered_.wait_for(lock, bound, [&] {
      std::vector<DeliveredEvent> named;
      for (auto& e : events_) {
        if (e.name == name) named.push_back(e);
      }
      return done(named);
    });
  }
  // Waits until at least `n` events named `name` have come.
  bool waitForCount(const std::string& name, size_t n, std::chrono::seconds bound = std::chrono::seconds(60)) const {
    // Counts from the shell's creation, not from this call: to wait for a second event after one
    // has come, pass 2.
    return waitFor(name, [n](const auto& named) { return named.size() >= n; }, bound);
  }
  std::vector<std::string> openedURLs() const {
    std::lock_guard lock(mu_);
    return urls_;
  }
  int quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }

  // Returns at once, as there is no event loop to run.
  Status run() override { return {}; }
  void quit() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++quits_;
      // The hook is copied under the lock and called after it is released, so it may call quits()
      // or openURL() without deadlock. The quit is already counted by then.
      hook = shutdown_;
    }
    if (hook) hook();
  }
  void onShutdown(std::function<void()> hook) override { shutdown_ = std::move(hook); }
  void onStarted(std::function<void()> hook) override { started_ = std::move(hook); }
  void openURL(const std::string& url) override {
    std::lock_guard lock(mu_);
    urls_.push_back(url);
  }
  void showWindow() override { windowVisible = true; }
  void hideWindow() override { windowVisible = false; }
  void onWindowClosing(std::function<bool()> hook) override { closing_ = std::move(hook); }
  void setTrayIcons(const std::string& colour, const std::string& mask) override {
    std::lock_guard lock(mu_);
    trayIcons = {colour, mask};
  }
  void setTrayTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip = text;
  }
  void setTrayMenu(std::vector<MenuItem> items) override {
    std::lock_guard lock(mu_);
    menu = std::move(items);
  }
  void updateMenuItem(const std::string& id, const std::string& label, bool enabled) override {
    std::lock_guard lock(mu_);
    // Goes on after a match, so items sharing an id all change; an unknown id changes nothing.
    for (auto& m : menu) {
      if (m.id == id) {
        m.label = label;
        m.enabled = enabled;
      }
    }
  }
  // Nothing to apply: the menu setters change `menu` directly.
  void applyMenu() override {}
  void onTrayClick(std::function<void()> action) override { trayClick_ = std::move(action); }
  void onWake(std::function<void()> hook) override { wake_ = std::move(hook); }
  void onWindowShown(std::function<void(bool)> hook) override { windowShown_ = std::move(hook); }
  std::function<void(bool)> windowShown_;

  // What the fake has been told; read after the calls that set it.
  bool windowVisible = false;
  std::string tooltip;
  // The colour icon first, the mask second.
  std::pair<std::string, std::string> trayIcons;
  std::vector<MenuItem> menu;
  std::function<void()> started_, shutdown_, trayClick_, wake_;
  std::function<bool()> closing_;

 protected:
  void deliver(const std::string& name, const nlohmann::ordered_json& data) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({name, data});
    }
    // Wakes all waiters, since each may wait for a different name or condition, and does so after
    // unlocking so that they can take mu_ at once.
    delivered_.notify_all();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  mutable std::condition_variable delivered_;
  std::vector<DeliveredEvent> events_;
  std::vector<std::string> urls_;
  int quits_ = 0;
};

}  // namespace tavrel::testing
