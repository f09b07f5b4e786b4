/*
 * Formats the bracketed time stamp and pushes finished lines to the current stream, which the
 * printer never closes.
 */
#include "installer/println.h"

#include <array>

namespace brim::installer {

std::string FormatStamp(const std::tm& time) {
  std::array<char, 48> buffer{};
  // tm counts years from 1900 and months from 0, so 124 and 0 print as 2024-01.
  std::snprintf(buffer.data(), buffer.size(), "[%04d-%02d-%02d %02d:%02d:%02d]",
                time.tm_year + 1900, time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min,
                time.tm_sec);
  return buffer.data();
}

Printer::Printer(std::FILE* out, Clock clock) : out_(out), clock_(std::move(clock)) {}

void Printer::Write(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace brim::installer
