/*
 * Checks the base-57 encoding of 16-byte values against fixed results, then checks freshly made
 * tokens for length, alphabet and repeats.
 */
#include "daemon/service/client/web_token.h"

#include <gtest/gtest.h>

#include <set>

namespace brim::client {
namespace {

// Reads two hex digits per byte, first pair first, so the input needs at least 32 digits.
std::array<uint8_t, 16> FromHex(const std::string& hex) {
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; ++i)
    out[i] = static_cast<uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  return out;
}

// Results are padded to 22 characters with the zero digit '2'. The value 57 is one times 57 plus
// zero, hence the ending "32".
TEST(WebTokenTest, Base57Table) {
  struct Case {
    const char* uuid_hex;
    const char* expected;
  } cases[] = {
      {"00000000000000000000000000000000", "2222222222222222222222"},
      {"00000000000000000000000000000001", "2222222222222222222223"},
      {"00000000000000000000000000000039", "2222222222222222222232"},  // 57
      {"0123456789abcdef0123456789abcdef", "2DYiVtse6TuhfRwHt5ccDb"},
      {"ffffffffffffffffffffffffffffffff", "oZEq7ovRbLq6UnGMPwc8B5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid_hex);
    EXPECT_EQ(EncodeBase57(FromHex(c.uuid_hex)), c.expected);
  }
}

TEST(WebTokenTest, FreshTokensAre22AlphabetCharactersAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = NewWebToken();
    ASSERT_EQ(token.size(), kWebTokenLength);
    EXPECT_EQ(token.find_first_not_of(kBase57Alphabet), std::string::npos) << token;
    seen.insert(token);
  }
  // A set drops duplicates, so a size of 50 means no token repeated.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace brim::client
