// Start-up's pure parts: switches, the Windows web-view options, and the tray as each state
// leaves it (read from the recording shell's model, not from pixels).
#include <gtest/gtest.h>

#include "shell/startup.h"
#include "shell/tray.h"
#include "support/fake_shell.h"

namespace tavrel::testing {
namespace {

TEST(Startup, SwitchesMatchWholeArgumentsAnywhere) {
  struct Case {
    std::vector<const char*> argv;
    bool hidden, autoConnect;
  };
  // Columns after the arguments are hidden start and automatic connection. --autostart alone turns
  // on both, --connect only the second, and --connect beside --autostart keeps the window shown
  // whatever stands between them. The fifth row holds near misses that must not count: an added
  // value, a different case, a single dash and a trailing blank.
  const Case cases[] = {
      {{"tavrel"}, false, false},
      {{"tavrel", "--autostart"}, true, true},
      {{"tavrel", "--connect"}, false, true},
      {{"tavrel", "--connect", "x", "--autostart"}, false, true},
      {{"tavrel", "--autostart=1", "--Connect", "-connect", "--autostart "}, false, false},
      // The program's own name is never a switch.
      {{"--autostart"}, false, false},
  };
  for (const auto& c : cases) {
    const Switches s = parseSwitches(static_cast<int>(c.argv.size()), c.argv.data());
    std::string line;
    for (auto a : c.argv) line += std::string(a) + " ";
    EXPECT_EQ(s.startHidden(), c.hidden) << line;
    EXPECT_EQ(s.autoConnect(), c.autoConnect) << line;
  }
}

TEST(Startup, WindowsOptionsCarryTheDebugPortOnlyWhenSet) {
  EXPECT_TRUE(windowsOpts(std::nullopt).browserArgs.empty());
  // A port that is set but empty counts as not set; otherwise the switch would be passed without a
  // number.
  EXPECT_TRUE(windowsOpts(std::string()).browserArgs.empty());
  EXPECT_EQ(windowsOpts(std::string("9222")).browserArgs, std::vector<std::string>{"--remote-debugging-port=9222"});
}

TEST(Tray, FollowsEachStateSnapshot) {
  EventTable events;
  FakeShell shell(events);
  int shown = 0, toggled = 0, quits = 0;
  shell.setTrayMenu(tray::menu([&] { ++shown; }, [&] { ++toggled; }, [&] { ++quits; }));
  shell.setTrayTooltip(tray::kTooltipIdle);

  ASSERT_EQ(shell.menu.size(), 4u);
  EXPECT_EQ(shell.menu[0].label, "打开主界面");
  EXPECT_TRUE(shell.menu[2].separator);
  EXPECT_EQ(shell.menu[3].label, "退出");
  shell.menu[0].action();
  shell.menu[1].action();
  shell.menu[3].action();
  // Every callback ran exactly once, so no entry is wired to another's action. Entry 2 is the
  // separator and is not called.
  EXPECT_EQ(std::tuple(shown, toggled, quits), std::tuple(1, 1, 1));

  struct Case {
    const char* what;
    bool loggedIn, connecting, connected, problem;
    const char* failure;  // the automatic connection's, while it keeps trying
    const char* label;
    bool enabled;
    const char* tooltip;
    tray::Look look;
  };
  using enum tray::Look;
  // Rows run in order: "unchanged" means the tooltip of the row before.
  const Case cases[] = {
      {"signed out", false, false, false, false, "", "连接", false, "Tavrel - 未连接", Off},
      {"signed in", true, false, false, false, "", "连接", true, "Tavrel - 未连接", Off},
      {"connected", true, false, true, false, "", "断开连接", true, "Tavrel - 已连接 东京 01", Connected},
      {"server not answering", true, false, true, true, "", "断开连接", true, "Tavrel - 连接异常，正在重试…", Problem},
      {"connecting keeps the tooltip", true, true, true, false, "", "连接中…", false, "Tavrel - 连接异常，正在重试…", Off},
      {"connecting from idle", true, true, false, false, "", "连接中…", false, "Tavrel - 连接异常，正在重试…", Off},
      {"connected but signed out", false, false, true, false, "", "断开连接", false, "Tavrel - 已连接 东京 01", Connected},
      {"back to idle", true, false, false, false, "", "连接", true, "Tavrel - 未连接", Off},
      {"login item still trying", true, false, false, false, "无法连接到节点服务器，请检查网络或更换节点", "连接", true,
       "Tavrel - 无法连接到节点服务器，请检查网络或更换节点", Off},
  };
  // All rows share one shell, so the tooltip carries over from row to row. While connecting, the
  // update leaves it alone, which is why the text of the fourth row is still expected in the fifth
  // and sixth. Reordering the rows breaks these expectations.
  for (const auto& c : cases) {
    State s;
    s.LoggedIn = c.loggedIn;
    s.Connecting = c.connecting;
    s.Connected = c.connected;
    s.Problem = c.problem;
    // The name is set in every row but expected only in the connected tooltips without a problem.
    s.Node = "东京 01";
    tray::update(shell, s, c.failure);
    EXPECT_EQ(shell.menu[1].label, c.label) << c.what;
    EXPECT_EQ(shell.menu[1].enabled, c.enabled) << c.what;
    EXPECT_EQ(shell.tooltip, c.tooltip) << c.what;
    // Connecting outranks connected: the fifth row has both flags set and still looks Off. Being
    // signed out does not change the look, it only disables the entry.
    EXPECT_EQ(tray::look(s), c.look) << c.what;
    EXPECT_TRUE(shell.trayIcons == tray::iconFiles(c.look)) << c.what;
  }
  // Three looks, three different pictures in each set, none missing.
  const auto on = tray::iconFiles(Connected), problem = tray::iconFiles(Problem), off = tray::iconFiles(Off);
  // Each look has a pair of files, a colour picture and a mask. Both are compared across looks, as
  // a shared file in either set would make two states look the same there.
  for (const auto& [colour, mask] : {on, problem, off}) {
    EXPECT_FALSE(colour.empty());
    EXPECT_FALSE(mask.empty());
  }
  EXPECT_NE(on.first, problem.first);
  EXPECT_NE(on.first, off.first);
  EXPECT_NE(problem.first, off.first);
  EXPECT_NE(on.second, problem.second);
  EXPECT_NE(on.second, off.second);
  EXPECT_NE(problem.second, off.second);
}

}  // namespace
}  // namespace tavrel::testing
