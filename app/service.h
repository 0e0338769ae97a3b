// AppService: the one object the page and the shell see. It holds the parts of the running
// application (the account session, connection control) and gives the page their methods;
// every change the page must see is pushed as a whole State.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "account/session.h"
#include "core/log.h"
#include "connection/control.h"
#include "error.h"
#include "platform/clock.h"
#include "platform/endpoints.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "platform/tasks.h"
#include "shell/shell.h"
#include "state/events.h"
#include "state/records.h"
#include "state/store.h"
#include "update/updater.h"

namespace tavrel {

// The program version, compared with published versions by the update check.
const std::string& programVersion();

class AppService {
 public:
  // `log` takes the app's and the core's lines (the log file); none: the core's warnings go
  // to standard error and the app says nothing. `platform`: none takes the one this program
  // was built for.
  AppService(Store& store, ProcessFacts facts, Endpoints endpoints, Runner& runner,
             Clock& clock = Clock::system(), std::shared_ptr<core::LogSink> log = nullptr,
             std::unique_ptr<Platform> platform = nullptr);
  ~AppService();
  AppService(const AppService&) = delete;
  AppService& operator=(const AppService&) = delete;

  // Registers the typed events; called at process start, before the shell exists.
  static void registerEvents(EventTable& table);

  // Set during start-up and cleared before the shell goes; tasks read it when they use it.
  void setApp(Shell* shell) { app.store(shell); }
  void setOnChange(std::function<void(const State&)> cb) { onChange = std::move(cb); }

  // --- page methods
  State GetState();

  // Account session.
  Status Login(const std::string& email, const std::string& password) { return account.Login(email, password); }
  void Logout() { account.Logout(); }
  Result<Info> Refresh() { return account.Refresh(); }
  void OpenWebsite(const std::string& page) { account.OpenWebsite(page); }
  // Every server's latency (a QUIC handshake each, all at once, within kLatencyLimit), in
  // the list's order. The page asks while it is shown.
  std::vector<NodeLatency> MeasureNodes();
  static constexpr std::chrono::milliseconds kLatencyLimit{3'000};

  // Connection control.
  Status Connect() { return connection.Connect(); }
  Status ConnectAuto() { return connection.ConnectAuto(); }
  void Disconnect() { connection.Disconnect(); }
  Status Toggle() { return connection.Toggle(); }
  Status SelectNode(const std::string& name) { return connection.SelectNode(name); }
  Status SetMode(const std::string& mode) { return connection.SetMode(mode); }
  Status SetTUN(bool on) { return connection.SetTUN(on); }

  // Self-update.
  Result<UpdateInfo> CheckUpdate() { return updater.CheckUpdate(); }
  Status InstallUpdate() { return updater.InstallUpdate(); }
  // Elevation and the login item.
  // Starts a copy with the rights TUN needs, disconnects, and quits shortly after answering.
  Status RestartAsAdmin();
  Status SetAutostart(bool on);

  // --- for start-up and the shell
  void cleanupStaleProxy() { connection.cleanupStaleProxy(); }
  void startAccountLoop() { account.startLoop(); }
  // The update check: first after 10 s, then every 6 hours. Start-up calls it once, after
  // the window and the tray exist.
  void startUpdateLoop() { updater.startLoop(); }
  // Pushes the current snapshot to the page, then to onChange.
  void emit();
  // Quitting, on the shell's thread before its loop ends: the service's requests under way
  // end and later ones fail at once, and the connection, or an attempt under way, goes
  // (the system proxy is switched off). Waits for no network.
  void beginQuit();

  AccountSession& accountSession() { return account; }
  ConnectionControl& connectionControl() { return connection; }
  Updater& updateService() { return updater; }

 private:
  // Sends an event through the shell, when there is one.
  void send(const std::string& name, const EventPayload& payload);
  PageHooks pageHooks();

  // How long the quit after a relaunch waits, so that the page's call is answered first.
  static constexpr std::chrono::milliseconds kRelaunchQuitDelay{300};

  std::atomic<Shell*> app{nullptr};
  Store& store;
  const ProcessFacts facts;
  const Endpoints endpoints;
  Clock& clock;
  std::unique_ptr<Platform> platform;
  std::function<void(const State&)> onChange;

  // On the way out the account loop is stopped first (it disconnects through connection
  // control); then connection control waits for an attempt under way, which still uses the
  // account session, and goes before it.
  AccountSession account;
  ConnectionControl connection;
  // Goes first on the way out: a pending quit or a download must not outlive the rest.
  Updater updater;
  // Last: the quit task is stopped before the rest goes away.
  BackgroundTasks tasks;
};

}  // namespace tavrel
