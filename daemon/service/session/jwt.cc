/*
 * Splits a token at its dots, decodes the first two segments from base64url to JSON objects and
 * answers questions about the claims in the second. GetClaimFromJwtString and GetJwtExp both go
 * through GetJwtClaimMap, which decodes the token afresh on each call and keeps nothing. Errors
 * travel as Result up to these two, which log them and return an empty string or 0 instead.
 */
#include "daemon/service/session/jwt.h"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "daemon/logger/logger.h"
#include "daemon/service/common/utils/json_depth.h"
#include "daemon/service/common/utils/utils.h"

namespace brim::session {

namespace {

// Both markers are negative, so one v < 0 test in the decoder rejects them, while real values run
// from 0 to 63.
constexpr int kInvalid = -1;
constexpr int kPad = -2;

constexpr std::array<int, 256> MakeAlphabet() {
  std::array<int, 256> table{};
  for (auto& v : table) v = kInvalid;
  int n = 0;
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = n++;
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = n++;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = n++;
  table['-'] = 62;
  table['_'] = 63;
  table['='] = kPad;
  return table;
}

constexpr std::array<int, 256> kAlphabet = MakeAlphabet();

// Numbers become doubles throughout, so every reader sees one numeric type.
void NumbersToDouble(nlohmann::json& value) {
  // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (value.is_number()) {
    value = value.get<double>();
  } else if (value.is_structured()) {
    for (auto& child : value) NumbersToDouble(child);
  }
}

Result<nlohmann::json> DecodeSegment(std::string_view segment) {
  auto raw = DecodeBase64Url(segment);
  if (!raw) return raw.error();
  // Claims are walked recursively later; a payload nested deeper than any real one has none.
  if (utils::JsonNestingDepth(raw.value()) > utils::kMaxJsonNesting) {
    return MakeError("nested too deeply");
  }
  auto parsed = nlohmann::json::parse(raw.value(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return MakeError("not a JSON object");
  return parsed;
}

}  // namespace

Result<std::string> DecodeBase64Url(std::string_view text) {
  // Trailing padding is accepted; padding anywhere else is not.
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One leftover character holds 6 bits, too few for a byte; two or three leftovers give one or
  // two bytes.
  if (text.size() % 4 == 1) return MakeError("illegal base64url length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = kAlphabet[static_cast<unsigned char>(c)];
    if (v < 0) return MakeError("illegal base64url data");
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // "TQ" gives 19 and 16, so buffer is 1232 with 12 bits; shifting by 4 yields 77, the letter M,
    // and the last 4 bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

Result<nlohmann::json> GetJwtClaimMap(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Empty segments count too: ".." passes this test and fails on decoding, as empty text is no
  // JSON object.
  if (parts.size() != 3) return utils::ThrowError("jwt token parse failed");
  // The header is decoded only to reject a malformed token; its content is not used.
  if (!DecodeSegment(parts[0])) return utils::ThrowError("jwt token get claims failed");
  auto claims = DecodeSegment(parts[1]);
  if (!claims) return utils::ThrowError("jwt token get claims failed");
  NumbersToDouble(claims.value());
  return claims;
}

std::string GetClaimFromJwtString(std::string_view token, std::string_view name) {
  auto claims = GetJwtClaimMap(token);
  if (!claims) {
    logger::Error("jwt token get claims failed");
    return "";
  }
  auto it = claims->find(name);
  if (it == claims->end()) {
    logger::Error("jwt token claims is nil");
    return "";
  }
  // A claim that is not text reads as empty, like a missing one.
  return it->is_string() ? it->get<std::string>() : std::string();
}

uint64_t GetJwtExp(std::string_view token) {
  auto claims = GetJwtClaimMap(token);
  if (!claims) {
    logger::Error("jwt token get claims failed");
    return 0;
  }
  auto it = claims->find("exp");
  if (it == claims->end() || it->is_null()) {
    logger::Error("jwt token exp field is nil");
    return 0;
  }
  // A non-numeric or unrepresentable expiry reads as 0, which makes a refresh fail as invalid.
  if (!it->is_number()) return 0;
  const double exp = it->get<double>();
  // The uint64_t maximum rounds up to 2^64 as a double, so >= keeps out the first value the cast
  // could not hold. A fraction is cut off: 1700000000.9 gives 1700000000.
  if (!std::isfinite(exp) || exp < 0 ||
      exp >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
    return 0;
  }
  return static_cast<uint64_t>(exp);
}

}  // namespace brim::session
