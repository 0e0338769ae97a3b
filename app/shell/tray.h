// The tray's menu and how it follows the application state. Shell-neutral: the Qt shell
// and the tests' recording shell both hold the resulting model.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.h"
#include "state/records.h"

namespace tavrel::tray {

inline constexpr const char* kOpen = "open";
inline constexpr const char* kToggle = "toggle";
inline constexpr const char* kQuit = "quit";

inline constexpr const char* kTooltipIdle = "Tavrel - 未连接";

// open window, connect toggle, separator, quit.
std::vector<MenuItem> menu(std::function<void()> showWindow, std::function<void()> toggle,
                           std::function<void()> quit);

// The icon's three looks: connected, connected but the server does not answer, and not
// connected (connecting included).
enum class Look { Connected, Problem, Off };
Look look(const State& state);
// The embedded icon files of a look: the colour one and the menu bar's template.
std::pair<std::string, std::string> iconFiles(Look look);

// Relabels the connect item and sets the icon and the tooltip for `state`, then applies the
// menu. While
// not connected, `failure` (the last automatic attempt's, when it will try again) is the
// tooltip instead of the idle text.
void update(Shell& shell, const State& state, const std::string& failure = {});

}  // namespace tavrel::tray
