// Windows command lines: the one place that turns a program and its argument vector into the
// single text CreateProcessW takes, quoted so CommandLineToArgvW (and the C runtime) give the
// same arguments back. Pure, so it is tested on every system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brim::platform::win32 {

// One argument, quoted and escaped only when it needs it (blank, tab, line break, quote, empty).
std::string QuoteWindowsArgument(std::string_view arg);

// The program (quoted when it holds a blank; it cannot hold quotes) then each argument, then
// `raw_tail` after one blank, untouched.
std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args,
                             const std::optional<std::string>& raw_tail = std::nullopt);

}  // namespace brim::platform::win32
