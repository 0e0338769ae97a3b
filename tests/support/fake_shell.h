// A recording desktop shell: keeps every delivered event and every operation.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace tavrel::testing {

struct DeliveredEvent {
  std::string name;
  nlohmann::ordered_json data;
};

class FakeShell : public Shell {
 public:
  explicit FakeShell(const EventTable& events) : Shell(events) {}

  std::vector<DeliveredEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<DeliveredEvent> eventsNamed(const std::string& name) const {
    std::vector<DeliveredEvent> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> openedURLs() const {
    std::lock_guard lock(mu_);
    return urls_;
  }
  int quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }

  Status run() override { return {}; }
  void quit() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++quits_;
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
  void setTrayIcons(const std::string&, const std::string&) override {}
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
    for (auto& m : menu) {
      if (m.id == id) {
        m.label = label;
        m.enabled = enabled;
      }
    }
  }
  void applyMenu() override {}
  void onTrayClick(std::function<void()> action) override { trayClick_ = std::move(action); }

  // What the fake has been told; read after the calls that set it.
  bool windowVisible = false;
  std::string tooltip;
  std::vector<MenuItem> menu;
  std::function<void()> started_, shutdown_, trayClick_;
  std::function<bool()> closing_;

 protected:
  void deliver(const std::string& name, const nlohmann::ordered_json& data) override {
    std::lock_guard lock(mu_);
    events_.push_back({name, data});
  }

 private:
  mutable std::mutex mu_;
  std::vector<DeliveredEvent> events_;
  std::vector<std::string> urls_;
  int quits_ = 0;
};

}  // namespace tavrel::testing
