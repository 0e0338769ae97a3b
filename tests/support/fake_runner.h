// A recording runner: every call's path and argument vector, answered from a script.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system.h"

namespace tavrel::testing {

struct RunCall {
  std::string path;
  std::vector<std::string> args;
  bool operator==(const RunCall&) const = default;
};

class FakeRunner : public Runner {
 public:
  // Decides the answer to a call; the default answers every call with exit status 0.
  std::function<Result<RunResult>(const RunCall&)> respond = [](const RunCall&) -> Result<RunResult> {
    return RunResult{0, "", ""};
  };

  Result<RunResult> run(const std::string& path, const std::vector<std::string>& args) override {
    RunCall call{path, args};
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    return respond(call);
  }

  std::vector<RunCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RunCall> calls_;
};

}  // namespace tavrel::testing
