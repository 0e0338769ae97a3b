// Start at login: the Mac's launch agent and the Linux desktop's autostart entry, their
// exact bytes, real readers of both, and the page method around them.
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
#include "support/fake_shell.h"
#include "support/tempdir.h"

using namespace tavrel;
using tavrel::testing::FakeRunner;
using tavrel::testing::readFile;
using tavrel::testing::TempDir;
using tavrel::testing::writeFile;

namespace {

std::string plistFor(const std::string& escapedPath) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "    <key>Label</key><string>com.brisel.vpn</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array><string>" + escapedPath + "</string><string>--autostart</string></array>\n"
         "    <key>RunAtLoad</key><true/>\n"
         "    <key>ProcessType</key><string>Interactive</string>\n"
         "</dict>\n"
         "</plist>\n";
}

mode_t permsOf(const std::string& path) {
  struct stat st {};
  // A path that cannot be read gives 0, which equals none of the expected modes, so a missing file
  // fails the check. The mask also keeps the setuid, setgid and sticky bits, so a stray one shows.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A real property-list reader's view of the file: label, arguments, and the two settings.
std::string readPlist(const std::string& path) {
  ProcessRunner runner;
  // The fields come back joined by NUL bytes, since a path can hold blanks or line breaks but no
  // NUL. Python's str() turns the boolean into "True".
  auto r = runner.run("/usr/bin/python3",
                      {"-c",
                       "import plistlib,sys\n"
                       "d=plistlib.load(open(sys.argv[1],'rb'))\n"
                       "sys.stdout.write('\\0'.join([d['Label']]+d['ProgramArguments']+[str(d['RunAtLoad']),d['ProcessType']]))",
                       path});
  // A failure comes back as text, so the caller's comparison fails and prints the reason.
  if (!r || r->exitCode != 0) return "unreadable: " + (r ? r->err : r.error().text());
  return r->out;
}

}  // namespace

TEST(LaunchAgent, ExactBytesThatAPlistReaderAccepts) {
  struct Case {
    std::string path, escaped;
  };
  const Case cases[] = {
      {"/Applications/Tavrel.app/Contents/MacOS/Tavrel", "/Applications/Tavrel.app/Contents/MacOS/Tavrel"},
      {"/Users/me/A&B <new>/Tavrel.app/Contents/MacOS/Tavrel",
       "/Users/me/A&amp;B &lt;new&gt;/Tavrel.app/Contents/MacOS/Tavrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir;
    ProcessFacts f;
    // Nothing has made this home folder yet, so switching on has to create the whole way down to
    // the file.
    f.home = dir / "home";
    f.ownPath = c.path;
    ASSERT_TRUE(setAutostart(f, true).has_value());
    const std::string file = dir / "home/Library/LaunchAgents/com.brisel.vpn.plist";
    EXPECT_EQ(launchAgentPath(f), file);
    EXPECT_EQ(readFile(file), plistFor(c.escaped));
    // std::string(1, '\0') is needed because a "\0" literal would be taken as an empty string. The
    // raw path is expected, not the escaped one, as the reader has undone the escaping.
    EXPECT_EQ(readPlist(file), "com.brisel.vpn" + std::string(1, '\0') + c.path + '\0' + "--autostart" + '\0' +
                                   "True" + '\0' + "Interactive");
    EXPECT_EQ(permsOf(file), 0644u);
    EXPECT_EQ(permsOf(dir / "home/Library/LaunchAgents"), 0755u);
    EXPECT_EQ(permsOf(dir / "home/Library"), 0755u);
  }
}

TEST(AutostartEntry, ExactBytesThatTheDesktopLaunches) {
  struct Case {
    std::string path, exec;
  };
  // In the second case a quote becomes \" by the quoting rules and \\" after the value's escape; a
  // single backslash becomes two, then four. The percent sign is doubled because one alone starts
  // a field code.
  const Case cases[] = {
      {"/usr/bin/tavrel", "\"/usr/bin/tavrel\""},
      // Quoted per the desktop-entry rules, then the value's own backslash escape on top.
      {"/opt/My \"T\" 100%/a$b`c\\d", R"("/opt/My \\"T\\" 100%%/a\\$b\\`c\\\\d")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(autostartEntry(c.path), "[Desktop Entry]\nType=Application\nName=Tavrel\nExec=" + c.exec +
                                          " --autostart\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  }

  // The desktop's own launcher reads the entry back into the program and its argument.
  // (GLib looks the program up before it undoes "%%", so the run goes without a "%".)
  TempDir dir;
  const std::string program = dir / "My \"T\" it's/a$b`c\\d";
  const std::string fifo = dir / "words";
  // The launched program may still be running when gio returns, so its words come through a named
  // pipe that the test can wait on.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  writeFile(program, "#!/bin/sh\n{ printf '%s\\0' \"$0\" \"$@\"; } > " + shellQuote(fifo) + "\n");
  ::chmod(program.c_str(), 0755);
  writeFile(dir / "tavrel.desktop", autostartEntry(program));

  // Opening a pipe to read blocks until a writer opens it, so the read gets its own thread.
  auto words = std::async(std::launch::async, [&] { return readFile(fifo); });
  // However the test ends, the reader is released (a writer that comes and goes).
  struct Release {
    std::string fifo;
    // The future's destructor waits for its thread, and a reader with no writer would hang it.
    // This object is declared after the future and so destroyed first. With O_NONBLOCK the open
    // fails at once if no reader is left, instead of blocking.
    ~Release() { ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); }
  } release{fifo};
  ProcessRunner runner;
  auto launched = runner.run("/usr/bin/gio", {"launch", dir / "tavrel.desktop"});
  ASSERT_TRUE(launched.has_value()) << launched.error().text();
  ASSERT_EQ(launched->exitCode, 0) << launched->err;
  ASSERT_EQ(words.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(words.get(), program + '\0' + "--autostart" + '\0');
}

namespace {

// Each test runs once per platform name with the same facts and checks; only the platform object
// and the file's path differ.
struct LoginItem : ::testing::TestWithParam<const char*> {
  TempDir dir;
  std::unique_ptr<Store> store = Store::openIn(dir / "korvane");
  FakeRunner runner;
  EventTable events;
  tavrel::testing::FakeShell shell{events};

  ProcessFacts facts() {
    ProcessFacts f;
    f.euid = 501;
    f.home = dir / "home";
    f.ownPath = std::string("/opt/tavrel/tavrel");
    return f;
  }
  std::unique_ptr<AppService> make(ProcessFacts f) {
    AppService::registerEvents(events);
    auto p = std::string(GetParam()) == "darwin" ? darwinPlatform(runner, f) : linuxPlatform(runner, f);
    auto svc = std::make_unique<AppService>(*store, f, Endpoints::forOrigin("http://127.0.0.1:1", "w.invalid"), runner,
                                            Clock::system(), nullptr, std::move(p));
    svc->setApp(&shell);
    return svc;
  }
  std::string file() {
    return std::string(GetParam()) == "darwin" ? dir / "home/Library/LaunchAgents/com.brisel.vpn.plist"
                                               : dir / "home/.config/autostart/tavrel.desktop";
  }
  bool lastPushedAutostart() {
    // With no state event yet this is false, so a false result shows a push only together with a
    // check of the event count.
    auto states = shell.eventsNamed("state");
    return !states.empty() && states.back().data["autostart"].get<bool>();
  }
};

}  // namespace

TEST_P(LoginItem, SwitchesPushStateEitherWay) {
  auto svc = make(facts());
  const std::string path = file();

  ASSERT_TRUE(svc->SetAutostart(true).has_value());
  const std::string first = readFile(path);
  EXPECT_NE(first.find("/opt/tavrel/tavrel"), std::string::npos);
  EXPECT_TRUE(lastPushedAutostart());
  ASSERT_TRUE(svc->SetAutostart(true).has_value());
  EXPECT_EQ(readFile(path), first);

  ASSERT_TRUE(svc->SetAutostart(false).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(lastPushedAutostart());
  ASSERT_TRUE(svc->SetAutostart(false).has_value());  // nothing there: still success
  // Four calls, four pushes: the two that left the file as it was push the state as well.
  EXPECT_EQ(shell.eventsNamed("state").size(), 4u);

  // Whatever the user put there by hand counts, and switching off removes it.
  writeFile(path, "hand-made");
  // The text is neither a plist nor a desktop entry, so the state goes by the file being there,
  // not by what it says.
  EXPECT_TRUE(svc->GetState().Autostart);
  ASSERT_TRUE(svc->SetAutostart(false).has_value());
  EXPECT_FALSE(svc->GetState().Autostart);
}

TEST_P(LoginItem, FailuresAreReportedAndStillPushed) {
  // The folder cannot be made: a file stands where it should go.
  writeFile(dir / "home/Library", "");
  // Both blockers are laid for either platform: the file at Library stops the Mac, the one at
  // .config stops Linux.
  writeFile(dir / "home/.config", "");
  auto svc = make(facts());
  auto on = svc->SetAutostart(true);
  ASSERT_FALSE(on.has_value());
  EXPECT_FALSE(on.error().text().empty());
  ASSERT_EQ(shell.eventsNamed("state").size(), 1u);
  EXPECT_FALSE(lastPushedAutostart());

  // Without its own path the program writes nothing.
  ProcessFacts pathless = facts();
  // A fresh home, free of the blockers above, leaves the missing path as the only cause of
  // failure. Even this folder must not appear.
  pathless.home = dir / "other";
  pathless.ownPath = fail("no executable path");
  auto lost = make(pathless);
  ASSERT_FALSE(lost->SetAutostart(true).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
}

INSTANTIATE_TEST_SUITE_P(Platforms, LoginItem, ::testing::Values("darwin", "linux"));
