#include "service.h"

#include "buildconfig.h"
#include "connection/tunnel.h"

namespace tavrel {

const std::string& programVersion() {
  static const std::string v = build::kVersion;
  return v;
}

AppService::AppService(Store& store, ProcessFacts facts, Endpoints endpoints, Runner& runner)
    : store(store), facts(std::move(facts)), endpoints(std::move(endpoints)), runner(runner) {}

AppService::~AppService() { tasks.stopAll(); }

void AppService::registerEvents(EventTable& table) {
  table.registerEvent(event::kState, PayloadType::State);
  table.registerEvent(event::kSpeed, PayloadType::Speed);
  table.registerEvent(event::kError, PayloadType::Text);
  table.registerEvent(event::kUpdateAvailable, PayloadType::UpdateInfo);
  table.registerEvent(event::kUpdateProgress, PayloadType::UpdateProgress);
}

State AppService::GetState() {
  std::lock_guard lock(mu);
  return stateLocked();
}

State AppService::stateLocked() {
  const Settings s = store.get();
  State st;
  st.LoggedIn = !s.Auth.empty();
  st.Email = s.Email;
  st.Connected = tun != nullptr;
  st.Connecting = connecting;
  st.Node = s.Node;
  st.Mode = s.Mode;
  st.Autostart = autostartEnabled(facts);
  st.TUN = s.TUN;
  st.IsAdmin = facts.euid == 0;
  st.Version = programVersion();
  st.Nodes.reserve(nodes.size());
  for (const auto& n : nodes) st.Nodes.push_back(n.Name);
  if (tun) {
    st.ProxyAddr = tun->addr();
    st.TUNActive = tun->tunOn();
  }
  return st;
}

void AppService::emit() {
  const State st = GetState();
  send(event::kState, st);
  if (onChange) onChange(st);
}

void AppService::cleanupStaleProxy() {
  if (!store.get().ProxySet) return;
  if (sysproxy.systemProxyIsOurs()) (void)sysproxy.clearSystemProxy();
  store.update([](Settings& s) { s.ProxySet = false; });
}

void AppService::startSpeedLoop(std::shared_ptr<tunnel> t) {
  tasks.start([this, t = std::move(t)](std::stop_token st) { speedLoop(t, st); });
}

void AppService::speedLoop(const std::shared_ptr<tunnel>& t, std::stop_token st) {
  int64_t lastUp = 0, lastDown = 0;
  auto next = std::chrono::steady_clock::now() + speedTick;
  while (tasks.sleepUntil(st, next)) {
    // Like a ticker: a late tick is not followed by a burst of catch-up ticks.
    next = std::max(next + speedTick, std::chrono::steady_clock::now());
    bool current;
    {
      std::lock_guard lock(mu);
      current = tun == t;
    }
    if (!current) {
      send(event::kSpeed, Speed{0, 0});
      return;
    }
    const int64_t up = t->up.load(std::memory_order_relaxed);
    const int64_t down = t->down.load(std::memory_order_relaxed);
    send(event::kSpeed, Speed{up - lastUp, down - lastDown});
    lastUp = up;
    lastDown = down;
  }
}

void AppService::send(const std::string& name, const EventPayload& payload) {
  if (app) app->emitEvent(name, payload);
}

}  // namespace tavrel
