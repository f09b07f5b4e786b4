// A token from the portal or the UI: its claims read without verification. The input is used as
// the whole token, and also as the claims segment of an otherwise well-formed token, so the JSON
// reader is reached without the fuzzer first having to learn base64url.
#include <string>

#include "daemon/service/session/jwt.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                       (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                       uint32_t{static_cast<uint8_t>(bytes[i + 2])};
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    for (int shift : {18, 12}) out.push_back(kAlphabet[(v >> shift) & 63]);
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                       (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8);
    for (int shift : {18, 12, 6}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  return out;
}

void ReadClaims(const std::string& token) {
  (void)brim::session::GetJwtClaimMap(token);
  (void)brim::session::GetClaimFromJwtString(token, "user_name");
  (void)brim::session::GetJwtExp(token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brim::fuzz::QuietLogging();
  const std::string_view input = brim::fuzz::Text(data, size);
  ReadClaims(std::string(input));
  // Round trip: what the decoder gives back is exactly what was encoded.
  const std::string encoded = Base64Url(input);
  auto decoded = brim::session::DecodeBase64Url(encoded);
  if (!decoded.ok() || *decoded != input) __builtin_trap();
  ReadClaims(Base64Url(R"({"alg":"none"})") + "." + encoded + ".sig");
  return 0;
}
