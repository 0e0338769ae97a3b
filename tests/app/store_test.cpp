/*
 * Exercises the settings store through its calls and through the bytes it leaves on disk. The
 * tests here that touch the disk open a store on a fresh temporary folder, change the record
 * inside an update callback, then compare the file, or a second store opened on the same folder,
 * with what is expected. The second store matters because get() on the first answers from memory,
 * which runs ahead of the disk after a failed write. Where a damaged or odd file is needed, the
 * test writes settings.json itself before opening.
 */
#include "state/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/tempdir.h"

using namespace tavrel;
using tavrel::testing::readFile;
using tavrel::testing::TempDir;
using tavrel::testing::writeFile;

namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

}  // namespace

TEST(Store, EncodingIsExact) {
  // The fields are filled by position: email, auth, node, mode, proxySet, tun. The quote in the
  // token must come out escaped, while the Chinese name stays as raw UTF-8.
  Settings s{"a@b.c", "tok\"en", "香港 01", "global", true, false};
  EXPECT_EQ(encodeSettings(s),
            "{\n"
            "  \"email\": \"a@b.c\",\n"
            "  \"auth\": \"tok\\\"en\",\n"
            "  \"node\": \"香港 01\",\n"
            "  \"mode\": \"global\",\n"
            "  \"proxySet\": true,\n"
            "  \"tun\": false\n"
            "}");
}

// What a store opened over a given file holds, and what its first update writes.
TEST(Store, OpeningExistingFiles) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file at all
    Settings want;
  };
  const Case cases[] = {
      {"no file", nullptr, {"", "", "", "smart", false, false}},
      {"empty mode", R"({"email":"x@y","mode":""})", {"x@y", "", "", "smart", false, false}},
      {"missing mode", R"({"auth":"t","tun":true})", {"", "t", "", "smart", false, true}},
      {"odd mode kept", R"({"mode":"fast"})", {"", "", "", "fast", false, false}},
      {"extra keys ignored", R"({"node":"n","extra":1,"mode":"global"})", {"", "", "n", "global", false, false}},
      {"not json", "{\"email\": \"x@y\",", {"", "", "", "smart", false, false}},
      {"wrong types", R"({"email":5,"auth":"t","proxySet":"yes"})", {"", "t", "", "smart", false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir / "korvane";
    if (c.file) writeFile(folder + "/settings.json", c.file);
    auto store = Store::openIn(folder);
    EXPECT_EQ(store->get(), c.want);
    if (!c.file) {
      EXPECT_FALSE(std::filesystem::exists(store->path())) << "written before any update";
    }

    // Even an empty callback causes a write, which brings the file to its normal form: the
    // "missing mode" row gains "smart", and the unknown key "extra" is gone.
    store->update([](Settings&) {});
    EXPECT_EQ(readFile(store->path()), encodeSettings(c.want)) << "first update writes all six keys";
  }
}

TEST(Store, FolderFromFactsAndModes) {
  TempDir dir;
  ProcessFacts facts;
  facts.home = dir / "home";
  auto store = Store::open(facts);
  // The dereference relies on home having been set above; a ProcessFacts without a home takes the
  // route tested in NoHomeUsesCurrentFolder.
  const std::string folder = *facts.userConfigDir() + "/korvane";
  EXPECT_EQ(store->path(), folder + "/settings.json");
  // The folder must already exist here, with no access for group or others, although no update has
  // run yet.
  EXPECT_EQ(modeOf(folder), 0700u);

  store->update([](Settings& s) { s.Email = "me@x"; });
  EXPECT_EQ(modeOf(store->path()), 0600u);

  // An existing file keeps its mode across rewrites.
  ASSERT_EQ(::chmod(store->path().c_str(), 0640), 0);
  // A rewrite ends in a rename, which puts a new file in place of the old one, so 0640 survives
  // only if the mode is carried over to it.
  store->update([](Settings& s) { s.Auth = "t"; });
  EXPECT_EQ(modeOf(store->path()), 0640u);
  EXPECT_EQ(Store::openIn(folder)->get().Auth, "t");
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(Store, NoHomeUsesCurrentFolder) {
  TempDir dir;
  const auto old = std::filesystem::current_path();
  // The current folder belongs to the whole process. It stays switched for both open() and
  // update(), because a relative path is resolved at each file access, and is put back before the
  // check.
  std::filesystem::current_path(dir.path());
  ProcessFacts facts;  // no home
  auto store = Store::open(facts);
  store->update([](Settings& s) { s.Node = "n"; });
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::exists(dir / "korvane/settings.json"));
}

TEST(Store, SignOutKeepsEmailAndReadsAreCopies) {
  TempDir dir;
  auto store = Store::openIn(dir / "korvane");
  store->update([](Settings& s) {
    s.Email = "me@x";
    s.Auth = "secret";
  });
  Settings copy = store->get();
  copy.Email = "changed";
  EXPECT_EQ(store->get().Email, "me@x");

  store->update([](Settings& s) { s.Auth.clear(); });
  auto reopened = Store::openIn(dir / "korvane")->get();
  EXPECT_EQ(reopened.Email, "me@x");
  EXPECT_EQ(reopened.Auth, "");
}

TEST(Store, InterruptedRewriteLeavesOldFileIntact) {
  TempDir dir;
  auto store = Store::openIn(dir / "korvane");
  store->update([](Settings& s) { s.Auth = "keep-me"; });
  const std::string before = readFile(store->path());

  // Returning false from the hook stops the save just before the new contents would take the place
  // of the old file.
  store->setBeforeReplaceHook([] { return false; });  // the process "dies" before the rename
  store->update([](Settings& s) { s.Auth = "lost"; });
  EXPECT_EQ(readFile(store->path()), before);
  EXPECT_EQ(Store::openIn(dir / "korvane")->get().Auth, "keep-me");

  // The in-memory record kept the change, and the next good update writes it.
  store->setBeforeReplaceHook(nullptr);
  store->update([](Settings&) {});
  EXPECT_EQ(Store::openIn(dir / "korvane")->get().Auth, "lost");
}

TEST(Store, WriteFailureIsIgnoredAndMemoryKeepsChange) {
  TempDir dir;
  // A folder where the file should be: reading yields nothing, every write fails.
  std::filesystem::create_directories(dir / "korvane/settings.json");
  auto store = Store::openIn(dir / "korvane");
  EXPECT_EQ(store->get().Mode, "smart");
  store->update([](Settings& s) { s.Node = "n"; });
  EXPECT_EQ(store->get().Node, "n");
  EXPECT_TRUE(std::filesystem::is_directory(store->path()));
  // The one entry counted is the settings.json directory itself, so a leftover temporary file
  // would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "korvane"), {}), 1)
      << "the temporary file was not cleaned up";
}

TEST(Store, ConcurrentUpdatesNeverInterleave) {
  TempDir dir;
  auto store = Store::openIn(dir / "korvane");
  // Eight threads of 50 updates must leave Node at "400". The counter is kept as text, and the
  // empty starting value is read as 0.
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable moves on; the references
    // stay valid because the threads are joined before the function ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        store->update([&](Settings& s) {
          // A read-modify-write that loses counts if two updates overlap.
          s.Node = std::to_string(std::stoi(s.Node.empty() ? "0" : s.Node) + 1);
          s.Email = "thread" + std::to_string(t);
        });
        (void)store->get();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->get().Node, std::to_string(kThreads * kEach));
  // The file is one whole encoding, the same as the record.
  EXPECT_EQ(readFile(store->path()), encodeSettings(store->get()));
}

// The kept servers and plan survive a restart; a file without them (every older one) loads
// as before, and entries of the wrong shape are skipped without losing the rest.
TEST(Store, KeptAccountReadsBackAndBadShapesAreSkipped) {
  TempDir dir;
  const std::string folder = dir / "korvane";
  Settings want;
  want.Auth = "t";
  want.Mode = "smart";
  want.Kept.Nodes.push_back(Node{"东京 01", "2001:db8::1", "8443", "pw:with@signs", "hy2.test", true, "AA:bb"});
  want.Kept.HasPlan = true;
  want.Kept.Plan = Info{true, "月付", 100, 1000, 1790000000, 12};
  {
    auto store = Store::openIn(folder);
    store->update([&](Settings& s) { s = want; });
  }
  EXPECT_EQ(Store::openIn(folder)->get(), want);

  // The number 5 and the entry with nothing but a name are dropped. A wrong type inside a usable
  // entry costs just that field: "insecure":"yes" reads as false, and "used":"many" is ignored
  // while the total of 7 is kept.
  writeFile(folder + "/settings.json",
            R"({"auth":"t","mode":"smart","lastGood":{"nodes":[5,{"name":"no host"},)"
            R"({"name":"n","host":"h","port":"443","insecure":"yes"}],"plan":{"used":"many","total":7}}})");
  Settings odd;
  odd.Auth = "t";
  odd.Mode = "smart";
  odd.Kept.Nodes.push_back(Node{"n", "h", "443", "", "", false, ""});
  odd.Kept.HasPlan = true;
  odd.Kept.Plan.Total = 7;
  EXPECT_EQ(Store::openIn(folder)->get(), odd);

  // Nothing kept: the file keeps its old six keys.
  Settings plain;
  plain.Mode = "smart";
  EXPECT_EQ(encodeSettings(plain).find("lastGood"), std::string::npos);
}
