// Linux: logs are state, which XDG puts under $XDG_STATE_HOME (an absolute path), else
// ~/.local/state.
#include "platform/logfile.h"

namespace tavrel {

std::optional<std::string> logDir(const ProcessFacts& facts) {
  if (facts.xdgStateHome && facts.xdgStateHome->starts_with('/')) return *facts.xdgStateHome + "/tavrel";
  if (!facts.home) return std::nullopt;
  return *facts.home + "/.local/state/tavrel";
}

}  // namespace tavrel
