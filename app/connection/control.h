// Connection control: connecting, disconnecting, and rebuilding a running connection after a
// change of server, mode or TUN; the speed report of the running tunnel.
//
// Lock discipline: `mu_` guards the tunnel slot and the attempt's flags and is held only for
// short stretches. No account call, core start, system tool, event or hook runs under it.
// Order: `mu_` before the store's lock, never the reverse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <mutex>
#include <string>

#include "account/session.h"
#include "core/log.h"
#include "error.h"
#include "platform/clock.h"
#include "platform/endpoints.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "platform/tasks.h"
#include "state/events.h"
#include "state/store.h"

namespace tavrel {

class tunnel;

class ConnectionControl {
 public:
  // The speed report comes once a tick.
  static constexpr std::chrono::seconds kSpeedTick{1};
  // How long a new tunnel may take to reach its server before connecting fails.
  static constexpr std::chrono::seconds kServerWait{5};

  ConnectionControl(Store& store, Platform& platform, const Endpoints& endpoints,
                    Clock& clock, AccountSession& account, PageHooks page,
                    std::shared_ptr<core::LogSink> log = nullptr);
  // Waits for an attempt under way to end.
  ~ConnectionControl();
  ConnectionControl(const ConnectionControl&) = delete;
  ConnectionControl& operator=(const ConnectionControl&) = delete;

  // One attempt at a time: while connected or connecting, a second call succeeds at once.
  Status Connect();
  // Connect at start: TUN that needs rights we lack is left off instead of failing.
  Status ConnectAuto();
  // How the connection at login and after the administrator relaunch keeps trying: the
  // first wait, doubled after each failure up to the last.
  struct Retry {
    std::chrono::milliseconds first{1'000};
    std::chrono::milliseconds most{60'000};
  };
  // ConnectAuto until it succeeds, the user connects or disconnects (any Connect or
  // Disconnect call meanwhile), the plan has ended, the login is gone, or `st` asks to stop.
  // `failed` hears each failure with the wait before the next try (none after the last).
  using RetryHook = std::function<void(const Error& e, std::optional<std::chrono::milliseconds> next)>;
  Status ConnectAtStart(std::stop_token st, const RetryHook& failed, Retry retry);
  Status ConnectAtStart(std::stop_token st, const RetryHook& failed) { return ConnectAtStart(st, failed, Retry{}); }
  // Clears the system proxy and closes the tunnel. During an attempt it cancels the attempt,
  // which then undoes what it set up and ends without an error. Otherwise nothing happens.
  void Disconnect();
  Status Toggle();
  Status SelectNode(const std::string& name);
  Status SetMode(const std::string& mode);
  Status SetTUN(bool on);

  // The system woke from sleep: the running tunnel dials its server again at once rather
  // than finding out by a time-out that the old connection is gone. Does not block.
  void SystemWoke();

  // At start: switches off a system proxy that an earlier run left pointing at us.
  void cleanupStaleProxy();

  struct Snapshot {
    bool connected = false;
    bool connecting = false;
    std::string proxyAddr;
    bool tunActive = false;
    bool problem = false;  // connected, but the server does not answer for now
  };
  Snapshot snapshot() const;

  // Reports the tunnel's traffic once a tick as "speed" (but a zero only after traffic or
  // as the first report) until it stops being current; then
  // one zero report, and the loop ends. While the page is not shown there is no report and
  // no tick: the loop sleeps until the window shows (then reports from that moment) or the
  // tunnel goes.
  void startSpeedLoop(std::shared_ptr<tunnel> t);
  // Whether anyone can see the page (the window is shown); true until told otherwise.
  void setPageShown(bool shown);

 private:
  friend struct ConnectionControlTestAccess;

  bool connected() const;
  // One attempt; with `replace`, the running tunnel serves until the new one is ready.
  Status run(bool replace);
  // Replaces the current tunnel, if any, once the new one is ready.
  Status attempt();
  Status reconnect();
  // The core's word on the current tunnel's server link.
  void linkChanged(const std::shared_ptr<tunnel>& t, bool up, const std::string& cause);
  void speedLoop(const std::shared_ptr<tunnel>& t, std::stop_token st);

  Store& store_;
  const Endpoints& endpoints_;
  Clock& clock_;
  AccountSession& account_;
  PageHooks page_;
  std::shared_ptr<core::LogSink> logSink_;  // handed to each tunnel's core
  core::Logger log_;
  Platform& platform_;  // the system proxy and the rights TUN needs

  mutable std::mutex mu_;
  std::condition_variable attemptEnded_;
  std::shared_ptr<tunnel> tunnel_;
  bool connecting_ = false;
  int attempts_ = 0;         // attempts not yet over, their last state push included
  bool cancelled_ = false;  // a Disconnect came during the attempt
  bool noElevate_ = false;
  // Counts the Connect and Disconnect calls: a change ends ConnectAtStart's retries.
  uint64_t choices_ = 0;
  std::condition_variable_any choiceMade_;
  bool problem_ = false;  // the current tunnel's server link is down
  bool pageShown_ = true;
  // Wakes a speed loop that sleeps while the page is hidden: shown again, or the tunnel changed.
  std::condition_variable_any speedWake_;
  int speedParked_ = 0;  // loops sleeping for the window now
  std::chrono::steady_clock::time_point problemSince_{};

  // Last member: its destructor stops and joins the speed loops before the rest goes away.
  BackgroundTasks tasks_;
};

}  // namespace tavrel
