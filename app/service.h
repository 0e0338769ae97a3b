// AppService: the one object that holds the running application's state. The page calls
// its capitalised methods; every change the page must see is pushed as a whole State.
//
// Lock discipline: `mu` guards nodes, tun and the three flags, and is held only for short
// stretches. No network call, core start, system tool, event delivery or callback runs
// under it. Order: `mu` before the store's lock, never the reverse.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/api.h"
#include "platform/endpoints.h"
#include "state/node.h"
#include "state/records.h"
#include "shell/shell.h"
#include "state/store.h"
#include "platform/sysproxy_darwin.h"
#include "platform/system.h"
#include "platform/tasks.h"

namespace tavrel {

class tunnel;

// Event names of the page contract.
namespace event {
inline constexpr const char* kState = "state";
inline constexpr const char* kSpeed = "speed";
inline constexpr const char* kError = "error";
inline constexpr const char* kUpdateAvailable = "update-available";
inline constexpr const char* kUpdateProgress = "update-progress";
inline constexpr const char* kExpiring = "expiring";
inline constexpr const char* kExpired = "expired";
}  // namespace event

// The program version, compared with published versions by the update check.
const std::string& programVersion();

class AppService {
 public:
  AppService(Store& store, ProcessFacts facts, Endpoints endpoints, Runner& runner);
  ~AppService();
  AppService(const AppService&) = delete;
  AppService& operator=(const AppService&) = delete;

  // Registers the five typed events; called at process start, before the shell exists.
  static void registerEvents(EventTable& table);

  // Set once during start-up, before any concurrent use.
  void setApp(Shell* shell) { app = shell; }
  void setOnChange(std::function<void(const State&)> cb) { onChange = std::move(cb); }

  // --- page methods
  State GetState();

  // --- connection control (connection.cpp)
  // One attempt at a time: while connected or connecting, a second call succeeds at once.
  Status Connect();
  // Connect at start: TUN that needs rights we lack is left off instead of failing.
  Status ConnectAuto();
  // Clears the system proxy and closes the tunnel; nothing happens while disconnected.
  void Disconnect();
  Status Toggle();
  Status SelectNode(const std::string& name);
  Status SetMode(const std::string& mode);
  Status SetTUN(bool on);

  // --- internal
  // At start: switches off a system proxy that an earlier run left pointing at us.
  void cleanupStaleProxy();
  // Reports the tunnel's traffic once a tick as "speed" until it stops being current; then
  // one zero report, and the loop ends.
  void startSpeedLoop(std::shared_ptr<tunnel> t);
  // Pushes the current snapshot to the page, then to onChange. Never call with `mu` held.
  void emit();

  // --- account session (session.cpp) ---------------------------------------------------
  Status Login(const std::string& email, const std::string& password);
  void Logout();
  Result<Info> Refresh();
  void OpenWebsite(const std::string& page);

  // Refreshes the plan before a connection; errExpired when the plan has ended.
  Status checkAccount();
  // The stored choice of server, or the first one; refreshes first when the list is empty.
  Result<Node> pickNode();

  // The background account check: first pass after 20 s, then 600 s after each pass ends.
  // It runs until the service goes away; a pass in progress finishes first.
  void startAccountLoop();
  void accountTick();
  // --- end account session -------------------------------------------------------------

 private:
  friend struct AppServiceTestAccess;

  State stateLocked();
  Status connect();
  Status reconnect();
  void speedLoop(const std::shared_ptr<tunnel>& t, std::stop_token st);
  // Sends an event through the shell, when there is one.
  void send(const std::string& name, const EventPayload& payload);

  Shell* app = nullptr;
  Store& store;
  ProcessFacts facts;
  Endpoints endpoints;
  Runner& runner;
  SystemProxy sysproxy{runner};

  std::mutex mu;
  std::vector<Node> nodes;
  std::shared_ptr<tunnel> tun;
  bool connecting = false;
  bool noElevate = false;
  bool expiryWarn = false;
  std::function<void(const State&)> onChange;

  std::chrono::steady_clock::duration speedTick = std::chrono::seconds(1);

  // --- account session ---------------------------------------------------------------
  ApiTarget api() const { return ApiTarget{httpClient::shared(), endpoints.apiBase}; }
  void accountLoop(std::stop_token st);
  static int64_t unixNow();

  std::function<int64_t()> clock = unixNow;  // Unix seconds; the plan's end is read on it
  std::chrono::steady_clock::duration accountFirstDelay = std::chrono::seconds(20);
  std::chrono::steady_clock::duration accountPeriod = std::chrono::seconds(600);
  // --- end account session -------------------------------------------------------------

  // Last member: its destructor stops and joins the loops before the rest goes away.
  BackgroundTasks tasks;
};

// The plan has ended: its end date is not after `now`, or its traffic is used up.
bool planEnded(const Info& info, int64_t now);
// The plan summary of a subscription record.
Info planInfo(const subscribeInfo& sub);

}  // namespace tavrel
