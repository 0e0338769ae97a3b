// Linux: the desktop's proxy settings, pkexec for root, and TUN without a right on the
// program. The program never runs as root and never holds a capability, so the web view
// keeps its sandbox: TUN's right belongs to a small helper (tavrel-tun-helper) with
// CAP_NET_ADMIN on its file, root's and not writable by anyone else. The package installs
// it; without the package, relaunchAsAdmin copies the helper built beside the program (and
// its polkit action, which the helper asks before it serves a user) into place through
// pkexec, sets the capability there, and starts the program anew.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/admin.h"
#include "platform/platform.h"
#include "platform/quote.h"
#include "platform/sysproxy_linux.h"

namespace tavrel {

namespace {

// A helper the core may use: root's file, writable by nobody else, with a capability on it.
bool usableHelper(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return false;
  }
  return ::getxattr(path.c_str(), "security.capability", nullptr, 0) > 0;
}

// The helper built or shipped with this program: beside it, or in the build tree's helper/.
Result<std::string> helperBeside(const std::string& ownPath) {
  const auto slash = ownPath.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : ownPath.substr(0, slash);
  for (const std::string& p : {dir + "/tavrel-tun-helper", dir + "/../helper/tavrel-tun-helper"}) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  return fail("找不到 TUN 助手程序 tavrel-tun-helper（应在 " + dir + " 中）");
}

class LinuxPlatform final : public Platform {
 public:
  LinuxPlatform(Runner& runner, ProcessFacts facts, LinuxTools tools)
      : runner_(runner), facts_(std::move(facts)), tools_(tools), proxy_(runner, tools, facts_.desktop, facts_.kdeVersion) {}

  std::string name() const override { return "linux"; }
  bool isAdmin() const override { return ownRight() || !installedHelper().empty(); }
  std::string tunHelper() const override { return ownRight() ? std::string() : installedHelper(); }

  Status setSystemProxy(const std::string& listen) override { return proxy_.setSystemProxy(listen); }
  Status clearSystemProxy() override { return proxy_.clearSystemProxy(); }
  bool systemProxyIsOurs() override { return proxy_.systemProxyIsOurs(); }
  Status runPrivileged(const std::vector<std::string>& lines) override { return proxy_.runPrivileged(lines); }

  Status relaunchAsAdmin(bool connect) override {
    if (!facts_.ownPath) return fail(facts_.ownPath.error());
    const std::string& path = *facts_.ownPath;
    auto helper = helperBeside(path);
    if (!helper) return fail(helper.error());
    const std::string policy = helper->substr(0, helper->rfind('/') + 1) + "com.tavrel.tun.policy";
    if (::access(policy.c_str(), R_OK) != 0) return fail("找不到 TUN 助手的授权配置：" + policy);
    const std::string& dest = tools_.tunHelpers.back();
    const std::string install = shellQuote(tools_.install) + " -D -o root -g root -m ";
    // Copied, so the file that holds the right is root's and no user can change it.
    if (auto st = proxy_.runPrivileged({install + "0644 " + shellQuote(policy) + " " + shellQuote(tools_.polkitAction) +
                                        " && " + install + "0755 " + shellQuote(*helper) + " " + shellQuote(dest) +
                                        " && " + shellQuote(tools_.setcap) + " cap_net_admin+ep " + shellQuote(dest)});
        !st) {
      return st;
    }
    // The new copy is the user's, as this one, and finds the helper in place.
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
  bool ownRight() const { return facts_.euid == 0 || facts_.netAdmin; }
  std::string installedHelper() const {
    for (const auto& p : tools_.tunHelpers) {
      if (usableHelper(p)) return p;
    }
    return {};
  }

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
