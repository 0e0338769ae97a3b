/*
 * Formats log messages into single lines for a sink. Logger::log tests the level first and only
 * then calls emit, which puts the optional local time and the level name before the text and calls
 * the sink's write on the caller's thread.
 */
#include "core/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/option/options.h"

namespace tavrel::core {
namespace {

// Indexed by LogLevel's value, like kUpper, so both must keep the enum's order: "warn" at index 3
// parses to LogLevel::Warn.
constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
constexpr std::string_view kUpper[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "PANIC"};

class StderrSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view line) override {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line).push_back('\n');
    // stdio locks the stream per call: lines from several threads never interleave.
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
};

// "2006-01-02 15:04:05.000" in local time.
void appendTime(std::string& out) {
  // One clock reading supplies both seconds and milliseconds, so the two belong together; 7 ms is
  // written as ".007 ".
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  out.append(buf, n);
  std::snprintf(buf, sizeof buf, ".%03d ", static_cast<int>(ms));
  out.append(buf);
}

}  // namespace

std::optional<LogLevel> parseLogLevel(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

std::string_view logLevelName(LogLevel level) { return kUpper[static_cast<std::size_t>(level)]; }

std::shared_ptr<LogSink> stderrLogSink() { return std::make_shared<StderrSink>(); }

Logger::Logger(std::shared_ptr<LogSink> sink, LogLevel level, bool timestamp)
    : sink_(std::move(sink)), level_(level), timestamp_(timestamp) {}

Logger Logger::forOptions(const LogOptions& o, std::shared_ptr<LogSink> sink) {
  // A default Logger has no sink, so enabled() is false and callable messages are never built.
  if (o.disabled) return Logger();
  // The reader accepts only the seven names; anything else (a hand-built document) is info.
  return Logger(sink ? std::move(sink) : stderrLogSink(), parseLogLevel(o.level).value_or(LogLevel::Info),
                o.timestamp);
}

void Logger::emit(LogLevel level, std::string_view text) const {
  std::string line;
  // The time takes 24 characters and the longest level name with its space 6, so 32 covers the
  // prefix.
  line.reserve(text.size() + 32);
  if (timestamp_) appendTime(line);
  line.append(logLevelName(level)).push_back(' ');
  line.append(text);
  sink_->write(level, line);
}

}  // namespace tavrel::core
