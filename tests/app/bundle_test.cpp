// Finding the running bundle from the program's own path, in a real folder tree with links.
#include "platform/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/tempdir.h"

using namespace tavrel;
using tavrel::testing::TempDir;
using tavrel::testing::writeFile;
namespace fs = std::filesystem;

TEST(Bundle, AppBundlePathFollowsLinksAndWantsDotApp) {
  TempDir tmp;
  // The temporary folder's own path may hold links. appBundlePath() answers with resolved paths,
  // so the expected ones must be built from a resolved one too.
  const std::string dir = fs::canonical(tmp.path()).string();
  const std::string app = dir + "/Applications/Tavrel.app";
  writeFile(app + "/Contents/MacOS/tavrel", "x");
  writeFile(dir + "/plain/tavrel", "x");
  // The .app folder is the program's direct parent here, without Contents/MacOS between them.
  writeFile(dir + "/Shallow.app/tavrel", "x");
  fs::create_directories(dir + "/bin");
  fs::create_symlink(app + "/Contents/MacOS/tavrel", dir + "/bin/tavrel");
  fs::create_directories(dir + "/Links");
  fs::create_directory_symlink(app, dir + "/Links/Other.app");
  // The link's name ends in .app but its target's does not, so this row fails if the name is
  // judged before the link is resolved.
  fs::create_directory_symlink(dir + "/plain", dir + "/Links/Fake.app");

  struct Case {
    const char* name;
    Result<std::string> ownPath;
    std::string want;  // the bundle, or the error's text
    bool ok;
  };
  // An error in ownPath comes back with its own text, while a path that does not exist gives the
  // same kNotInBundle as one outside a bundle.
  const Case cases[] = {
      {"inside a bundle", app + "/Contents/MacOS/tavrel", app, true},
      {"through ./ and ..", app + "/Contents/MacOS/../MacOS/./tavrel", app, true},
      {"a link to the program", dir + "/bin/tavrel", app, true},
      {"a linked bundle resolves to the real one", dir + "/Links/Other.app/Contents/MacOS/tavrel", app, true},
      {"a plain folder", dir + "/plain/tavrel", kNotInBundle, false},
      {"a link named .app to a plain folder", dir + "/Links/Fake.app/tavrel", kNotInBundle, false},
      {"too shallow", dir + "/Shallow.app/tavrel", kNotInBundle, false},
      {"missing file", app + "/Contents/MacOS/gone", kNotInBundle, false},
      {"no own path", fail("readlink /proc/self/exe: No such file"), "readlink /proc/self/exe: No such file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessFacts f;
    f.ownPath = c.ownPath;
    auto got = appBundlePath(f);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().text());
    // Only one of value and error exists, so the ASSERT above must settle which before either is
    // read.
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want);
  }
}
