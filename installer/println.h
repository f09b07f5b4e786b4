// Log lines: "[YYYY-MM-DD hh:mm:ss]" then each value preceded by one blank, then a line break.
#pragma once

#include <concepts>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brim::installer {

std::string FormatStamp(const std::tm& time);

inline std::string ToText(std::string_view text) { return std::string(text); }
inline std::string ToText(const char* text) { return text; }
inline std::string ToText(const std::string& text) { return text; }
inline std::string ToText(const Error& error) { return error.message; }
template <std::integral N>
std::string ToText(N number) {
  return std::to_string(number);
}

// Writes to the console until the log file takes over; every line is flushed at once so a log
// survives whatever happens next.
class Printer {
 public:
  using Clock = std::function<std::tm()>;
  Printer(std::FILE* out, Clock clock);

  void SetOutput(std::FILE* out) { out_ = out; }
  std::FILE* Output() const { return out_; }

  template <typename... Values>
  void Println(const Values&... values) {
    std::string line = FormatStamp(clock_());
    ((line += ' ', line += ToText(values)), ...);
    line += '\n';
    Write(line);
  }

 private:
  void Write(const std::string& line);

  std::FILE* out_;
  Clock clock_;
};

}  // namespace brim::installer
