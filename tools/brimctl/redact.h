// Masks what a diagnostics bundle must not carry: tokens, passwords and other secrets, private
// keys, and the user's personal claims. Pure text in, text out, so any page or log can pass
// through it before it leaves the machine.
#pragma once

#include <string>
#include <string_view>

namespace brim::ctl {

// What a masked value is replaced by.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// `text` with every secret and personal value replaced by kRedacted; the names around them
// (the JSON key, the key=, the log's own prefix) stay, so a reader still sees what was there.
std::string MaskSecrets(std::string_view text);

}  // namespace brim::ctl
