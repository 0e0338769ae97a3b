// The core's logger: a level, a timestamp switch and a sink, handed to whatever logs (the
// instance, the router, the *Env structs), never global. A message is built only once its
// level is known to be enabled:
//   log.debug([&] { return "route " + describe(md); });
//   if (log.enabled(LogLevel::Debug)) { ... }
// A Logger is immutable and cheap to copy; the level check reads two plain fields, no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavrel::core {

struct LogOptions;

enum class LogLevel { Trace, Debug, Info, Warn, Error, Fatal, Panic };

// "trace" ... "panic"; none for any other text.
std::optional<LogLevel> parseLogLevel(std::string_view name);
// "TRACE" ... "PANIC".
std::string_view logLevelName(LogLevel level);

// Where finished lines go. Called from any thread, possibly at once from several: a sink
// serialises its own writes. A line has no newline; it must not throw.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view line) = 0;
};

// One write(2)-sized fwrite per line to the process's standard error.
std::shared_ptr<LogSink> stderrLogSink();

class Logger {
 public:
  // Writes nothing.
  Logger() = default;
  Logger(std::shared_ptr<LogSink> sink, LogLevel level, bool timestamp = false);
  // As a document's "log" object says: nothing when disabled, else `sink` (standard error
  // when null) from the document's level on.
  static Logger forOptions(const LogOptions& options, std::shared_ptr<LogSink> sink);

  bool enabled(LogLevel level) const { return sink_ && level >= level_; }

  // `text` is a callable returning the message (called only when `level` is enabled) or
  // anything a std::string_view can be made of.
  template <class Text>
  void log(LogLevel level, Text&& text) const {
    if (!enabled(level)) return;
    if constexpr (std::is_invocable_v<Text&>) {
      emit(level, text());
    } else {
      emit(level, std::string_view(text));
    }
  }
  template <class Text>
  void trace(Text&& text) const { log(LogLevel::Trace, std::forward<Text>(text)); }
  template <class Text>
  void debug(Text&& text) const { log(LogLevel::Debug, std::forward<Text>(text)); }
  template <class Text>
  void info(Text&& text) const { log(LogLevel::Info, std::forward<Text>(text)); }
  template <class Text>
  void warn(Text&& text) const { log(LogLevel::Warn, std::forward<Text>(text)); }
  template <class Text>
  void error(Text&& text) const { log(LogLevel::Error, std::forward<Text>(text)); }

  const std::shared_ptr<LogSink>& sink() const { return sink_; }
  LogLevel level() const { return level_; }

 private:
  // Prefixes the time (when asked for) and the level, and hands the line to the sink.
  void emit(LogLevel level, std::string_view text) const;

  std::shared_ptr<LogSink> sink_;
  LogLevel level_ = LogLevel::Panic;
  bool timestamp_ = false;
};

}  // namespace tavrel::core
