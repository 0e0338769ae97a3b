// The desktop shell on Qt: the window with the page, the tray item and its menu, the single
// instance, the event loop and the quit path (SIGTERM and SIGINT included). Headless mode
// (the bridge test) keeps everything but the window, the tray and the single-instance claim.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/bridge.h"
#include "shell/shell.h"

class QCoreApplication;
class QLocalServer;
class QMenu;
class QQmlApplicationEngine;
class QQuickWindow;
class QSocketNotifier;
class QSystemTrayIcon;

namespace tavrel {

// The page's window asks this object whether a close may go ahead.
class CloseGuard : public QObject {
  Q_OBJECT
 public:
  std::function<bool()> hook;  // true: cancel the close
  Q_INVOKABLE bool cancelClose() { return hook && hook(); }
};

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

 protected:
  void deliver(const std::string& name, const nlohmann::ordered_json& data) override;

 private:
  // The one way onto the GUI thread: runs `fn` there, soon, in order.
  void post(std::function<void()> fn);
  void rebuildMenu();  // GUI thread
  void watchSignals();

  Bridge& bridge_;
  const bool headless_;
  std::unique_ptr<QCoreApplication> app_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  std::unique_ptr<CloseGuard> closeGuard_;
  QQuickWindow* window_ = nullptr;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QLocalServer> instance_;
  std::unique_ptr<QSocketNotifier> signals_;

  std::function<void()> shutdown_, started_, trayClick_;
  bool quitting_ = false;  // GUI thread

  // The tray model: written from any thread, mirrored to the real menu on the GUI thread.
  std::mutex trayMu_;
  std::vector<MenuItem> items_;
  std::string tooltip_;
};

}  // namespace tavrel
