// Builds unsigned test tokens: header and claims base64url-encoded, a fixed signature segment.
#pragma once

#include <string>
#include <string_view>

namespace brim::session::testing {

inline std::string Base64Url(std::string_view raw) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Writing the bound as i + 2 keeps the unsigned size from wrapping on inputs shorter than three
  // bytes, which skip the loop altogether.
  for (; i + 2 < raw.size(); i += 3) {
    // Going through unsigned char stops bytes from 0x80 up, as in UTF-8 names, from being
    // sign-extended over their neighbours.
    const unsigned n = (static_cast<unsigned char>(raw[i]) << 16) |
                       (static_cast<unsigned char>(raw[i + 1]) << 8) |
                       static_cast<unsigned char>(raw[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  // One leftover byte gives two characters and no padding: "a" is 0x61, shifted to 0x610000, whose
  // top six-bit groups are 24 and 16, so "YQ".
  if (raw.size() - i == 1) {
    const unsigned n = static_cast<unsigned char>(raw[i]) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (raw.size() - i == 2) {
    const unsigned n =
        (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

inline std::string MakeJwt(std::string_view claims_json) {
  return Base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64Url(claims_json) +
         ".c2lnbmF0dXJl";
}

}  // namespace brim::session::testing
