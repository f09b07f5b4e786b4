// Small text helpers every package shares: ASCII letter case, trimming, joining. ASCII only, on
// purpose: host names, registry keys, image names and JSON keys compare this way, and no
// locale of the machine may change the result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brim::platform {

// Space, tab, CR, LF, vertical tab and form feed.
inline constexpr std::string_view kAsciiBlanks = " \t\r\n\v\f";

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z as a-z; every other byte (UTF-8 and GB18030 ones too) as it is.
std::string AsciiLower(std::string_view text);

// Equal once A-Z are taken as a-z.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);

// `text` without the leading and trailing bytes found in `blanks`.
std::string_view Trim(std::string_view text, std::string_view blanks = kAsciiBlanks);

// The items with `separator` between each two.
std::string Join(const std::vector<std::string>& items, std::string_view separator);

}  // namespace brim::platform
