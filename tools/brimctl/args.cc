#include "tools/brimctl/args.h"

#include <algorithm>
#include <charconv>

namespace brim::ctl {
namespace {

// Edits between two words, a swap of neighbours counting as one (the commonest typing slip).
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // "hte" against "the" costs 2 in single edits; going back two rows and two columns makes the
      // swap cost 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

bool ParsePort(std::string_view text, std::string_view what, int& port, std::string& error) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check turns away "80x", which from_chars reads as 80. `port` keeps its old value on
  // failure.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > 65535) {
    error =
        std::string(what) + " must be a number from 1 to 65535, not \"" + std::string(text) + "\"";
    return false;
  }
  port = value;
  return true;
}

bool ParseServer(const std::vector<std::string>& words, HostPort& out, std::string& error) {
  if (words.size() == 2) {
    out.host = words[0];
    return ParsePort(words[1], "PORT", out.port, error);
  }
  if (words.size() != 1) {
    error = "give SERVER PORT or SERVER:PORT";
    return false;
  }
  const std::string& word = words[0];
  const auto colon = word.rfind(':');
  // A bare IPv6 address has colons too: it needs brackets to carry a port.
  const bool bracketed = !word.empty() && word.front() == '[';
  if (colon == std::string::npos || (!bracketed && word.find(':') != colon) ||
      (bracketed && (colon == 0 || word[colon - 1] != ']'))) {
    error = "\"" + word + "\" has no port: give SERVER PORT or SERVER:PORT";
    return false;
  }
  // In "[::1]:80" the last colon is at 5, so substr(1, 3) gives "::1" without its brackets.
  out.host = bracketed ? word.substr(1, colon - 2) : word.substr(0, colon);
  return ParsePort(std::string_view(word).substr(colon + 1), "PORT", out.port, error);
}

std::string Suggest(std::string_view word, const std::vector<std::string>& candidates) {
  std::string best;
  // One above the limit, since the comparison below is strict: six letters allow two edits, and on
  // a tie the earlier candidate stays.
  size_t best_distance = std::max<size_t>(1, word.size() / 3) + 1;
  for (const auto& candidate : candidates) {
    size_t distance = EditDistance(word, candidate);
    // "pol" is three edits from "policy", over its limit of one, so a prefix is counted as one
    // edit.
    if (word.size() >= 3 && candidate.rfind(word, 0) == 0) distance = 1;
    if (distance < best_distance) {
      best_distance = distance;
      best = candidate;
    }
  }
  return best;
}

bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    unsigned value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0FU;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07U;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0U) != 0x80U) return false;
      value = (value << 6U) | (next & 0x3FU);
    }
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    if (overlong || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

}  // namespace brim::ctl
