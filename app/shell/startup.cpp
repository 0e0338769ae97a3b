/*
 * Turns arguments into start-up flags and a debugging port into a browser argument; only the
 * overload without parameters reads the environment.
 */
#include "shell/startup.h"

#include <cstdlib>
#include <string_view>

namespace tavrel {

Switches parseSwitches(int argc, const char* const* argv) {
  Switches s;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--autostart") s.autostart = true;
    else if (a == "--connect") s.connect = true;
    else if (a == "--bridge-test") s.bridgeTest = true;
  }
  return s;
}

WebViewOptions windowsOpts(const std::optional<std::string>& debugPort) {
  WebViewOptions o;
  if (debugPort && !debugPort->empty()) o.browserArgs.push_back("--remote-debugging-port=" + *debugPort);
  return o;
}

WebViewOptions windowsOpts() {
  const char* v = std::getenv("KRV_DEBUG_PORT");
  // An unset variable comes back as null, which cannot construct a std::string, so it becomes
  // nullopt.
  return windowsOpts(v ? std::optional<std::string>(v) : std::nullopt);
}

}  // namespace tavrel
