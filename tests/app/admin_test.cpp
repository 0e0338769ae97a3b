// The relaunch with more rights: the shell line, the new copy's wait for the old one, and
// RestartAsAdmin's hand-over on the Mac path.
#include "platform/admin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "connection/tunnel.h"
#include "platform/quote.h"
#include "platform/sysproxy_darwin.h"
#include "service.h"
#include "support/eventually.h"
#include "support/fake_runner.h"
#include "support/fake_shell.h"
#include "support/manual_clock.h"
#include "support/service_access.h"
#include "support/tempdir.h"

using namespace tavrel;
using namespace std::chrono_literals;
using tavrel::testing::FakeRunner;
using tavrel::testing::ManualClock;
using tavrel::testing::TempDir;

// POSIX leaves it to the program to declare environ; spawn passes it on so that a child inherits
// the environment of the test.
extern char** environ;

namespace {

// Starts argv[0] by its exact path, with no PATH search, and does not wait for it. The caller has
// to reap the child with waitpid: until then an ended child stays a zombie, and kill(pid, 0) still
// finds it.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  // The pointers borrow the strings in argv, which outlive the call; posix_spawn wants non-const
  // pointers but does not write through them, and it needs the closing null to find the end.
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ), 0);
  return pid;
}

// Reads NUL-separated words from a FIFO until its writer closes it; none after `bound`.
std::optional<std::vector<std::string>> readWords(const std::string& fifo, std::chrono::seconds bound = 60s) {
  // Opening a FIFO for reading blocks until a writer opens it, so the read runs on its own thread
  // and the bound is kept from outside.
  auto words = std::async(std::launch::async, [fifo] {
    std::string all = tavrel::testing::readFile(fifo);  // blocks until a writer comes and goes
    std::vector<std::string> out;
    // Each word ends in a NUL, so two NULs in a row yield an empty word: "a", NUL, NUL, "b", NUL
    // gives "a", "" and "b".
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\0', at);
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  });
  // The future of std::async waits for its thread when destroyed, so returning with the reader
  // still blocked would hang; opening and closing the write end gives the reader an end of file
  // first.
  if (words.wait_for(bound) != std::future_status::ready) {
    ::close(::open(fifo.c_str(), O_WRONLY));  // release the reader
    return std::nullopt;
  }
  return words.get();
}

// A stand-in program at `path` that writes its $0 and arguments into `fifo`.
void writeStandIn(const std::string& path, const std::string& fifo) {
  // printf repeats its format until the operands run out, so one '%s\0' covers $0 and however many
  // arguments follow.
  tavrel::testing::writeFile(path, "#!/bin/sh\n{ printf '%s\\0' \"$0\" \"$@\"; } > " + shellQuote(fifo) + "\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace

TEST(RelaunchLine, ExactBytes) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    // Alone decides whether --connect is in the line: the third case passes --connect in args with
    // false here, and the option is gone.
    bool connect;
    pid_t pid;
    std::string line;
  };
  // The first argument gives way to the path, and --autostart, --connect and --wait-pid=... are
  // dropped before the new options are appended. Only the exact word --connect counts, so
  // --connect=x stays. A quote inside a word closes the quoting, adds an escaped quote and opens
  // it again: o'neil becomes 'o'\''neil'.
  const Case cases[] = {
      {"plain", "/Applications/Tavrel.app/Contents/MacOS/Tavrel", {"Tavrel"}, false, 77,
       "'/Applications/Tavrel.app/Contents/MacOS/Tavrel' --wait-pid=77 > /dev/null 2>&1 &"},
      {"blank and quote, login start among others", "/Users/o'neil/My Apps/Tavrel",
       {"Tavrel", "--autostart", "-v"}, true, 5,
       "'/Users/o'\\''neil/My Apps/Tavrel' '-v' --connect --wait-pid=5 > /dev/null 2>&1 &"},
      {"earlier relaunch options are replaced", "/A/T",
       {"T", "--wait-pid=123", "--connect", "a b", "--wait-pid=9", "--connect=x"}, false, 40,
       "'/A/T' 'a b' '--connect=x' --wait-pid=40 > /dev/null 2>&1 &"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relaunchLine(c.path, c.args, c.connect, c.pid), c.line);
  }
}

// The line as the privileged shell runs it: every argument arrives as it was.
TEST(RelaunchLine, RunsUnderTheRealShell) {
  TempDir dir;
  // Blanks, both kinds of quote and a variable name: the path survives only if the shell expands
  // and splits nothing in it.
  const std::string folder = dir / "it's a \"dir\" $HOME";
  const std::string program = folder + "/Tav rel";
  const std::string fifo = dir / "words";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  writeStandIn(program, fifo);

  // The empty string and the line break must arrive as words of their own, `id` and $HOME
  // unexpanded; --autostart and the old --wait-pid=3 must not arrive.
  const std::vector<std::string> args = {"Tav rel", "--autostart", "it's", "$HOME", "`id`", "", "a\nb", "--wait-pid=3"};
  ProcessRunner sh;
  auto run = sh.run("/bin/sh", {"-c", relaunchLine(program, args, true, 4242)});
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(run->exitCode, 0);

  auto words = readWords(fifo);
  ASSERT_TRUE(words.has_value()) << "the stand-in never wrote";
  EXPECT_EQ(*words, (std::vector<std::string>{program, "it's", "$HOME", "`id`", "", "a\nb", "--connect",
                                              "--wait-pid=4242"}));
}

TEST(WaitForParentExit, WithoutAUsableIdGoesOnAtOnce) {
  // A manual clock never moves here: any wait would block the call.
  for (const char* arg : {"--wait-pid=0", "--wait-pid=abc", "--wait-pid=", "--wait-pid=-5", "--waitpid=1", "-x"}) {
    SCOPED_TRACE(arg);
    ManualClock clock;
    // Runs on another thread so that a call that waits shows up as a failed check instead of a
    // stuck test.
    auto done = std::async(std::launch::async, [&] { waitForParentExit({"prog", arg}, clock); });
    const bool returned = done.wait_for(60s) == std::future_status::ready;
    // Moves a sleeping call on, because the destructor of the future waits for it.
    if (!returned) clock.advance(1h);
    EXPECT_TRUE(returned);
  }
}

TEST(WaitForParentExit, AGoneProcessCostsOnlyTheFinalPause) {
  const pid_t gone = spawn({"/bin/true"});
  // Reaping removes the process entry, so the id really names nothing when the wait looks for it.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  ManualClock clock;
  auto done = std::async(std::launch::async, [&] { waitForParentExit({"prog", "--wait-pid=" + std::to_string(gone)}, clock); });
  // The clock may move only once the other thread sleeps on it; an earlier advance would not count
  // towards that sleep.
  ASSERT_TRUE(clock.waitForSleep(1));
  EXPECT_EQ(clock.nextWake(), Clock::duration(300ms));
  clock.advance(300ms);
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
}

TEST(WaitForParentExit, WaitsForALiveProcessToEnd) {
  const pid_t child = spawn({"/bin/sleep", "1"});
  // The child belongs to this process and would linger as a zombie after its end, still visible to
  // the wait, so a second thread reaps it as soon as it ends.
  std::thread reaper([child] { ::waitpid(child, nullptr, 0); });
  waitForParentExit({"prog", "--connect", "--wait-pid=" + std::to_string(child)});
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(child, 0), -1) << "returned while the process still ran";
  reaper.join();
}

TEST(WaitForParentExit, GivesUpAfterTenSeconds) {
  const pid_t child = spawn({"/bin/sleep", "1000"});
  ManualClock clock;
  auto done = std::async(std::launch::async, [&] { waitForParentExit({"prog", "--wait-pid=" + std::to_string(child)}, clock); });
  Clock::duration waited{};
  // Each round is one 200ms look at the live child: 50 rounds make the 10s, and the 51st sleep is
  // the 300ms pause.
  for (int sleep = 1;; ++sleep) {
    ASSERT_TRUE(clock.waitForSleep(sleep));
    if (clock.nextWake() == Clock::duration(300ms)) break;  // the final pause
    ASSERT_EQ(clock.nextWake(), Clock::duration(200ms));
    clock.advance(200ms);
    waited += 200ms;
  }
  EXPECT_EQ(waited, Clock::duration(10s));
  clock.advance(300ms);
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

namespace {

// The service holds on to the store, runner, clock and shell, so it is declared last and destroyed
// first. The runner is a fake: osascript calls are recorded, and no dialog opens.
struct Restart : ::testing::Test {
  TempDir dir;
  std::unique_ptr<Store> store = Store::openIn(dir / "korvane");
  FakeRunner runner;
  ManualClock clock;
  EventTable events;
  tavrel::testing::FakeShell shell{events};
  std::unique_ptr<AppService> svc;

  void SetUp() override {
    AppService::registerEvents(events);
    ProcessFacts f;
    f.euid = 501;
    // Comes back as --wait-pid=4242 in the expected lines.
    f.pid = 4242;
    f.home = dir / "home";
    f.ownPath = std::string("/Applications/Tavrel.app/Contents/MacOS/Tavrel");
    f.args = {"/Applications/Tavrel.app/Contents/MacOS/Tavrel", "--autostart"};
    svc = std::make_unique<AppService>(*store, f, Endpoints::forOrigin("http://127.0.0.1:1", "w.invalid"), runner,
                                       clock, nullptr, darwinPlatform(runner, f));
    svc->setApp(&shell);
  }
  std::vector<tavrel::testing::RunCall> osascriptCalls() {
    std::vector<tavrel::testing::RunCall> out;
    for (auto& c : runner.calls()) {
      if (c.path == "/usr/bin/osascript") out.push_back(c);
    }
    return out;
  }
};

}  // namespace

TEST_F(Restart, ConnectsTheNewCopyWhenConnectedOrWhenTunIsWanted) {
  struct Case {
    bool connected, tun;
    const char* line;
  };
  const Case cases[] = {
      {false, false, "'/Applications/Tavrel.app/Contents/MacOS/Tavrel' --wait-pid=4242 > /dev/null 2>&1 &"},
      {false, true, "'/Applications/Tavrel.app/Contents/MacOS/Tavrel' --connect --wait-pid=4242 > /dev/null 2>&1 &"},
      {true, false, "'/Applications/Tavrel.app/Contents/MacOS/Tavrel' --connect --wait-pid=4242 > /dev/null 2>&1 &"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + (c.connected ? " connected" : "") + (c.tun ? " tun" : ""));
    // The old service ends before a new one is built on the same store and runner. Those two live
    // on through the cases, hence the count taken before and TUN written afresh each time.
    svc.reset();
    SetUp();
    const size_t before = osascriptCalls().size();
    store->update([&](Settings& s) { s.TUN = c.tun; });
    if (c.connected) {
      ConnectionControlTestAccess::setTunnel(svc->connectionControl(), std::make_shared<tunnel>("127.0.0.1:17890", false));
    }
    ASSERT_TRUE(svc->RestartAsAdmin().has_value());
    auto calls = osascriptCalls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().args, (std::vector<std::string>{
                                 "-e", std::string("do shell script \"") + c.line +
                                           "\" with administrator privileges with prompt \"Tavrel需要修改网络代理设置\""}));
    // Disconnected before the new copy could start its own.
    EXPECT_FALSE(svc->GetState().Connected);
  }
}

// The quit comes 300ms after the answer, from another thread, which is why the last check polls.
TEST_F(Restart, AnswersFirstThenQuitsOnTheClock) {
  ASSERT_TRUE(svc->RestartAsAdmin().has_value());
  EXPECT_EQ(shell.quits(), 0);
  ASSERT_TRUE(clock.waitForSleep(1));
  EXPECT_EQ(clock.nextWake(), Clock::duration(300ms));
  clock.advance(300ms);
  EXPECT_TRUE(tavrel::testing::eventually([&] { return shell.quits() == 1; }));
}

// The loop may end (a quit from the tray) before the quit task wakes; start-up then takes
// the shell away, and the task must not reach for it.
TEST_F(Restart, TheQuitTaskLeavesAShellThatIsGoneAlone) {
  ASSERT_TRUE(svc->RestartAsAdmin().has_value());
  ASSERT_TRUE(clock.waitForSleep(1));
  svc->setApp(nullptr);
  clock.advance(300ms);
  svc.reset();  // joins the quit task
  EXPECT_EQ(shell.quits(), 0);
}

TEST_F(Restart, ARefusedOrImpossibleRelaunchChangesNothing) {
  // Exit code 1 with -128 is how osascript reports a cancelled dialog; other commands succeed, so
  // only the refusal can stop the relaunch.
  runner.respond = [](const tavrel::testing::RunCall& c) -> Result<RunResult> {
    if (c.path == "/usr/bin/osascript") return RunResult{1, "", "execution error: User canceled. (-128)"};
    return RunResult{0, "", ""};
  };
  auto t = std::make_shared<tunnel>("127.0.0.1:17890", false);
  ConnectionControlTestAccess::setTunnel(svc->connectionControl(), t);
  auto st = svc->RestartAsAdmin();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "没有获得管理员权限，虚拟网卡未开启");
  EXPECT_TRUE(svc->GetState().Connected);
  EXPECT_FALSE(clock.nextWake().has_value()) << "no quit was arranged";

  // Without its own path the program cannot name the copy to start: no dialog at all.
  ProcessFacts pathless;
  // A runner of its own, so that an empty call list speaks for this service alone.
  FakeRunner quiet;
  AppService lost(*store, pathless, Endpoints::forOrigin("http://127.0.0.1:1", "w.invalid"), quiet, clock, nullptr,
                  darwinPlatform(quiet, pathless));
  auto lostSt = lost.RestartAsAdmin();
  ASSERT_FALSE(lostSt.has_value());
  EXPECT_EQ(lostSt.error().text(), "没有获得管理员权限，虚拟网卡未开启");
  EXPECT_TRUE(quiet.calls().empty());
  EXPECT_EQ(shell.quits(), 0);
  ConnectionControlTestAccess::setTunnel(svc->connectionControl(), nullptr);
}
