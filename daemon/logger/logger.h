// The process-wide logger. Every package logs through it: one entry per call, whose message is
// the pieces passed, joined by plain concatenation (numbers in decimal, bools as true/false).
//
// Line format: "2024-01-09 16:05:01 [INFO] message\n" (local time, four-letter level).
// Fatal and Panic only write their entry (flushed); callers that must end the process do so
// themselves.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include "daemon/lib/observer/property.h"

namespace brim::logger {

// In order of severity; entries less severe than the current level are dropped.
enum class Level {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6
};

// Four-letter upper-case label as written in a line ("INFO", "DEBU", ...).
std::string_view LevelLabel(Level level);

// Rotation settings of the log file.
struct Settings {
  int max_size_mb = 1;   // rotate before the file would grow beyond this many MiB
  int max_backups = 5;   // rotated files kept (0: keep all)
  int max_age_days = 7;  // rotated files older than this are deleted (0: never)
};

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Writes one entry if `level` is enabled.
void Write(Level level, std::string_view message);

// The parts of the service whose errors an operator is told of apart (ErrorIn).
enum class Subsystem { kTunnel, kChannel, kKnock, kLogin, kAdapter, kDns, kBaseline };
inline constexpr std::size_t kSubsystemCount = 7;
// Lower-case name as the diagnostics listener shows it ("tunnel", "channel", ...).
std::string_view SubsystemName(Subsystem subsystem);

// Who is told of every error entry written through ErrorIn: the subsystem and the entry's
// message. Told on the writing thread; must neither log nor wait.
using ErrorListener = std::function<void(Subsystem, std::string_view)>;

// A listener attached for as long as this lives; once destroyed (or Detach returns) it is
// called no more and no call of it is under way.
class ErrorTap {
 public:
  ErrorTap() = default;
  explicit ErrorTap(ErrorListener listener);
  ~ErrorTap() { Detach(); }
  ErrorTap(const ErrorTap&) = delete;
  ErrorTap& operator=(const ErrorTap&) = delete;
  void Detach();

 private:
  std::uint64_t id_ = 0;
};

// Writes the error entry (exactly as Error would) and tells the attached listeners.
void WriteError(Subsystem subsystem, std::string_view message);

// Directs all output to a rotating file at `path` (its folder is created when missing). Errors
// are ignored: entries that cannot be written are lost.
void ResetLoggerFile(const std::string& path, const Settings& settings);

// Directs all output to standard error (the state before any set-up).
void ResetToStderr();

// Sets up the process-wide logger: the rotating file at `log_path()` with `settings` (the
// command-line options), "Logger setup finish!" and the level from `debug_mode` (the debug mode
// as it stands).
void Init(const std::function<std::string()>& log_path, const Settings& settings, bool debug_mode);

// Follows every change of the debug mode on `changes` (each logged, then the level set) until
// `stop`. The service core runs it as one of its tasks.
void FollowDebugMode(observer::Stream<bool> changes, const std::stop_token& stop);

// Waits until rotated files have been compressed and pruned (tests, orderly exit).
void Sync();

// Text from outside the service (gateway replies, browser records, token claims), with CR and LF
// written as \r and \n so it can never end an entry and start a forged one.
inline std::string EscapeOutside(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') {
      out.append("\\r");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace detail {

inline void AppendPiece(std::string& out, std::string_view text) { out.append(text); }
inline void AppendPiece(std::string& out, const char* text) { out.append(text ? text : ""); }
inline void AppendPiece(std::string& out, const std::string& text) { out.append(text); }
inline void AppendPiece(std::string& out, char c) { out.push_back(c); }
inline void AppendPiece(std::string& out, bool value) { out.append(value ? "true" : "false"); }

template <typename T>
requires(std::integral<T> && !std::same_as<T, bool> &&
         !std::same_as<T, char>) void AppendPiece(std::string& out, T value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  out.append(buf, end);
}

template <typename T>
requires std::floating_point<T>
void AppendPiece(std::string& out, T value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  out.append(buf, end);
}

template <typename T>
requires std::is_enum_v<T>
void AppendPiece(std::string& out, T value) {
  AppendPiece(out, static_cast<std::underlying_type_t<T>>(value));
}

}  // namespace detail

// Joins the pieces by plain concatenation.
template <typename... Args>
std::string Concat(const Args&... args) {
  std::string out;
  (detail::AppendPiece(out, args), ...);
  return out;
}

template <typename... Args>
void Log(Level level, const Args&... args) {
  if (!Enabled(level)) return;
  if constexpr (sizeof...(Args) == 1 &&
                (std::is_convertible_v<const Args&, std::string_view> && ...)) {
    Write(level, std::string_view(args...));
  } else {
    Write(level, Concat(args...));
  }
}

template <typename... Args>
void Panic(const Args&... args) {
  Log(Level::kPanic, args...);
}
template <typename... Args>
void Fatal(const Args&... args) {
  Log(Level::kFatal, args...);
}
template <typename... Args>
void Error(const Args&... args) {
  Log(Level::kError, args...);
}
// An error of `subsystem`: the same entry as Error writes, also told to the ErrorTaps.
template <typename... Args>
void ErrorIn(Subsystem subsystem, const Args&... args) {
  if constexpr (sizeof...(Args) == 1 &&
                (std::is_convertible_v<const Args&, std::string_view> && ...)) {
    WriteError(subsystem, std::string_view(args...));
  } else {
    WriteError(subsystem, Concat(args...));
  }
}
template <typename... Args>
void Warn(const Args&... args) {
  Log(Level::kWarn, args...);
}
template <typename... Args>
void Info(const Args&... args) {
  Log(Level::kInfo, args...);
}
template <typename... Args>
void Debug(const Args&... args) {
  Log(Level::kDebug, args...);
}
template <typename... Args>
void Trace(const Args&... args) {
  Log(Level::kTrace, args...);
}

}  // namespace brim::logger
