// The development build's system tools: the macOS tools do not exist here, so each run is
// reported on standard error and answered as a Mac with one enabled network service would.
// Only the development program (built with the local service's endpoints) uses it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/system.h"

namespace tavrel {

class StandInTools final : public Runner {
 public:
  Result<RunResult> run(const std::string& path, const std::vector<std::string>& args) override {
    std::string line = path;
    for (const auto& a : args) line += " " + a;
    std::fprintf(stderr, "tavrel: system tool: %s\n", line.c_str());
    if (!args.empty() && args[0] == "-listallnetworkservices") {
      return RunResult{0, "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n", ""};
    }
    if (!args.empty() && args[0] == "-setwebproxystate") setWebProxyOn(args.size() > 2 && args[2] == "on");
    if (!args.empty() && args[0] == "--proxy") {
      return RunResult{0, webProxyOn() ? "HTTPEnable : 1\nHTTPProxy : 127.0.0.1\n" : "HTTPEnable : 0\n", ""};
    }
    return RunResult{0, "", ""};
  }

 private:
  // A Mac's proxy setting outlives the program that set it, so the stand-in keeps what the
  // web proxy was last set to in a file of the temporary folder: a copy started after one
  // that died finds it still on.
  static std::string stateFile() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrel-standin-proxy-" + std::to_string(::geteuid());
  }
  static bool webProxyOn() {
    std::ifstream in(stateFile());
    std::string word;
    return in >> word && word == "on";
  }
  static void setWebProxyOn(bool on) { std::ofstream(stateFile(), std::ios::trunc) << (on ? "on\n" : "off\n"); }
};

}  // namespace tavrel
