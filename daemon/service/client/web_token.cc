#include "daemon/service/client/web_token.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

#include "daemon/service/state/state.h"

namespace brim::client {

std::string EncodeBase57(const std::array<uint8_t, 16>& uuid) {
  std::array<uint8_t, 16> number = uuid;
  std::string digits;
  auto is_zero = [&] {
    return std::all_of(number.begin(), number.end(), [](uint8_t b) { return b == 0; });
  };
  while (!is_zero()) {
    // Long division of the big-endian number by 57; the remainder is the next digit.
    unsigned remainder = 0;
    for (auto& byte : number) {
      unsigned current = (remainder << 8) | byte;
      byte = static_cast<uint8_t>(current / 57);
      remainder = current % 57;
    }
    digits.push_back(kBase57Alphabet[remainder]);
  }
  while (digits.size() < kWebTokenLength) digits.push_back(kBase57Alphabet[0]);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string NewWebToken() {
  std::array<uint8_t, 16> uuid{};
  if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1) {
    // Without a working random source no token would be secret; nothing sensible can go on.
    std::abort();
  }
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return EncodeBase57(uuid);
}

void refreshWebToken() { state::WebToken.Set(NewWebToken()); }

}  // namespace brim::client
