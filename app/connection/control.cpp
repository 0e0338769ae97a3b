// Connection control: connecting, disconnecting, and rebuilding a running connection after
// a change of server, mode or TUN. No lock is held across the account service, the core's
// start, the system tools or event delivery; `mu` guards only flags and the tunnel slot.
#include "connection/tunnel.h"
#include "service.h"

namespace tavrel {

Status AppService::Connect() {
  {
    std::lock_guard lock(mu);
    if (tun || connecting) return {};
    connecting = true;
  }
  emit();
  Status result = connect();
  {
    std::lock_guard lock(mu);
    connecting = false;
  }
  emit();
  return result;
}

Status AppService::connect() {
  if (auto st = checkAccount(); !st) return st;
  auto node = pickNode();
  if (!node) return fail(node.error());
  const Settings s = store.get();

  bool tunWanted = s.TUN;
  if (tunWanted && facts.euid != 0) {
    bool fallBack;
    {
      std::lock_guard lock(mu);
      fallBack = noElevate;
    }
    if (!fallBack) return fail(errNeedAdmin());
    tunWanted = false;  // this attempt only; the stored wish stays
  }
  const bool global = s.Mode == "global";

  auto t = startTunnel(global, tunWanted, *node, endpoints.serviceDomains);
  if (!t) return fail(t.error());
  if (auto st = sysproxy.setSystemProxy((*t)->addr()); !st) {
    (*t)->close();
    return fail("设置系统代理失败：" + st.error().text());
  }
  store.update([&](Settings& st) {
    st.ProxySet = true;
    st.Node = node->Name;
  });
  {
    std::lock_guard lock(mu);
    tun = *t;
  }
  startSpeedLoop(*t);
  return {};
}

Status AppService::ConnectAuto() {
  {
    std::lock_guard lock(mu);
    noElevate = true;
  }
  Status result = Connect();
  {
    std::lock_guard lock(mu);
    noElevate = false;
  }
  return result;
}

void AppService::Disconnect() {
  std::shared_ptr<tunnel> t;
  {
    std::lock_guard lock(mu);
    t = std::exchange(tun, nullptr);
  }
  if (!t) return;
  (void)sysproxy.clearSystemProxy();
  store.update([](Settings& s) { s.ProxySet = false; });
  t->close();
  emit();
}

Status AppService::Toggle() {
  if (!GetState().Connected) return Connect();
  Disconnect();
  return {};
}

Status AppService::reconnect() {
  if (GetState().Connected) {
    Disconnect();
    return Connect();
  }
  emit();
  return {};
}

Status AppService::SelectNode(const std::string& name) {
  store.update([&](Settings& s) { s.Node = name; });
  return reconnect();
}

Status AppService::SetMode(const std::string& mode) {
  const std::string stored = mode == "global" ? "global" : "smart";
  store.update([&](Settings& s) { s.Mode = stored; });
  return reconnect();
}

Status AppService::SetTUN(bool on) {
  store.update([&](Settings& s) { s.TUN = on; });
  if (!on || facts.euid == 0) return reconnect();
  emit();
  return fail(errNeedAdmin());
}

}  // namespace tavrel
