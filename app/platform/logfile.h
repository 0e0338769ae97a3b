// The app's log: its folder (platform convention) and a size-rotated file that both the
// app and the core write through (a core::LogSink). Lines carry no secrets: the core keeps
// passwords and tokens out of what it logs, and the app must do the same.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "error.h"
#include "platform/system.h"

namespace tavrel {

// The folder for the app's logs, or none without a home. Platform backends
// (logfile_linux.cpp, logfile_mac.cpp): ~/Library/Logs/Tavrel on macOS;
// $XDG_STATE_HOME/tavrel on Linux, else ~/.local/state/tavrel.
std::optional<std::string> logDir(const ProcessFacts& facts);

// When the log file rotates, and how many old files stay.
struct LogRotation {
  uint64_t maxBytes = 1u << 20;
  int keep = 3;
};

// Lines appended to <dir>/<name>. A line that would take the file past `maxBytes` first
// rotates it: <name> becomes <name>.1, .1 becomes .2, and so on; the file past `keep` old
// ones is removed. The folder (and any it needs above it) is made 0700, the files 0600.
// Thread-safe: writers take turns. A failed write is dropped (a log must not stop the app).
class RotatingFileSink final : public core::LogSink {
 public:
  using Limits = LogRotation;

  static Result<std::shared_ptr<RotatingFileSink>> open(const std::string& dir,
                                                        const std::string& name = "tavrel.log",
                                                        Limits limits = {});
  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  void write(core::LogLevel level, std::string_view line) override;
  const std::string& path() const { return path_; }

 private:
  RotatingFileSink(std::string path, Limits limits) : path_(std::move(path)), limits_(limits) {}
  // With mu_ held.
  bool openFile();
  void rotate();

  const std::string path_;
  const Limits limits_;
  std::mutex mu_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace tavrel
