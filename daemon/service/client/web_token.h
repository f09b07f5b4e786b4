// The web token handed to the secure browser: a random version-4 UUID written in base 57.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace brim::client {

inline constexpr std::string_view kBase57Alphabet =
    "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
inline constexpr size_t kWebTokenLength = 22;

// The 128-bit big-endian number in base 57, most significant digit first, padded on the left
// with the alphabet's first character to 22 characters.
std::string EncodeBase57(const std::array<uint8_t, 16>& uuid);

// A fresh random version-4 UUID in base 57.
std::string NewWebToken();

// Stores a new web token as WebToken.
void refreshWebToken();

}  // namespace brim::client
