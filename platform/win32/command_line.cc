/*
 * Builds one command line from a program, its arguments and an optional raw tail.
 */
#include "platform/win32/command_line.h"

namespace brim::platform::win32 {

std::string QuoteWindowsArgument(std::string_view arg) {
  // Backslashes alone need no quoting, as they are literal unless a quote follows: C:\dir passes
  // unchanged.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled and the quote itself escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      // No quote follows this run, so its backslashes are written as they are.
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes are doubled so the closing quote stays a quote.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args,
                             const std::optional<std::string>& raw_tail) {
  std::string line;
  // Program names follow simpler parsing rules where backslashes never escape, so plain quotes
  // suffice.
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line.push_back('"');
    line.append(program);
    line.push_back('"');
  } else {
    line = std::string(program);
  }
  for (const std::string& arg : args) {
    line.push_back(' ');
    line += QuoteWindowsArgument(arg);
  }
  if (raw_tail) {
    line.push_back(' ');
    // Nothing is escaped here, so the caller must supply a tail that is already quoted.
    line += *raw_tail;
  }
  return line;
}

}  // namespace brim::platform::win32
