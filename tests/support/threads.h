// The threads of this process by name, as /proc shows them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tavrel::testing {

inline int threadsNamed(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

}  // namespace tavrel::testing
