// The desktop shell on Qt: the window with the page, the tray item and its menu, the single
// instance, the event loop and the quit path (SIGTERM and SIGINT included). Headless mode
// (the bridge test) keeps everything but the window, the tray and the single-instance claim.
#pragma once

// No Qt header here: start-up (app/main.cpp) sees the shell contract only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/bridge.h"
#include "shell/shell.h"

namespace tavrel {

class QtShell final : public Shell {
 public:
  // Creates the application object (call before any other Qt use). `argc` must outlive it.
  QtShell(int& argc, char** argv, const EventTable& events, Bridge& bridge, bool headless);
  ~QtShell() override;

  // Single instance under `name`: when another copy holds it, asks that copy to show its
  // window and returns true (this copy should then end with status 0). Otherwise claims it.
  bool handOver(const std::string& name);
  // Creates the main window loading `url`; shown unless `hidden`.
  void createWindow(const std::string& url, bool hidden);

  Status run() override;
  void quit() override;
  void onShutdown(std::function<void()> hook) override;
  void onStarted(std::function<void()> hook) override;
  void openURL(const std::string& url) override;

  void showWindow() override;
  void hideWindow() override;
  void onWindowClosing(std::function<bool()> hook) override;

  void setTrayIcons(const std::string& colourPng, const std::string& templatePng) override;
  void setTrayTooltip(const std::string& text) override;
  void setTrayMenu(std::vector<MenuItem> items) override;
  void updateMenuItem(const std::string& id, const std::string& label, bool enabled) override;
  void applyMenu() override;
  void onTrayClick(std::function<void()> action) override;
  void onWake(std::function<void()> hook) override;
  void onWindowShown(std::function<void(bool shown)> hook) override;

 protected:
  void deliver(const std::string& name, const nlohmann::ordered_json& data) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_;
};

}  // namespace tavrel
