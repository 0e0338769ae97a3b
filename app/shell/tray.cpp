#include "shell/tray.h"

namespace tavrel::tray {

std::vector<MenuItem> menu(std::function<void()> showWindow, std::function<void()> toggle,
                           std::function<void()> quit) {
  return {
      MenuItem{kOpen, "打开主界面", true, false, std::move(showWindow)},
      MenuItem{kToggle, "连接", true, false, std::move(toggle)},
      MenuItem{"", "", true, true, nullptr},
      MenuItem{kQuit, "退出", true, false, std::move(quit)},
  };
}

void update(Shell& shell, const State& s, const std::string& failure) {
  if (s.Connecting) {
    shell.updateMenuItem(kToggle, "连接中…", false);
  } else if (s.Connected) {
    shell.updateMenuItem(kToggle, "断开连接", s.LoggedIn);
    shell.setTrayTooltip(s.Problem ? "Tavrel - 连接异常，正在重试…" : "Tavrel - 已连接 " + s.Node);
  } else {
    shell.updateMenuItem(kToggle, "连接", s.LoggedIn);
    shell.setTrayTooltip(failure.empty() ? std::string(kTooltipIdle) : "Tavrel - " + failure);
  }
  shell.applyMenu();
}

}  // namespace tavrel::tray
