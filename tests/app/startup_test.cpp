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
  EXPECT_EQ(std::tuple(shown, toggled, quits), std::tuple(1, 1, 1));

  struct Case {
    const char* what;
    bool loggedIn, connecting, connected;
    const char* label;
    bool enabled;
    const char* tooltip;
  };
  // Rows run in order: "unchanged" means the tooltip of the row before.
  const Case cases[] = {
      {"signed out", false, false, false, "连接", false, "Tavrel - 未连接"},
      {"signed in", true, false, false, "连接", true, "Tavrel - 未连接"},
      {"connected", true, false, true, "断开连接", true, "Tavrel - 已连接 东京 01"},
      {"connecting keeps the tooltip", true, true, true, "连接中…", false, "Tavrel - 已连接 东京 01"},
      {"connecting from idle", true, true, false, "连接中…", false, "Tavrel - 已连接 东京 01"},
      {"connected but signed out", false, false, true, "断开连接", false, "Tavrel - 已连接 东京 01"},
      {"back to idle", true, false, false, "连接", true, "Tavrel - 未连接"},
  };
  for (const auto& c : cases) {
    State s;
    s.LoggedIn = c.loggedIn;
    s.Connecting = c.connecting;
    s.Connected = c.connected;
    s.Node = "东京 01";
    tray::update(shell, s);
    EXPECT_EQ(shell.menu[1].label, c.label) << c.what;
    EXPECT_EQ(shell.menu[1].enabled, c.enabled) << c.what;
    EXPECT_EQ(shell.tooltip, c.tooltip) << c.what;
  }
}

}  // namespace
}  // namespace tavrel::testing
