// The Mac: the system proxy through networksetup, administrator rights through osascript's
// password dialog, TUN as the superuser (the relaunched copy runs as root), the login item
// as a launch agent.
#include "platform/admin.h"
#include "platform/platform.h"
#include "platform/sysproxy_darwin.h"

namespace tavrel {

namespace {

class DarwinPlatform final : public Platform {
 public:
  DarwinPlatform(Runner& runner, ProcessFacts facts, DarwinTools tools)
      : facts_(std::move(facts)), proxy_(runner, std::move(tools)) {}

  std::string name() const override { return "darwin"; }
  bool isAdmin() const override { return facts_.euid == 0; }

  Status setSystemProxy(const std::string& listen) override { return proxy_.setSystemProxy(listen); }
  Status clearSystemProxy() override { return proxy_.clearSystemProxy(); }
  bool systemProxyIsOurs() override { return proxy_.systemProxyIsOurs(); }
  Status runPrivileged(const std::vector<std::string>& lines) override { return proxy_.runPrivileged(lines); }

  Status relaunchAsAdmin(bool connect) override {
    if (!facts_.ownPath) return fail(facts_.ownPath.error());
    return proxy_.runPrivileged({relaunchLine(*facts_.ownPath, facts_.args, connect, facts_.pid)});
  }

  std::string launchAgentPath() const override { return tavrel::launchAgentPath(facts_); }
  bool autostartEnabled() const override { return tavrel::autostartEnabled(facts_); }
  Status setAutostart(bool on) override { return tavrel::setAutostart(facts_, on); }

 private:
  const ProcessFacts facts_;
  SystemProxy proxy_;
};

}  // namespace

std::unique_ptr<Platform> darwinPlatform(Runner& runner, ProcessFacts facts, DarwinTools tools) {
  return std::make_unique<DarwinPlatform>(runner, std::move(facts), std::move(tools));
}

}  // namespace tavrel
