// macOS: an app's logs live in ~/Library/Logs/<App>, where Console finds them.
#include "platform/logfile.h"

namespace tavrel {

std::optional<std::string> logDir(const ProcessFacts& facts) {
  if (!facts.home) return std::nullopt;
  return *facts.home + "/Library/Logs/Tavrel";
}

}  // namespace tavrel
