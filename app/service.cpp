#include "service.h"

#include "buildconfig.h"
#include "platform/sysproxy_darwin.h"

namespace tavrel {

const std::string& programVersion() {
  static const std::string v = build::kVersion;
  return v;
}

AppService::AppService(Store& store, ProcessFacts facts, Endpoints endpoints, Runner& runner, Clock& clock,
                       std::shared_ptr<core::LogSink> log)
    : store(store),
      facts(std::move(facts)),
      endpoints(std::move(endpoints)),
      account(store, this->endpoints, clock,
              AccountSession::Hooks{pageHooks(), [this] { connection.Disconnect(); },
                                    [this](const std::string& url) {
                                      if (app) app->openURL(url);
                                    }}),
      connection(store, this->facts, this->endpoints, runner, clock, account, pageHooks(), std::move(log)),
      updater(this->endpoints, this->facts, runner, clock,
              Updater::Hooks{[this](const std::string& name, const EventPayload& p) { send(name, p); },
                             [this] { connection.Disconnect(); },
                             [this] {
                               if (app) app->quit();
                             },
                             [&runner](const std::vector<std::string>& lines) {
                               return SystemProxy(runner).runPrivileged(lines);
                             }},
              Updater::Options{"", build::kUpdatePublicKey, {}}) {}

// The account loop goes first: a pass may still disconnect through connection control,
// which must outlive it.
AppService::~AppService() { account.stopLoop(); }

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
  st.Autostart = autostartEnabled(facts);
  st.TUN = s.TUN;
  st.IsAdmin = facts.euid == 0;
  st.Version = programVersion();
  st.Nodes = account.nodeNames();
  st.ProxyAddr = c.proxyAddr;
  st.TUNActive = c.tunActive;
  return st;
}

void AppService::emit() {
  const State st = GetState();
  send(event::kState, st);
  if (onChange) onChange(st);
}

void AppService::send(const std::string& name, const EventPayload& payload) {
  if (app) app->emitEvent(name, payload);
}

}  // namespace tavrel
