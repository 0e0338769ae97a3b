// A copy running as the superuser writes into the user's folders; what it creates there
// must stay the user's. Runs as root in the test's namespace, with folders owned by uids
// that exist nowhere else.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
