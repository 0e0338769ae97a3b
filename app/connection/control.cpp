#include "connection/control.h"

#include <algorithm>
#include <utility>

#include "connection/tunnel.h"

namespace tavrel {

namespace {

// Runs `undo` on the way out unless dismissed: the one place that takes back a half-made
// connection, whether the attempt was cancelled or failed unexpectedly.
template <class F>
class Undo {
 public:
  explicit Undo(F f) : f_(std::move(f)) {}
  ~Undo() {
    if (armed_) f_();
  }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  void dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace

ConnectionControl::ConnectionControl(Store& store, Platform& platform, const Endpoints& endpoints, Clock& clock,
                                     AccountSession& account, PageHooks page, std::shared_ptr<core::LogSink> log)
    : store_(store),
      endpoints_(endpoints),
      clock_(clock),
      account_(account),
      page_(std::move(page)),
      logSink_(log),
      log_(std::move(log), core::LogLevel::Info, true),
      platform_(platform) {}

ConnectionControl::~ConnectionControl() {
  std::unique_lock lock(mu_);
  cancelled_ = true;
  attemptEnded_.wait(lock, [&] { return attempts_ == 0; });
  // Closed here, while every member is alive: its core may still report its link.
  std::shared_ptr<tunnel> t = std::exchange(tunnel_, nullptr);
  speedWake_.notify_all();
  lock.unlock();
  if (t) t->close();
}

ConnectionControl::Snapshot ConnectionControl::snapshot() const {
  std::lock_guard lock(mu_);
  Snapshot s;
  s.connected = tunnel_ != nullptr;
  s.connecting = connecting_;
  if (tunnel_) {
    s.proxyAddr = tunnel_->addr();
    s.tunActive = tunnel_->tunOn();
    s.problem = problem_;
  }
  return s;
}

bool ConnectionControl::connected() const {
  std::lock_guard lock(mu_);
  return tunnel_ != nullptr;
}

Status ConnectionControl::Connect() {
  {
    std::lock_guard lock(mu_);
    ++choices_;
  }
  choiceMade_.notify_all();
  return run(false);
}

Status ConnectionControl::run(bool replace) {
  {
    std::lock_guard lock(mu_);
    if (connecting_ || (tunnel_ != nullptr) != replace) return {};
    connecting_ = true;
    cancelled_ = false;
    ++attempts_;
  }
  // The flag is cleared on every way out, an unexpected exception included: a stuck
  // "connecting" would turn every later Connect into a no-op. The attempt counts as over
  // only after its last state push, which still uses this object.
  auto ended = [this] {
    {
      std::lock_guard lock(mu_);
      connecting_ = false;
    }
    page_.pushState();
    std::lock_guard lock(mu_);
    --attempts_;
    attemptEnded_.notify_all();  // under the lock: the destructor cannot go before it
  };
  Status result;
  try {
    page_.pushState();
    result = attempt();
  } catch (const std::exception& e) {
    log_.error([&] { return std::string("connect: unexpected failure: ") + e.what(); });
    ended();
    throw;
  } catch (...) {
    ended();
    throw;
  }
  if (!result) log_.warn([&] { return "connect: " + result.error().text(); });
  ended();
  return result;
}

Status ConnectionControl::attempt() {
  auto cancelled = [this] {
    std::lock_guard lock(mu_);
    return cancelled_;
  };
  if (auto st = account_.checkAccount(); !st) return st;
  auto node = account_.pickNode();
  if (!node) return fail(node.error());
  if (cancelled()) return {};
  const Settings s = store_.get();

  bool tunWanted = s.TUN;
  if (tunWanted && !platform_.isAdmin()) {
    bool fallBack;
    {
      std::lock_guard lock(mu_);
      fallBack = noElevate_;
    }
    if (!fallBack) return fail(errNeedAdmin());
    tunWanted = false;  // this attempt only; the stored wish stays
  }
  const bool global = s.Mode == "global";

  auto started = startTunnel(global, tunWanted, *node, endpoints_.serviceDomains, logSink_,
                             tunWanted ? platform_.tunHelper() : std::string());
  if (!started) return fail(started.error());
  std::shared_ptr<tunnel> t = std::move(*started);
  Undo closeTunnel([&] { t->close(); });
  std::weak_ptr<tunnel> weak = t;
  t->onLink([this, weak](bool up, const std::string& cause) {
    if (auto current = weak.lock()) linkChanged(current, up, cause);
  });
  // Connected means the server answered, not merely that the listener runs.
  if (auto st = t->checkServer(kServerWait); !st) return fail(st.error());
  if (cancelled()) return {};
  if (auto st = platform_.setSystemProxy(t->addr()); !st) {
    return fail("设置系统代理失败：" + st.error().text());
  }
  // From here on the system proxy points at this tunnel. Should the attempt not record the
  // tunnel, the proxy is switched off again before the tunnel closes (a tunnel it replaces
  // was taken out by the Disconnect that cancelled the attempt).
  Undo clearProxy([&] {
    (void)platform_.clearSystemProxy();
    try {
      store_.update([](Settings& st) { st.ProxySet = false; });
    } catch (...) {
    }
  });
  store_.update([&](Settings& st) {
    st.ProxySet = true;
    st.Node = node->Name;
  });
  std::shared_ptr<tunnel> old;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) {  // signed out, plan ended or quitting meanwhile
      log_.info("connect: cancelled by a disconnect during the attempt");
      return {};
    }
    old = std::exchange(tunnel_, t);
    problem_ = false;
    speedWake_.notify_all();
  }
  clearProxy.dismiss();
  closeTunnel.dismiss();
  // Its connections end here; new ones already go to the new tunnel.
  if (old) old->close();
  log_.info([&] {
    return "connected: listening on " + t->addr() + (global ? ", global" : ", smart") + (tunWanted ? ", TUN" : "");
  });
  startSpeedLoop(t);
  return {};
}

Status ConnectionControl::ConnectAuto() {
  {
    std::lock_guard lock(mu_);
    noElevate_ = true;
  }
  Status result = run(false);
  {
    std::lock_guard lock(mu_);
    noElevate_ = false;
  }
  return result;
}

Status ConnectionControl::ConnectAtStart(std::stop_token st, const RetryHook& failed, Retry retry) {
  uint64_t choices;
  {
    std::lock_guard lock(mu_);
    choices = choices_;
  }
  auto wait = retry.first;
  for (;;) {
    Status r = ConnectAuto();
    std::unique_lock lock(mu_);
    // A Disconnect during the attempt also makes it end "successfully": that choice counts.
    if (r || choices_ != choices || st.stop_requested()) return r;
    lock.unlock();
    // An ended plan or a refused login does not change by trying again; neither does a
    // missing one.
    const bool final = r.error().is(ErrorCode::Expired) || r.error().is(ErrorCode::AuthExpired) ||
                       store_.get().Auth.empty();
    failed(r.error(), final ? std::nullopt : std::optional(wait));
    if (final) return r;
    log_.info([&] { return "connect at start: trying again in " + std::to_string(wait.count() / 1000) + " s"; });
    lock.lock();
    if (choiceMade_.wait_for(lock, st, wait, [&] { return choices_ != choices; })) return {};
    if (st.stop_requested()) return r;
    wait = std::min(wait * 2, retry.most);
  }
}

void ConnectionControl::SystemWoke() {
  std::shared_ptr<tunnel> t;
  {
    std::lock_guard lock(mu_);
    t = tunnel_;
  }
  log_.info([] { return std::string("connection: the system woke from sleep"); });
  if (t) t->networkChanged(true);
}

void ConnectionControl::Disconnect() {
  std::shared_ptr<tunnel> t;
  {
    std::lock_guard lock(mu_);
    ++choices_;
    choiceMade_.notify_all();
    t = std::exchange(tunnel_, nullptr);
    problem_ = false;
    speedWake_.notify_all();
    // An attempt under way must not connect afterwards, nor a replacement stand in.
    if (connecting_) cancelled_ = true;
    if (!t) return;
  }
  (void)platform_.clearSystemProxy();
  store_.update([](Settings& s) { s.ProxySet = false; });
  t->close();
  log_.info("disconnected");
  page_.pushState();
}

Status ConnectionControl::Toggle() {
  if (!connected()) return Connect();
  Disconnect();
  return {};
}

Status ConnectionControl::reconnect() {
  std::shared_ptr<tunnel> current;
  {
    std::lock_guard lock(mu_);
    current = tunnel_;
  }
  if (!current) {
    page_.pushState();
    return {};
  }
  // Two TUN interfaces cannot stand side by side: that switch goes through disconnected.
  const Settings s = store_.get();
  if (current->tunOn() || (s.TUN && platform_.isAdmin())) {
    Disconnect();
    return Connect();
  }
  // Otherwise the running tunnel serves until the new one has reached its server. A new
  // tunnel that cannot leaves the user disconnected, as the new settings ask for it.
  Status st = run(true);
  if (!st) Disconnect();
  return st;
}

void ConnectionControl::linkChanged(const std::shared_ptr<tunnel>& t, bool up, const std::string& cause) {
  std::chrono::steady_clock::duration lasted{};
  {
    std::lock_guard lock(mu_);
    if (tunnel_ != t || problem_ == !up) return;
    problem_ = !up;
    const auto now = std::chrono::steady_clock::now();
    if (!up) problemSince_ = now;
    lasted = now - problemSince_;
  }
  // The core has logged the start with its cause; the end, with the outage's length, is ours
  // (the core logs warnings only).
  if (up) {
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count() / 100;
    log_.info([&] {
      return "connection: the server answers again after " + std::to_string(tenths / 10) + "." +
             std::to_string(tenths % 10) + " s";
    });
  }
  // Off the core's thread: the state push reads settings and reaches the shell.
  tasks_.start("link-report", [this, up, cause](std::stop_token) {
    if (!up) page_.send(event::kError, cause);
    page_.pushState();
  });
}

Status ConnectionControl::SelectNode(const std::string& name) {
  store_.update([&](Settings& s) { s.Node = name; });
  return reconnect();
}

Status ConnectionControl::SetMode(const std::string& mode) {
  const std::string stored = mode == "global" ? "global" : "smart";
  store_.update([&](Settings& s) { s.Mode = stored; });
  return reconnect();
}

Status ConnectionControl::SetTUN(bool on) {
  store_.update([&](Settings& s) { s.TUN = on; });
  if (!on || platform_.isAdmin()) return reconnect();
  page_.pushState();
  return fail(errNeedAdmin());
}

void ConnectionControl::cleanupStaleProxy() {
  if (!store_.get().ProxySet) return;
  if (platform_.systemProxyIsOurs()) (void)platform_.clearSystemProxy();
  store_.update([](Settings& s) { s.ProxySet = false; });
}

void ConnectionControl::startSpeedLoop(std::shared_ptr<tunnel> t) {
  tasks_.start("speed-report", [this, t = std::move(t)](std::stop_token st) { speedLoop(t, st); });
}

void ConnectionControl::setPageShown(bool shown) {
  std::lock_guard lock(mu_);
  pageShown_ = shown;
  speedWake_.notify_all();
}

void ConnectionControl::speedLoop(const std::shared_ptr<tunnel>& t, std::stop_token st) {
  int64_t lastUp = 0, lastDown = 0;
  // An idle connection would say "0, 0" every second, and each event wakes the web engine
  // through a chain of threads and repaints the window: a zero after a zero is not sent.
  bool zeroSent = false;
  auto next = clock_.now() + kSpeedTick;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!pageShown_ && tunnel_ == t) {
        ++speedParked_;
        speedWake_.wait(lock, st, [&] { return pageShown_ || tunnel_ != t; });
        --speedParked_;
        if (st.stop_requested()) return;
        if (tunnel_ != t) {
          lock.unlock();
          page_.send(event::kSpeed, Speed{0, 0});
          return;
        }
        // Shown again: what passed meanwhile is no speed of now.
        lastUp = t->up.load(std::memory_order_relaxed);
        lastDown = t->down.load(std::memory_order_relaxed);
        next = clock_.now() + kSpeedTick;
      }
    }
    if (!clock_.sleepUntil(st, next)) return;
    // Like a ticker: a late tick is not followed by a burst of catch-up ticks.
    next = std::max(next + kSpeedTick, clock_.now());
    bool current;
    {
      std::lock_guard lock(mu_);
      current = tunnel_ == t;
    }
    if (!current) {
      page_.send(event::kSpeed, Speed{0, 0});
      return;
    }
    const int64_t up = t->up.load(std::memory_order_relaxed);
    const int64_t down = t->down.load(std::memory_order_relaxed);
    const Speed now{up - lastUp, down - lastDown};
    if (now != Speed{} || !zeroSent) page_.send(event::kSpeed, now);
    zeroSent = now == Speed{};
    lastUp = up;
    lastDown = down;
  }
}

}  // namespace tavrel
