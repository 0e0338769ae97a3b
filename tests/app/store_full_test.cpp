// The settings folder on a full file system: a save fails (as saves do, silently), the file
// on disk stays whole, no debris takes up what little room is left, and the next save once
// there is room again writes everything.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "state/store.h"
#include "support/tempdir.h"

using namespace tavrel;
using tavrel::testing::readFile;
using tavrel::testing::TempDir;

TEST(StoreFault, AFullFolderKeepsTheOldFileWhole) {
  TempDir dir;
  // A tiny file system in a mount namespace of this thread's own: no one else sees it, and
  // it goes when the test process ends.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "needs the rights scripts/netns gives: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  const std::string folder = dir / "korvane";

  auto store = Store::openIn(folder);
  store->update([](Settings& s) {
    s.Email = "me@example.test";
    s.Auth = "token-1";
    s.ProxySet = true;
  });
  const std::string before = readFile(store->path());
  ASSERT_NE(before.find("token-1"), std::string::npos);

  // Fill what is left.
  const std::string filler = dir / "filler";
  {
    std::ofstream f(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (f.write(block.data(), block.size()) && f.flush()) {
    }
  }
  store->update([](Settings& s) {
    s.Auth = std::string(16 * 1024, 't');  // needs pages the file system no longer has
    s.Node = "node 2";
  });
  EXPECT_EQ(readFile(store->path()), before);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"}) << "a temporary file stayed behind";
  // The running program keeps the change; only the disk missed it.
  EXPECT_EQ(store->get().Node, "node 2");

  std::filesystem::remove(filler);
  store->update([](Settings& s) { s.Mode = "global"; });
  const Settings reread = Store::openIn(folder)->get();
  EXPECT_EQ(reread.Node, "node 2");
  EXPECT_EQ(reread.Auth.size(), 16u * 1024);
  EXPECT_EQ(reread.Mode, "global");
  ::umount2(dir.path().c_str(), MNT_DETACH);
}
