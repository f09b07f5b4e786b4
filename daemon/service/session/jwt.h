// Reads the claims of the user's access token. The signature is not checked and no claim is
// validated: the gateway and the portal rely on the token, we only read expiry and names from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace brim::session {

// Decodes base64url (trailing padding optional); an error on a character outside the alphabet.
Result<std::string> DecodeBase64Url(std::string_view text);

// The claims of `token` as a JSON object, every number as a double.
Result<nlohmann::json> GetJwtClaimMap(std::string_view token);

// The text of claim `name`, or "" when the token cannot be read, the claim is absent or not text.
std::string GetClaimFromJwtString(std::string_view token, std::string_view name);

// The "exp" claim in whole seconds since 1970-01-01 UTC, or 0 when it cannot be read.
uint64_t GetJwtExp(std::string_view token);

}  // namespace brim::session
