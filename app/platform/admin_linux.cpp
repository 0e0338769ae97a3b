// Linux: the desktop's proxy settings, pkexec for root, and TUN without a root program. The
// web view will not start as root with its sandbox on, so the program file is given
// CAP_NET_ADMIN once (setcap through pkexec) and the program restarts as the same user,
// now holding it. (The web view then runs without its sandbox too, since Chromium refuses
// it in a process with capabilities; it shows only our own built-in page.)
#include <unistd.h>

#include "platform/admin.h"
#include "platform/platform.h"
#include "platform/quote.h"
#include "platform/sysproxy_linux.h"

namespace tavrel {

namespace {

class LinuxPlatform final : public Platform {
 public:
  LinuxPlatform(Runner& runner, ProcessFacts facts, LinuxTools tools)
      : runner_(runner), facts_(std::move(facts)), tools_(tools), proxy_(runner, tools, facts_.desktop, facts_.kdeVersion) {}

  std::string name() const override { return "linux"; }
  bool isAdmin() const override { return facts_.euid == 0 || facts_.netAdmin; }

  Status setSystemProxy(const std::string& listen) override { return proxy_.setSystemProxy(listen); }
  Status clearSystemProxy() override { return proxy_.clearSystemProxy(); }
  bool systemProxyIsOurs() override { return proxy_.systemProxyIsOurs(); }
  Status runPrivileged(const std::vector<std::string>& lines) override { return proxy_.runPrivileged(lines); }

  Status relaunchAsAdmin(bool connect) override {
    if (!facts_.ownPath) return fail(facts_.ownPath.error());
    const std::string& path = *facts_.ownPath;
    if (auto st = proxy_.runPrivileged({shellQuote(tools_.setcap) + " cap_net_admin+ep " + shellQuote(path)}); !st) {
      return st;
    }
    // The capability takes effect when the file is run anew; the new copy is the user's.
    auto r = runner_.run(tools_.sh, {"-c", relaunchLine(path, facts_.args, connect, facts_.pid)});
    if (!r) return fail(r.error());
    if (r->exitCode != 0) return fail("exit status " + std::to_string(r->exitCode) + ": " + r->err);
    return {};
  }

  std::string launchAgentPath() const override { return autostartEntryPath(facts_); }
  bool autostartEnabled() const override {
    return facts_.userConfigDir() && ::access(autostartEntryPath(facts_).c_str(), F_OK) == 0;
  }
  Status setAutostart(bool on) override { return setAutostartEntry(facts_, on); }

 private:
  Runner& runner_;
  const ProcessFacts facts_;
  const LinuxTools tools_;
  LinuxProxy proxy_;
};

}  // namespace

std::unique_ptr<Platform> linuxPlatform(Runner& runner, ProcessFacts facts, LinuxTools tools) {
  return std::make_unique<LinuxPlatform>(runner, std::move(facts), std::move(tools));
}

std::unique_ptr<Platform> nativePlatform(Runner& runner, const ProcessFacts& facts) {
  return linuxPlatform(runner, facts);
}

}  // namespace tavrel
