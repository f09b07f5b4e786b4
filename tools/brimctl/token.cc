/*
 * Turns the text of a JWT into the claims brimctl shows, and a number of seconds into a short
 * span. ReadClaims cuts out the part between the first two dots, decodes it with Base64UrlDecode
 * and parses the bytes as JSON; a failure at one of these steps ends in nullopt. Duration is
 * separate, and the functions share no state.
 */
#include "tools/brimctl/token.h"

#include <nlohmann/json.hpp>

namespace brim::ctl {
namespace {

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  std::string out;
  unsigned int buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value = 0;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '-' || c == '+') {
      value = 62;
    } else if (c == '_' || c == '/') {
      value = 63;
    } else if (c == '=') {
      break;
    } else {
      return std::nullopt;
    }
    // Old bits are never cleared: they move up, fall off the unsigned value, and the 0xFF mask
    // hides the rest. "TWE" gives 19, 22, 4; after two letters 1238 >> 4 is 77, 'M', and the third
    // yields 'a'.
    buffer = (buffer << 6U) | static_cast<unsigned int>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> static_cast<unsigned int>(bits)) & 0xFFU));
    }
  }
  // Fewer than eight leftover bits are dropped, so text without '=' padding decodes too.
  return out;
}

}  // namespace

std::optional<TokenClaims> ReadClaims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto payload = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  const auto claims = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, bad JSON comes back as a discarded value, which is not an object either.
  if (!claims.is_object()) return std::nullopt;
  TokenClaims out;
  // A claim of the wrong type counts as absent and does not fail the whole read.
  if (auto exp = claims.find("exp"); exp != claims.end() && exp->is_number()) {
    out.expires = exp->get<std::int64_t>();
  }
  if (auto user = claims.find("user_name"); user != claims.end() && user->is_string()) {
    out.user = user->get<std::string>();
  }
  return out;
}

std::string Duration(std::int64_t seconds) {
  if (seconds <= 0) return "0s";
  constexpr std::int64_t kMinute = 60;
  constexpr std::int64_t kHour = 60 * kMinute;
  constexpr std::int64_t kDay = 24 * kHour;
  // Two units at most, the remainder cut off and not rounded: 273600 gives "3d 4h", and so does
  // 273660.
  if (seconds >= kDay) {
    return std::to_string(seconds / kDay) + "d " + std::to_string(seconds % kDay / kHour) + "h";
  }
  if (seconds >= kHour) {
    return std::to_string(seconds / kHour) + "h " + std::to_string(seconds % kHour / kMinute) + "m";
  }
  if (seconds >= kMinute) {
    return std::to_string(seconds / kMinute) + "m " + std::to_string(seconds % kMinute) + "s";
  }
  return std::to_string(seconds) + "s";
}

}  // namespace brim::ctl
