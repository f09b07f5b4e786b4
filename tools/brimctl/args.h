// Checks of command-line arguments, each naming the argument it rejects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brim::ctl {

// A port from 1 to 65535. On failure `error` says so, naming the argument as `what`.
bool ParsePort(std::string_view text, std::string_view what, int& port, std::string& error);

struct HostPort {
  std::string host;
  int port = 0;
};

// "HOST PORT" as two words, or "HOST:PORT" (also "[v6]:PORT") as one. The host may be empty:
// the service itself answers for that.
bool ParseServer(const std::vector<std::string>& words, HostPort& out, std::string& error);

// The candidate closest to a mistyped word (by edit distance, at most a third of its length,
// or the one it is a prefix of); empty when none is close.
std::string Suggest(std::string_view word, const std::vector<std::string>& candidates);

// Whether a text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF):
// the control API carries its texts as protobuf strings, which must be.
bool IsUtf8(std::string_view text);

}  // namespace brim::ctl
