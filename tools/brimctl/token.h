// The claims brimctl shows of the user's token. The token itself is a credential: it is read
// here and never printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brim::ctl {

struct TokenClaims {
  std::optional<std::int64_t> expires;  // "exp", seconds since the epoch
  std::string user;                     // "user_name", empty when absent
};

// The claims of a JWT's payload, read without checking its signature (the service checks it
// with the gateway); nothing when the text is not a JWT with a JSON object as payload.
std::optional<TokenClaims> ReadClaims(std::string_view token);

// "3d 4h", "2h 5m", "4m 10s", "12s"; "0s" for zero or less.
std::string Duration(std::int64_t seconds);

}  // namespace brim::ctl
