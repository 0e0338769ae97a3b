// The Linux desktop layer: the GNOME proxy settings for real through gsettings (kept in a
// private key file, never the desktop's own settings), KDE's through the recording runner,
// pkexec, and the capability relaunch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "platform/quote.h"
#include "platform/sysproxy_darwin.h"
#include "platform/sysproxy_linux.h"
#include "service.h"
#include "support/fake_runner.h"
#include "support/tempdir.h"

using namespace tavrel;
using tavrel::testing::FakeRunner;
using tavrel::testing::RunCall;
using tavrel::testing::TempDir;

namespace {

// Runs every tool with the settings backend pointed at a key file under `configHome`.
class PrivateSettingsRunner final : public Runner {
 public:
  explicit PrivateSettingsRunner(std::string configHome) : home_(std::move(configHome)) {}
  Result<RunResult> run(const std::string& path, const std::vector<std::string>& args) override {
    std::vector<std::string> all = {"-i", "PATH=/usr/bin:/bin", "GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home_,
                                    "HOME=" + home_, path};
    all.insert(all.end(), args.begin(), args.end());
    return real_.run("/usr/bin/env", all);
  }

 private:
  std::string home_;
  ProcessRunner real_;
};

std::string get(Runner& r, const std::string& schema, const std::string& key) {
  auto out = r.run("/usr/bin/gsettings", {"get", schema, key});
  if (!out || out->exitCode != 0) return "failed: " + (out ? out->err : out.error().text());
  return out->out;
}

}  // namespace

TEST(LinuxProxy, GnomeSettingsRoundTrip) {
  TempDir dir;
  PrivateSettingsRunner runner(dir.path());
  ProcessFacts f;
  f.euid = 1000;
  f.home = dir.path();
  auto platform = linuxPlatform(runner, f);

  EXPECT_FALSE(platform->systemProxyIsOurs());
  ASSERT_TRUE(platform->setSystemProxy("127.0.0.1:17890").has_value());
  const char* proxy = "org.gnome.system.proxy";
  EXPECT_EQ(get(runner, proxy, "mode"), "'manual'\n");
  for (const char* scheme : {"http", "https", "socks"}) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ(get(runner, std::string(proxy) + "." + scheme, "host"), "'127.0.0.1'\n");
    EXPECT_EQ(get(runner, std::string(proxy) + "." + scheme, "port"), "17890\n");
  }
  EXPECT_EQ(get(runner, proxy, "ignore-hosts"),
            "['localhost', '127.0.0.1', '10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16', '*.local', '169.254.0.0/16']\n");
  EXPECT_TRUE(platform->systemProxyIsOurs());
  // The writes went to the private key file.
  EXPECT_NE(tavrel::testing::readFile(dir / "glib-2.0/settings/keyfile").find("17890"), std::string::npos);

  ASSERT_TRUE(platform->clearSystemProxy().has_value());
  EXPECT_EQ(get(runner, proxy, "mode"), "'none'\n");
  EXPECT_EQ(get(runner, std::string(proxy) + ".http", "host"), "'127.0.0.1'\n");  // only the mode goes off
  EXPECT_FALSE(platform->systemProxyIsOurs());

  // A proxy pointing elsewhere is not ours: the stale clean-up leaves it alone.
  ASSERT_TRUE(platform->setSystemProxy("[::1]:8080").has_value());
  EXPECT_EQ(get(runner, std::string(proxy) + ".http", "host"), "'::1'\n");
  EXPECT_FALSE(platform->systemProxyIsOurs());
}

TEST(LinuxProxy, StaleProxyIsSwitchedOffAtStart) {
  TempDir dir;
  PrivateSettingsRunner runner(dir.path());
  ProcessFacts f;
  f.euid = 1000;
  f.home = dir.path();
  auto store = Store::openIn(dir / "korvane");
  ASSERT_TRUE(linuxPlatform(runner, f)->setSystemProxy("127.0.0.1:23456").has_value());
  store->update([](Settings& s) { s.ProxySet = true; });

  AppService svc(*store, f, Endpoints::forOrigin("http://127.0.0.1:1", "w.invalid"), runner, Clock::system(), nullptr,
                 linuxPlatform(runner, f));
  svc.cleanupStaleProxy();
  EXPECT_EQ(get(runner, "org.gnome.system.proxy", "mode"), "'none'\n");
  EXPECT_FALSE(store->get().ProxySet);
  EXPECT_EQ(svc.GetState().Platform, "linux");
}

TEST(LinuxProxy, KdeSessionWritesKioslavercToo) {
  FakeRunner runner;
  LinuxTools tools;
  tools.gsettings = "/nonexistent/gsettings";  // a KDE desktop without the GNOME tools
  ProcessFacts f;
  f.desktop = "KDE";
  f.kdeVersion = "6";
  auto platform = linuxPlatform(runner, f, tools);

  auto key = [](const std::string& k, const std::string& v) {
    return RunCall{"/usr/bin/kwriteconfig6", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", k, v}};
  };
  const RunCall notify{"/usr/bin/dbus-send",
                       {"--type=signal", "/KIO/Scheduler", "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"}};
  ASSERT_TRUE(platform->setSystemProxy("127.0.0.1:17890").has_value());
  EXPECT_EQ(runner.calls(),
            (std::vector<RunCall>{key("httpProxy", "http://127.0.0.1 17890"), key("httpsProxy", "http://127.0.0.1 17890"),
                                  key("socksProxy", "socks://127.0.0.1 17890"),
                                  key("NoProxyFor",
                                      "localhost,127.0.0.1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,*.local,169.254.0.0/16"),
                                  key("ProxyType", "1"), notify}));

  runner.respond = [](const RunCall& c) -> Result<RunResult> {
    if (c.path != "/usr/bin/kreadconfig6") return RunResult{0, "", ""};
    return RunResult{0, c.args.back() == "ProxyType" ? "1\n" : "http://127.0.0.1 17890\n", ""};
  };
  EXPECT_TRUE(platform->systemProxyIsOurs());
  const size_t before = runner.calls().size();
  ASSERT_TRUE(platform->clearSystemProxy().has_value());
  auto calls = runner.calls();
  EXPECT_EQ(std::vector<RunCall>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<RunCall>{key("ProxyType", "0"), notify}));

  // A failing tool is reported with its own words.
  runner.respond = [](const RunCall&) -> Result<RunResult> { return RunResult{1, "", "kioslaverc: read-only\n"}; };
  auto failed = platform->setSystemProxy("127.0.0.1:17890");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "kwriteconfig6: exit status 1: kioslaverc: read-only");
}

// TUN's right goes to the helper, never to the program: pkexec copies the helper built beside
// the program to a root-owned place and sets the capability there, then the program starts anew.
TEST(LinuxAdmin, PkexecInstallsTheHelperAndRelaunches) {
  FakeRunner runner;
  TempDir dir;
  const std::string program = dir / "my apps/tav'rel";
  tavrel::testing::writeFile(program, "");
  tavrel::testing::writeFile(dir / "my apps/tavrel-tun-helper", "");
  tavrel::testing::writeFile(dir / "my apps/com.tavrel.tun.policy", "");
  ProcessFacts f;
  f.euid = 1000;
  f.pid = 321;
  f.ownPath = program;
  f.args = {"tavrel", "--autostart", "--verbose"};
  LinuxTools tools;
  tools.tunHelpers = {dir / "lib/tavrel-tun-helper"};
  tools.polkitAction = dir / "actions/com.tavrel.tun.policy";
  auto platform = linuxPlatform(runner, f, tools);
  EXPECT_FALSE(platform->isAdmin());
  EXPECT_EQ(platform->name(), "linux");

  ASSERT_TRUE(platform->relaunchAsAdmin(true).has_value());
  const std::string dest = shellQuote(dir / "lib/tavrel-tun-helper");
  EXPECT_EQ(runner.calls(),
            (std::vector<RunCall>{
                {"/usr/bin/pkexec",
                 {"/bin/sh", "-c",
                  "'/usr/bin/install' -D -o root -g root -m 0644 " + shellQuote(dir / "my apps/com.tavrel.tun.policy") +
                      " " + shellQuote(dir / "actions/com.tavrel.tun.policy") +
                      " && '/usr/bin/install' -D -o root -g root -m 0755 " +
                      shellQuote(dir / "my apps/tavrel-tun-helper") + " " + dest + " && '/usr/sbin/setcap' cap_net_admin+ep " +
                      dest}},
                {"/bin/sh", {"-c", shellQuote(program) + " '--verbose' --connect --wait-pid=321 > /dev/null 2>&1 &"}}}));

  // Without a helper beside the program there is nothing to install, and no password is asked.
  FakeRunner untouched;
  ProcessFacts alone = f;
  alone.ownPath = dir / "elsewhere/tavrel";
  auto missing = linuxPlatform(untouched, alone, tools)->relaunchAsAdmin(false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("tavrel-tun-helper"), std::string::npos);
  EXPECT_TRUE(untouched.calls().empty());

  struct Case {
    int exit;
    const char* out;
    const char* error;
  };
  const Case failures[] = {
      {126, "Error executing command as another user: Request dismissed\n", "已取消授权"},
      {127, "Error executing command as another user: Not authorized\n",
       "exit status 127: Error executing command as another user: Not authorized"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.exit);
    FakeRunner refusing;
    refusing.respond = [&](const RunCall&) -> Result<RunResult> { return RunResult{c.exit, "", c.out}; };
    auto st = linuxPlatform(refusing, f, tools)->relaunchAsAdmin(false);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(refusing.calls().size(), 1u) << "no new copy without the helper";
  }

  // A process holding the capability (or root) opens TUN itself, without the helper.
  f.netAdmin = true;
  EXPECT_TRUE(linuxPlatform(runner, f, tools)->isAdmin());
  EXPECT_EQ(linuxPlatform(runner, f, tools)->tunHelper(), "");
  f.netAdmin = false;
  f.euid = 0;
  EXPECT_TRUE(linuxPlatform(runner, f, tools)->isAdmin());
}

// The real commands: the privileged line through a real shell (root stands in for pkexec
// here), the real install and setcap from a folder with blanks and quotes, and the new copy
// started. The capability sits on the root-owned copy of the helper; the program has none.
TEST(LinuxAdmin, InstallsTheHelperWithItsCapabilityAndStartsTheNewCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "setcap needs root";
  TempDir dir;
  const std::string program = dir / "my apps/tav'rel";
  const std::string fifo = dir / "words";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  tavrel::testing::writeFile(program, "#!/bin/sh\n{ printf '%s\\0' \"$0\" \"$@\"; } > " + shellQuote(fifo) + "\n");
  ::chmod(program.c_str(), 0755);
  tavrel::testing::writeFile(dir / "my apps/tavrel-tun-helper", "#!/bin/sh\n");
  tavrel::testing::writeFile(dir / "my apps/com.tavrel.tun.policy", "<policyconfig/>\n");
  const std::string installed = dir / "lib/tavrel/tavrel-tun-helper";
  const std::string action = dir / "actions/com.tavrel.tun.policy";

  ProcessFacts f;
  f.euid = 1000;
  f.pid = 99;
  f.ownPath = program;
  f.args = {program, "--autostart"};
  LinuxTools tools;
  tools.pkexec = "/usr/bin/env";  // runs its arguments as they are, as we are root already
  tools.tunHelpers = {installed};
  tools.polkitAction = action;
  ProcessRunner runner;
  auto words = std::async(std::launch::async, [&] { return tavrel::testing::readFile(fifo); });
  struct Release {
    std::string fifo;
    ~Release() { ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); }
  } release{fifo};

  auto st = linuxPlatform(runner, f, tools)->relaunchAsAdmin(true);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  auto caps = runner.run("/usr/sbin/getcap", {installed, program});
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->out, installed + " cap_net_admin=ep\n");
  struct stat file{};
  ASSERT_EQ(::stat(installed.c_str(), &file), 0);
  EXPECT_EQ(file.st_uid, 0u);
  EXPECT_EQ(file.st_mode & 07777, 0755u);
  EXPECT_EQ(tavrel::testing::readFile(action), "<policyconfig/>\n");
  // This copy and the next see the helper: TUN goes through it.
  auto after = linuxPlatform(runner, f, tools);
  EXPECT_TRUE(after->isAdmin());
  EXPECT_EQ(after->tunHelper(), installed);
  ASSERT_EQ(words.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(words.get(), program + '\0' + "--connect" + '\0' + "--wait-pid=99" + '\0');
}
