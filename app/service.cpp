#include "service.h"

#include "connection/coreconfig.h"

#include "buildconfig.h"

namespace tavrel {

const std::string& programVersion() {
  static const std::string v = build::kVersion;
  return v;
}

AppService::AppService(Store& store, ProcessFacts facts, Endpoints endpoints, Runner& runner, Clock& clock,
                       std::shared_ptr<core::LogSink> log, std::unique_ptr<Platform> platform)
    : store(store),
      facts(std::move(facts)),
      endpoints(std::move(endpoints)),
      clock(clock),
      platform(platform ? std::move(platform) : nativePlatform(runner, this->facts)),
      account(store, this->endpoints, clock,
              AccountSession::Hooks{pageHooks(), [this] { connection.Disconnect(); },
                                    [this](const std::string& url) {
                                      if (Shell* shell = app.load()) shell->openURL(url);
                                    }}),
      connection(store, *this->platform, this->endpoints, clock, account, pageHooks(), std::move(log)),
      updater(this->endpoints, this->facts, runner, clock,
              Updater::Hooks{[this](const std::string& name, const EventPayload& p) { send(name, p); },
                             [this] { connection.Disconnect(); },
                             [this] {
                               if (Shell* shell = app.load()) shell->quit();
                             },
                             [this](const std::vector<std::string>& lines) { return this->platform->runPrivileged(lines); }},
              Updater::Options{this->endpoints.trustedCA, build::kUpdatePublicKey, {}}) {}

// The quit task and the account loop go first: a pass may still disconnect through
// connection control, which must outlive it.
AppService::~AppService() {
  tasks.stopAll();
  account.stopLoop();
}

PageHooks AppService::pageHooks() {
  return PageHooks{[this] { emit(); },
                   [this](const std::string& name, const EventPayload& payload) { send(name, payload); }};
}

void AppService::registerEvents(EventTable& table) {
  table.registerEvent(event::kState, PayloadType::State);
  table.registerEvent(event::kSpeed, PayloadType::Speed);
  table.registerEvent(event::kError, PayloadType::Text);
  table.registerEvent(event::kUpdateAvailable, PayloadType::UpdateInfo);
  table.registerEvent(event::kUpdateProgress, PayloadType::UpdateProgress);
}

std::vector<NodeLatency> AppService::MeasureNodes() {
  const std::vector<Node> nodes = account.nodes();
  std::vector<core::hy2::ProbeTarget> targets;
  targets.reserve(nodes.size());
  for (const auto& n : nodes) {
    // A node whose port is no number cannot answer: port 0 fails at once.
    core::hy2::ProbeTarget none;
    none.server = n.Host;
    targets.push_back(probeTarget(n).value_or(none));
  }
  const auto took = core::hy2::probeHandshakes(targets, kLatencyLimit, connection.snapshot().tunActive);
  std::vector<NodeLatency> out;
  out.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    out.push_back({nodes[i].Name, took[i] ? std::optional<int64_t>(took[i]->count()) : std::nullopt});
  }
  return out;
}

State AppService::GetState() {
  const Settings s = store.get();
  const ConnectionControl::Snapshot c = connection.snapshot();
  State st;
  st.LoggedIn = !s.Auth.empty();
  st.Email = s.Email;
  st.Connected = c.connected;
  st.Connecting = c.connecting;
  st.Node = s.Node;
  st.Mode = s.Mode;
  st.Autostart = platform->autostartEnabled();
  st.TUN = s.TUN;
  st.IsAdmin = platform->isAdmin();
  st.Version = programVersion();
  st.Platform = platform->name();
  st.Nodes = account.nodeNames();
  st.ProxyAddr = c.proxyAddr;
  st.TUNActive = c.tunActive;
  st.Problem = c.problem;
  return st;
}

Status AppService::RestartAsAdmin() {
  // A running tunnel comes back in the new copy whatever the TUN wish; otherwise the wish
  // decides, since TUN is what the rights are for.
  const bool connect = connection.snapshot().connected || store.get().TUN;
  if (!platform->relaunchAsAdmin(connect)) return fail("没有获得管理员权限，虚拟网卡未开启");
  // The new copy waits for this process, so the system proxy is ours to restore first.
  connection.Disconnect();
  if (app.load()) {
    // The shell is read again when the time comes: start-up clears it once the loop has
    // ended, which may be before this task wakes.
    tasks.start("relaunch-quit", [this](std::stop_token st) {
      if (!clock.sleepFor(st, kRelaunchQuitDelay)) return;
      if (Shell* shell = app.load()) shell->quit();
    });
  }
  return {};
}

void AppService::beginQuit() {
  account.abortNetwork();
  connection.Disconnect();
}

Status AppService::SetAutostart(bool on) {
  Status st = platform->setAutostart(on);
  // The page's switch shows the file's real presence either way.
  emit();
  return st;
}

void AppService::emit() {
  const State st = GetState();
  send(event::kState, st);
  if (onChange) onChange(st);
}

void AppService::send(const std::string& name, const EventPayload& payload) {
  if (Shell* shell = app.load()) shell->emitEvent(name, payload);
}

}  // namespace tavrel
