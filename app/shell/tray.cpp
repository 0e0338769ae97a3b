/*
 * Builds the tray menu once with its actions, then makes it follow each state it is given. An
 * update maps the state to a look, the look to two embedded images, and relabels the toggle item
 * by its id, so menu and update must share the same id constants.
 */
#include "shell/tray.h"

#include "shell/embedded.h"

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

Look look(const State& s) {
  // Connecting wins: with Connecting and Connected both true the look is Off, even if Problem is
  // set.
  if (s.Connecting || !s.Connected) return Look::Off;
  return s.Problem ? Look::Problem : Look::Connected;
}

std::pair<std::string, std::string> iconFiles(Look l) {
  const char* suffix = l == Look::Problem ? "-problem" : l == Look::Off ? "-off" : "";
  auto file = [&](const std::string& kind) {
    auto f = findFile(shellFiles(), "/tray-" + kind + suffix + ".png");
    // A file that is not embedded yields an empty string, not an error.
    return f ? std::string(*f) : std::string();
  };
  return {file("colour"), file("template")};
}

void update(Shell& shell, const State& s, const std::string& failure) {
  const auto [colour, mask] = iconFiles(look(s));
  shell.setTrayIcons(colour, mask);
  if (s.Connecting) {
    // The tooltip is not touched here, so the previous one stays while connecting.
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
