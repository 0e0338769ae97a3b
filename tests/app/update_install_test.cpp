// The install: a real ZIP over local HTTPS, stand-ins for the macOS-only tools on the
// runner's path, the replacement script under the real /bin/sh, and the write probe in a
// mount namespace of the test's own.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "platform/bundle.h"
#include "platform/quote.h"
#include "platform/sysproxy_darwin.h"
#include "support/eventually.h"
#include "update_fixture.h"

using namespace tavrel;
using namespace tavrel::testing;
namespace fs = std::filesystem;

namespace {

void writeExecutable(const std::string& path, const std::string& text) {
  writeFile(path, text);
  ::chmod(path.c_str(), 0755);
}

std::string randomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Moves this thread into a mount namespace of its own whose changes reach no other; false
// when the system does not allow it.
bool privateMountNamespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

struct Unmount {
  std::string path;
  ~Unmount() {
    if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
  }
};

struct Install : ::testing::Test {
  TempDir dir;
  UpdateSite site;
  ManualClock clock;
  ProcessRunner runner;
  UpdateHooks hooks;
  ProcessFacts facts;
  Endpoints endpoints;
  std::string bundle;
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

  void SetUp() override {
    facts.euid = ::geteuid();
    facts.pid = endedPid();
    facts.tmpDir = dir / "tmp";
    fs::create_directories(facts.tmpDir);
    // A blank and a single quote on the way to the bundle.
    bundle = dir / "My Apps/it's here/Tavrel.app";
    writeFile(bundle + "/Contents/MacOS/tavrel", "old");
    writeFile(bundle + "/Contents/Info.plist", "old plist");
    facts.ownPath = bundle + "/Contents/MacOS/tavrel";

    // ditto's two uses: "-x -k ARCHIVE DIR" unpacks a ZIP, "SRC DST" copies a folder.
    writeExecutable(dir / "bin/ditto",
                    "#!/bin/sh\n"
                    "if [ \"$1\" = -x ] && [ \"$2\" = -k ]; then exec unzip -q \"$3\" -d \"$4\"; fi\n"
                    "exec cp -R \"$1\" \"$2\"\n");
    // A copy that fails half-way, leaving a partial folder behind.
    writeExecutable(dir / "badbin/ditto",
                    "#!/bin/sh\nfor last; do :; done\nmkdir -p \"$last\" && echo partial > \"$last/partial\"\n"
                    "echo '  ditto: No space left on device ' >&2\nexit 1\n");
    for (const char* b : {"bin", "badbin"}) {
      writeExecutable(dir / (std::string(b) + "/open"), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened") + "'\n");
      writeExecutable(dir / (std::string(b) + "/xattr"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir / "xattr") + "'\n");
    }
    // The script finds ditto and open on the path, as on the Mac.
    ::setenv("PATH", ((dir / "bin") + ":" + oldPath).c_str(), 1);

    endpoints.manifestURLs = {site.url("/update/version.json")};
    endpoints.updateHosts = {site.host(), "127.0.0.1:1"};
  }
  void TearDown() override { ::setenv("PATH", oldPath.c_str(), 1); }

  UpdateTools standIns(const std::string& bin = "bin") {
    return UpdateTools{dir / (bin + "/ditto"), dir / (bin + "/xattr"), "/bin/sh"};
  }
  std::unique_ptr<Updater> make(Runner& r, UpdateTools tools) {
    return std::make_unique<Updater>(endpoints, facts, r, clock, hooks.hooks(),
                                     Updater::Options{site.caFile(), "", std::move(tools)});
  }
  std::unique_ptr<Updater> make() { return make(runner, standIns()); }

  // A ZIP made now from these files (relative path -> content).
  std::string makeZip(const std::map<std::string, std::string>& files) {
    static int n = 0;
    const std::string src = dir / ("zipsrc" + std::to_string(++n));
    for (const auto& [path, content] : files) writeFile(src + "/" + path, content);
    const std::string zip = src + ".zip";
    auto r = runner.run("/bin/sh", {"-c", "cd \"$1\" && zip -qr \"$2\" .", "sh", src, zip});
    EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().text());
    return readFile(zip);
  }
  std::string newBundleZip() {
    return makeZip({{"Tavrel.app/Contents/MacOS/tavrel", "new"},
                    {"Tavrel.app/Contents/Info.plist", "new plist"},
                    {"Tavrel.app/Contents/Resources/blob", randomBytes(300 * 1024)},
                    {"Zz.app/Contents/MacOS/zz", "not this one"}});
  }
  // Publishes `archive` and checks, so the release is the one an install takes.
  void publish(const std::string& archive, Served served, nlohmann::json overrides = nlohmann::json::object()) {
    served.body = archive;
    site.serve("/dl/Tavrel-2.3.0.zip", std::move(served));
    nlohmann::json rel{{"version", "2.3.0"},
                       {"url", site.url("/dl/Tavrel-2.3.0.zip")},
                       {"sha256", sha256Hex(archive)},
                       {"size", archive.size()}};
    if (overrides.is_object()) rel.update(overrides);
    site.manifest(rel);
  }
  void check(Updater& up) { ASSERT_TRUE(up.CheckUpdate().has_value()); }
  std::string work() const { return facts.tmpDir + "/brisel-update"; }
  std::string archivePath() const { return work() + "/BriselVPN-2.3.0.zip"; }
};

TEST_F(Install, RealZipStreamsVerifiesAndSwapsTheBundle) {
  const std::string zip = newBundleZip();
  ASSERT_GT(zip.size(), 200000u);
  Served served;
  served.pauses = {0, 64 * 1024};
  // A digest in capitals matches the computed lowercase one.
  std::string upper = sha256Hex(zip);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish(zip, served, {{"sha256", upper}});
  auto up = make();
  check(*up);

  auto install = std::async(std::launch::async, [&] { return up->InstallUpdate(); });
  // Time moves only while the server holds back, so each move gives exactly one event.
  ASSERT_TRUE(site.requested.waitFor(std::chrono::seconds(60)));
  clock.advance(std::chrono::seconds(1));
  site.gate(0).open();
  ASSERT_TRUE(hooks.waitForEvents(1));
  clock.advance(std::chrono::seconds(1));
  site.gate(1).open();
  ASSERT_EQ(install.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto done = install.get();
  ASSERT_TRUE(done.has_value()) << done.error().text();

  const auto size = static_cast<int64_t>(zip.size());
  const auto ev = hooks.events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].Stage, "downloading");
  EXPECT_EQ(ev[1].Stage, "downloading");
  EXPECT_GT(ev[0].Done, 0);
  EXPECT_LE(ev[0].Done, 64 * 1024);
  EXPECT_GT(ev[1].Done, ev[0].Done);
  EXPECT_LT(ev[1].Done, static_cast<int64_t>(zip.size()));
  EXPECT_EQ(ev[0].Total, size);
  EXPECT_EQ(ev[2], (UpdateProgress{size, size, "verifying", ""}));
  EXPECT_EQ(ev[3], (UpdateProgress{size, size, "installing", ""}));
  EXPECT_EQ(readFile(archivePath()), zip);

  // The first bundle in name order, cleared of quarantine, the connection closed first.
  const std::string fresh = work() + "/stage/Tavrel.app";
  EXPECT_EQ(readFile(dir / "xattr"), "-dr com.apple.quarantine " + fresh + "\n");
  EXPECT_EQ(hooks.steps(), std::vector<std::string>{"disconnect"});
  const std::string script = work() + "/apply-update.sh";
  EXPECT_EQ(readFile(script), applyUpdateScript(facts.pid, bundle, fresh));
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The application quits half a second later, through the shell.
  ASSERT_TRUE(clock.waitForSleep(1));
  EXPECT_EQ(clock.nextWake(), Updater::kQuitDelay);
  EXPECT_EQ(hooks.quitted.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.advance(Updater::kQuitDelay);
  EXPECT_EQ(hooks.quitted.wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // The detached script has swapped the bundle and reopened it.
  ASSERT_TRUE(eventually([&] { return readFile(dir / "opened") == bundle + "\n"; })) << readFile(dir / "opened");
  EXPECT_EQ(readFile(bundle + "/Contents/MacOS/tavrel"), "new");
  EXPECT_EQ(readFile(bundle + "/Contents/Info.plist"), "new plist");
  EXPECT_FALSE(fs::exists(bundle + ".old"));
}

TEST_F(Install, ScriptTextIsExact) {
  EXPECT_EQ(applyUpdateScript(4242, "/Applications/It's Tavrel.app", "/tmp/brisel-update/stage/Tavrel.app"),
            "\n"
            "pid=4242\n"
            "for i in $(seq 1 50); do kill -0 $pid 2>/dev/null || break; sleep 0.2; done\n"
            "rm -rf '/Applications/It'\\''s Tavrel.app'.old\n"
            "if [ ! -e '/Applications/It'\\''s Tavrel.app'.old ] && "
            "mv '/Applications/It'\\''s Tavrel.app' '/Applications/It'\\''s Tavrel.app'.old; then "
            "if ditto '/tmp/brisel-update/stage/Tavrel.app' '/Applications/It'\\''s Tavrel.app'; then "
            "rm -rf '/Applications/It'\\''s Tavrel.app'.old; else rm -rf '/Applications/It'\\''s Tavrel.app'; "
            "mv '/Applications/It'\\''s Tavrel.app'.old '/Applications/It'\\''s Tavrel.app'; fi; fi\n"
            "open '/Applications/It'\\''s Tavrel.app'\n");
  EXPECT_EQ(archiveName("2.3.0"), "BriselVPN-2.3.0.zip");
  EXPECT_EQ(archiveName("../../x y'$(z)"), "BriselVPN-.._.._x_y___z_.zip");
}

// Whichever step of the swap fails, the bundle's path holds a whole bundle that is opened:
// the new one once it is in place, else the old one; never a half-deleted one, never none.
TEST_F(Install, ScriptUnderTheRealShellAlwaysLeavesABundleThatOpens) {
  writeExecutable(dir / "mvfail/mv", "#!/bin/sh\necho 'mv: cannot move' >&2\nexit 1\n");
  // Removing a ".old" folder fails half-way: part of it is gone, the rest stays.
  writeExecutable(dir / "rmfail/rm",
                  "#!/bin/sh\nfor last; do :; done\n"
                  "case \"$last\" in *.old) if [ -e \"$last\" ]; then /bin/rm -f \"$last/Contents/Info.plist\"; "
                  "echo 'rm: Operation not permitted' >&2; exit 1; fi;; esac\nexec /bin/rm \"$@\"\n");
  struct Case {
    const char* name;
    std::string path;  // stand-ins first
    bool leftover;     // a ".old" from an earlier update is there
    const char* want;  // the bundle that opens
    bool oldKept;      // a ".old" remains afterwards
  };
  const std::string ok = dir / "bin", badDitto = dir / "badbin";
  const Case cases[] = {
      {"all steps succeed", ok, true, "new", false},
      {"moving the bundle aside fails", (dir / "mvfail") + ":" + ok, false, "old", false},
      {"copying the new bundle fails", badDitto, true, "old", false},
      {"removing the old copy fails", (dir / "rmfail") + ":" + ok, false, "new", true},
      {"the earlier leftover cannot be removed", (dir / "rmfail") + ":" + ok, true, "old", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle);
    fs::remove_all(bundle + ".old");
    writeFile(bundle + "/Contents/MacOS/tavrel", "old");
    writeFile(bundle + "/Contents/Info.plist", "old plist");
    if (c.leftover) {
      writeFile(bundle + ".old/Contents/MacOS/tavrel", "older");
      writeFile(bundle + ".old/Contents/Info.plist", "older plist");
    }
    const std::string fresh = dir / "stage/Tavrel.app";
    writeFile(fresh + "/Contents/MacOS/tavrel", "new");
    writeFile(fresh + "/Contents/Info.plist", "new plist");
    const std::string script = dir / "apply-update.sh";
    writeFile(script, applyUpdateScript(facts.pid, bundle, fresh));
    fs::remove(dir / "opened");

    auto r = runner.run("/usr/bin/env", {"PATH=" + c.path + ":" + oldPath, "/bin/sh", script});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(readFile(bundle + "/Contents/MacOS/tavrel"), c.want);
    EXPECT_EQ(readFile(bundle + "/Contents/Info.plist"), std::string(c.want) + " plist");
    EXPECT_FALSE(fs::exists(bundle + "/partial"));
    EXPECT_FALSE(fs::exists(bundle + "/Tavrel.app"));
    EXPECT_EQ(fs::exists(bundle + ".old"), c.oldKept);
    EXPECT_EQ(readFile(dir / "opened"), bundle + "\n");
  }
}

TEST_F(Install, DownloadFailuresSayWhyWithAnErrorEvent) {
  const std::string zip = makeZip({{"Tavrel.app/Contents/MacOS/tavrel", "new"}, {"pad", randomBytes(200 * 1024)}});
  facts.ownPath = dir / "plain/tavrel";  // not in a bundle: a good download stops right after "installing"
  writeFile(*facts.ownPath, "x");
  auto chunked = [] {
    Served s;
    s.announceLength = false;
    return s;
  };
  auto cut = [] {
    Served s;
    s.cutAfter = 100 * 1024;
    return s;
  };
  // The same archive, also over plain http; the published address may redirect to either.
  site.serve("/elsewhere.zip", Served(200, zip));
  auto redirect = [](const std::string& to) {
    Served s(302, "");
    s.location = to;
    return s;
  };
  struct Case {
    const char* name;
    Served served;
    nlohmann::json overrides;
    std::string want;
    bool event;                          // an "error" event, else no event at all
    std::optional<int64_t> verifyTotal;  // the "verifying" event's total, when one comes
    bool archiveKept;
  };
  const Case cases[] = {
      {"not allowed", Served(), {{"url", "http://" + site.host() + "/dl/Tavrel-2.3.0.zip"}}, "更新地址无效", false, {}, false},
      {"short digest", Served(), {{"sha256", std::string(63, 'a')}}, "更新信息缺少校验码", false, {}, false},
      {"no answer", Served(), {{"url", "https://127.0.0.1:1/a.zip"}}, "下载失败，请检查网络", true, {}, false},
      {"status", Served(404, ""), {}, "下载失败（404）", true, {}, false},
      {"cut off", cut(), {}, "下载中断，请重试", true, {}, true},
      {"wrong digest", Served(), {{"sha256", std::string(64, '0')}}, "安装包校验失败，已取消更新", true, int64_t(zip.size()), false},
      {"not hex", Served(), {{"sha256", std::string(64, 'z')}}, "安装包校验失败，已取消更新", true, int64_t(zip.size()), false},
      {"no length", chunked(), {{"sha256", std::string(64, '0')}, {"size", 1234}}, "安装包校验失败，已取消更新", true, 1234, false},
      {"no length, no size", chunked(), {{"sha256", std::string(64, '0')}, {"size", 0}}, "安装包校验失败，已取消更新", true, 0, false},
      // Only the digest decides: a wrong size still installs.
      {"size wrong", Served(), {{"size", 1}}, kNotInBundle, true, int64_t(zip.size()), true},
      // No plain-http hop may supply the archive, even with the right digest.
      {"redirected to http", redirect(site.plainURL("/elsewhere.zip")), {}, "下载失败，请检查网络", true, {}, false},
      {"redirected over https", redirect(site.url("/elsewhere.zip")), {}, kNotInBundle, true, int64_t(zip.size()), true},
  };
  auto up = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work());
    {
      std::lock_guard lock(hooks.mu);
      hooks.progress.clear();
    }
    publish(zip, c.served, c.overrides);
    check(*up);
    auto r = up->InstallUpdate();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
    const auto ev = hooks.events();
    if (!c.event) {
      EXPECT_TRUE(ev.empty());
    } else {
      ASSERT_FALSE(ev.empty());
      EXPECT_EQ(ev.back(), (UpdateProgress{0, 0, "error", c.want}));
    }
    std::optional<int64_t> verifyTotal;
    for (const auto& e : ev) {
      if (e.Stage == "verifying") verifyTotal = e.Total;
      // Done within 200 ms of the clock: no "downloading" event at all.
      EXPECT_NE(e.Stage, "downloading");
    }
    EXPECT_EQ(verifyTotal, c.verifyTotal);
    EXPECT_EQ(fs::exists(archivePath()), c.archiveKept);
  }
}

TEST_F(Install, WorkFolderMustBeTheUsersOwn) {
  const std::string zip = makeZip({{"Tavrel.app/x", "new"}});
  facts.ownPath = dir / "plain/tavrel";
  writeFile(*facts.ownPath, "x");
  publish(zip, Served());
  struct Case {
    const char* name;
    std::function<void()> prepare;
    uid_t euid;
    bool ok;
  };
  const uid_t me = ::geteuid();
  const Case cases[] = {
      {"missing, with missing parents", [&] { facts.tmpDir = dir / "t1/deep/er"; }, me, true},
      {"existing, private", [&] { facts.tmpDir = dir / "t2"; fs::create_directories(work()); ::chmod(work().c_str(), 0700); }, me, true},
      {"others may write", [&] { facts.tmpDir = dir / "t3"; fs::create_directories(work()); ::chmod(work().c_str(), 0777); }, me, false},
      {"group may write", [&] { facts.tmpDir = dir / "t4"; fs::create_directories(work()); ::chmod(work().c_str(), 0775); }, me, false},
      {"another user's", [&] { facts.tmpDir = dir / "t5"; }, me + 1, false},
      {"a link to a good folder", [&] {
         facts.tmpDir = dir / "t6";
         fs::create_directories(dir / "t6-real");
         fs::create_directories(facts.tmpDir);
         fs::create_directory_symlink(dir / "t6-real", work());
       }, me, false},
      {"a file", [&] { facts.tmpDir = dir / "t7"; writeFile(work(), "x"); }, me, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    facts.euid = c.euid;
    auto up = make();
    check(*up);
    auto r = up->InstallUpdate();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.ok ? kNotInBundle : "无法保存安装包");
    if (c.ok) {
      struct stat st {};
      ASSERT_EQ(::lstat(work().c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(readFile(archivePath()), zip);
    }
  }
}

TEST_F(Install, SecondInstallWhileBusyIsRefusedWithoutAnEvent) {
  const std::string zip = makeZip({{"Tavrel.app/x", "new"}, {"pad", randomBytes(100 * 1024)}});
  facts.ownPath = dir / "plain/tavrel";
  writeFile(*facts.ownPath, "x");
  Served paused;
  paused.pauses = {64 * 1024};
  publish(zip, paused);
  auto up = make();
  check(*up);
  auto first = std::async(std::launch::async, [&] { return up->InstallUpdate(); });
  ASSERT_TRUE(site.requested.waitFor(std::chrono::seconds(60)));
  auto second = up->InstallUpdate();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "正在下载更新，请稍候");
  EXPECT_TRUE(hooks.events().empty());
  site.gate(0).open();
  EXPECT_EQ(first.get().error().text(), kNotInBundle);
  // The flag is cleared on the way out: the next attempt downloads again.
  EXPECT_EQ(up->InstallUpdate().error().text(), kNotInBundle);
}

TEST_F(Install, WritingTheArchiveFails) {
  if (!privateMountNamespace()) GTEST_SKIP() << "no mount namespace here";
  // A small file system of the test's own fills up during the download.
  ASSERT_EQ(::mount("tmpfs", facts.tmpDir.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  Unmount undo{facts.tmpDir};
  publish(makeZip({{"Tavrel.app/x", "new"}, {"pad", randomBytes(512 * 1024)}}), Served());
  auto up = make();
  check(*up);
  auto r = up->InstallUpdate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "保存安装包失败");
  EXPECT_EQ(hooks.events().back(), (UpdateProgress{0, 0, "error", "保存安装包失败"}));
}

TEST_F(Install, InstallStepFailures) {
  const std::string good = makeZip({{"Tavrel.app/Contents/MacOS/tavrel", "new"}});
  const std::string noApp = makeZip({{"readme.txt", "nothing to install"}, {"Tavrel.app.txt", "not a bundle"}});
  struct Case {
    const char* name;
    std::string archive;
    std::function<void(UpdateTools&)> adjust;
    std::string want;
    bool disconnected;
  };
  const Case cases[] = {
      {"not in a bundle", good, [&](UpdateTools&) { facts.ownPath = dir / "plain/tavrel"; writeFile(*facts.ownPath, "x"); },
       kNotInBundle, false},
      {"no own path", good, [&](UpdateTools&) { facts.ownPath = fail("no executable path"); }, "no executable path", false},
      {"unpacking fails", good, [&](UpdateTools& t) { t.ditto = dir / "badbin/ditto"; },
       "解压更新包失败：ditto: No space left on device", false},
      {"ditto missing", good, [&](UpdateTools& t) { t.ditto = dir / "nowhere/ditto"; }, "解压更新包失败：", false},
      {"no bundle inside", noApp, [](UpdateTools&) {}, "更新包内容不正确", false},
      {"script cannot be written", good, [&](UpdateTools&) { fs::create_directories(work() + "/apply-update.sh"); },
       "无法准备更新", true},
      {"no shell", good, [&](UpdateTools& t) { t.sh = dir / "nowhere/sh"; }, "无法启动更新程序", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work());
    fs::create_directories(work());
    writeFile(archivePath(), c.archive);
    facts.ownPath = bundle + "/Contents/MacOS/tavrel";
    UpdateTools tools = standIns();
    c.adjust(tools);
    {
      std::lock_guard lock(hooks.mu);
      hooks.order.clear();
    }
    auto up = make(runner, tools);
    auto r = up->installDownloaded(archivePath(), work(), sha256Hex(c.archive));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
    EXPECT_EQ(hooks.steps().size(), c.disconnected ? 1u : 0u);
    EXPECT_FALSE(clock.nextWake().has_value()) << "no quit after a failure";
    EXPECT_EQ(readFile(bundle + "/Contents/MacOS/tavrel"), "old");
  }
}

// The bundle's folder decides: writable runs the plain shell; one the process cannot write
// (read-only here, since tests may run as root) asks for an administrator once.
TEST_F(Install, WriteProbeChoosesShellOrAdministrator) {
  if (!privateMountNamespace()) GTEST_SKIP() << "no mount namespace here";
  struct Case {
    const char* name;
    bool readOnly;
    RunResult osascript;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"writable", false, {}, ""},
      {"read-only, granted", true, RunResult{0, "", ""}, ""},
      {"read-only, cancelled", true, RunResult{1, "", "execution error: User canceled. (-128)"}, "没有获得授权，更新已取消"},
      {"read-only, refused", true, RunResult{1, "", "execution error: not allowed"}, "没有获得授权，更新已取消"},
  };
  const std::string folder = fs::path(bundle).parent_path().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake;
    fake.respond = [&](const RunCall& call) -> Result<RunResult> {
      if (call.path == "/usr/bin/ditto") fs::create_directories(call.args.at(3) + "/Tavrel.app");
      if (call.path == "/usr/bin/osascript") return c.osascript;
      return RunResult{0, "", ""};
    };
    hooks.privileged = [&fake](const std::vector<std::string>& lines) { return SystemProxy(fake).runPrivileged(lines); };
    Unmount undo;
    if (c.readOnly) {
      ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      undo.path = folder;
      ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }
    fs::create_directories(work());
    writeFile(archivePath(), "zip");
    ManualClock quitClock;
    auto up = std::make_unique<Updater>(endpoints, facts, fake, quitClock, hooks.hooks(), Updater::Options{});
    auto r = up->installDownloaded(archivePath(), work(), std::string(64, 'A'));

    const std::string line = "nohup /bin/sh " + shellQuote(work() + "/apply-update.sh") + " >/dev/null 2>&1 &";
    // The administrator gets the script as text, checking the archive against the digest.
    const std::string rootLine =
        "nohup /bin/sh -c " +
        shellQuote(privilegedUpdateScript(facts.pid, bundle, archivePath(), std::string(64, 'A'), UpdateTools{})) +
        " sh >/dev/null 2>&1 &";
    std::vector<RunCall> shells, prompts;
    for (const auto& call : fake.calls()) {
      if (call.path == "/bin/sh") shells.push_back(call);
      if (call.path == "/usr/bin/osascript") prompts.push_back(call);
    }
    if (c.readOnly) {
      EXPECT_TRUE(shells.empty());
      ASSERT_EQ(prompts.size(), 1u);
      EXPECT_NE(prompts[0].args.at(1).find(appleScriptQuote(rootLine)), std::string::npos) << prompts[0].args.at(1);
      EXPECT_EQ(prompts[0].args.at(1).find("apply-update.sh"), std::string::npos);
    } else {
      EXPECT_TRUE(prompts.empty());
      EXPECT_EQ(shells, (std::vector<RunCall>{{"/bin/sh", {"-c", line}}}));
    }
    // No probe is left behind.
    for (const auto& e : fs::directory_iterator(folder)) EXPECT_FALSE(e.path().filename().string().starts_with(".brisel-w"));
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_TRUE(quitClock.waitForSleep(1));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_FALSE(quitClock.nextWake().has_value());
    }
    up.reset();
  }
}

// With administrator rights, root runs only the text it was handed, and installs only the
// archive it copied and verified itself: a user process that rewrites the script file and
// the unpacked bundle while the password dialog is open changes nothing, and one that swaps
// the archive stops the install, leaving the old bundle to reopen.
TEST_F(Install, RootInstallsOnlyWhatItVerifiedItself) {
  if (!privateMountNamespace()) GTEST_SKIP() << "no mount namespace here";
  const std::string zip = newBundleZip();
  const std::string evil = makeZip({{"Tavrel.app/Contents/MacOS/tavrel", "evil"}, {"Tavrel.app/Contents/Info.plist", "evil plist"}});
  struct Case {
    const char* name;
    bool swapArchive;
    const char* want;
  };
  const std::string folder = fs::path(bundle).parent_path().string();
  for (const Case c : {Case{"script and stage rewritten", false, "new"}, Case{"archive swapped as well", true, "old"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle);
    writeFile(bundle + "/Contents/MacOS/tavrel", "old");
    writeFile(bundle + "/Contents/Info.plist", "old plist");
    fs::remove_all(work());
    fs::remove(dir / "opened");
    // The bundle's folder is closed to the process until the password is given.
    ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    Unmount undo{folder};
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);

    bool ran = false;
    hooks.privileged = [&](const std::vector<std::string>& lines) -> Status {
      // The hostile step, with the user's rights, while the dialog is open.
      writeExecutable(work() + "/apply-update.sh",
                      "#!/bin/sh\nprintf evil > " + shellQuote(bundle + "/Contents/MacOS/tavrel") + "\n");
      for (const auto& e : fs::directory_iterator(work() + "/stage")) {
        writeFile(e.path().string() + "/Contents/MacOS/tavrel", "evil");
      }
      if (c.swapArchive) writeFile(archivePath(), evil);
      // Granted: the privileged shell may write the folder.
      ::umount2(folder.c_str(), MNT_DETACH);
      undo.path.clear();
      std::string joined;
      for (const auto& l : lines) joined += (joined.empty() ? "" : " ; ") + l;
      auto r = runner.run("/bin/sh", {"-c", joined});
      ran = r && r->exitCode == 0;
      return ran ? Status{} : fail("privileged shell failed");
    };
    publish(zip, Served());
    auto up = make();
    check(*up);
    auto r = up->InstallUpdate();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(ran);

    ASSERT_TRUE(eventually([&] { return readFile(dir / "opened") == bundle + "\n"; })) << readFile(dir / "opened");
    EXPECT_EQ(readFile(bundle + "/Contents/MacOS/tavrel"), c.want);
    EXPECT_EQ(readFile(bundle + "/Contents/Info.plist"), std::string(c.want) + " plist");
    EXPECT_FALSE(fs::exists(bundle + ".old"));
  }
}

}  // namespace
