// A copy running as the superuser writes into the user's folders; what it creates there
// must stay the user's. Runs as root in the test's namespace, with folders owned by uids
// that exist nowhere else.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/logfile.h"
#include "platform/sysproxy_darwin.h"
#include "platform/sysproxy_linux.h"
#include "state/store.h"
#include "support/tempdir.h"

using namespace tavrel;
using tavrel::testing::TempDir;

namespace {

constexpr uid_t kUser = 4321;
constexpr gid_t kGroup = 4322;

std::pair<uid_t, gid_t> ownerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return {st.st_uid, st.st_gid};
}

struct Ownership : ::testing::Test {
  TempDir dir;
  std::string home = dir / "home";
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files for another uid";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    if (::chown(home.c_str(), kUser, kGroup) != 0) GTEST_SKIP() << "this namespace maps no other uid";
  }
};

}  // namespace

TEST_F(Ownership, NewFilesAndFoldersTakeTheOwnerOfTheirFolder) {
  ProcessFacts f;
  f.euid = 0;
  f.home = home;
  f.ownPath = std::string("/opt/tavrel/tavrel");

  auto store = Store::openIn(home + "/.config/korvane");
  store->update([](Settings& s) { s.Email = "me@example.test"; });
  ASSERT_TRUE(setAutostart(f, true).has_value());
  ASSERT_TRUE(setAutostartEntry(f, true).has_value());
  auto log = RotatingFileSink::open(home + "/.local/state/tavrel", "tavrel.log", {.maxBytes = 64, .keep = 2});
  ASSERT_TRUE(log.has_value()) << log.error().text();
  (*log)->write(core::LogLevel::Warn, std::string(60, 'a'));
  (*log)->write(core::LogLevel::Warn, std::string(60, 'b'));  // rotates: a new file is made

  for (const char* rel : {".config", ".config/korvane", ".config/korvane/settings.json", "Library", "Library/LaunchAgents",
                          "Library/LaunchAgents/com.brisel.vpn.plist", ".config/autostart",
                          ".config/autostart/tavrel.desktop", ".local/state/tavrel", ".local/state/tavrel/tavrel.log",
                          ".local/state/tavrel/tavrel.log.1"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(ownerOf(home + "/" + rel), std::make_pair(kUser, kGroup));
  }
}

TEST_F(Ownership, AReplacedFileKeepsItsOwnOwner) {
  const std::string folder = home + "/korvane";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), kUser, kGroup), 0);
  tavrel::testing::writeFile(folder + "/settings.json", "{}");
  ASSERT_EQ(::chown((folder + "/settings.json").c_str(), 5000, 5001), 0);

  auto store = Store::openIn(folder);
  store->update([](Settings& s) { s.Email = "me@example.test"; });
  EXPECT_EQ(ownerOf(folder + "/settings.json"), std::make_pair(uid_t{5000}, gid_t{5001}));
  EXPECT_NE(tavrel::testing::readFile(folder + "/settings.json").find("me@example.test"), std::string::npos);
}

// The superuser does not follow a link left at the login item's name into another file.
TEST_F(Ownership, TheSuperuserWritesNoFileThroughALink) {
  ProcessFacts f;
  f.home = home;
  f.ownPath = std::string("/opt/tavrel/tavrel");
  const std::string victim = dir / "victim";
  tavrel::testing::writeFile(victim, "keep");
  std::filesystem::create_directories(home + "/Library/LaunchAgents");
  std::filesystem::create_symlink(victim, home + "/Library/LaunchAgents/com.brisel.vpn.plist");
  EXPECT_FALSE(setAutostart(f, true).has_value());
  EXPECT_EQ(tavrel::testing::readFile(victim), "keep");
}

// As the superuser, a link anywhere below the home folder on the way to the login item or
// the settings file is refused: it could point root's write at a system folder. Each case
// links one folder to another place that already holds a file of the same name.
TEST(RootWrites, FollowNoLinkBelowTheHomeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is the superuser's";
  struct Case {
    const char* name;
    const char* link;  // the folder below home that is a link
    const char* file;  // the file below home that is written
    std::function<Status(const ProcessFacts&, bool on)> write;
    bool reports = true;  // the store ignores a failed write; the login item reports it
  };
  auto settings = [](const ProcessFacts& f, bool) -> Status {
    Store::open(f)->update([](Settings& s) { s.Email = "me@example.test"; });
    return fail("the store reports nothing");
  };
  const Case cases[] = {
      {"launch agents folder", "Library/LaunchAgents", "Library/LaunchAgents/com.brisel.vpn.plist", setAutostart},
      {"library folder", "Library", "Library/LaunchAgents/com.brisel.vpn.plist", setAutostart},
      {"autostart folder", ".config/autostart", ".config/autostart/tavrel.desktop", setAutostartEntry},
      {"config folder", ".config", ".config/autostart/tavrel.desktop", setAutostartEntry},
      {"settings folder", ".config/korvane", ".config/korvane/settings.json", settings, false},
      {"config folder, settings", ".config", ".config/korvane/settings.json", settings, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string home = dir / "home";
    const std::string elsewhere = dir / "elsewhere";
    const std::string rel = std::string(c.file).substr(std::string(c.link).size());
    tavrel::testing::writeFile(elsewhere + rel, "keep");
    std::filesystem::create_directories(std::filesystem::path(home + "/" + c.link).parent_path());
    std::filesystem::create_directory_symlink(elsewhere, home + "/" + c.link);
    ProcessFacts f;
    f.euid = 0;
    f.home = home;
    f.ownPath = std::string("/opt/tavrel/tavrel");

    for (bool on : {true, false}) {
      auto r = c.write(f, on);
      ASSERT_FALSE(r.has_value());
      if (c.reports) {
        EXPECT_EQ(r.error().text(), "路径中有符号链接，已拒绝写入：" + home + "/" + c.link);
      }
      // Nothing was written, made or removed on the other side of the link.
      EXPECT_EQ(tavrel::testing::readFile(elsewhere + rel), "keep");
      size_t entries = 0;
      for (auto it = std::filesystem::recursive_directory_iterator(elsewhere); it != std::filesystem::recursive_directory_iterator(); ++it) {
        ++entries;
      }
      EXPECT_EQ(entries, static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')));
    }
  }
}
