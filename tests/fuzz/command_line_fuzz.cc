// The service's command line: arguments split at NUL bytes. Integer values are checked against
// an independent reader where the syntax is plain decimal or hexadecimal.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/main/flags.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Plain decimal (no leading zero) or "0x" hexadecimal, optional sign, nothing else.
bool PlainInteger(const std::string& text, int& base) {
  size_t at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (text.size() > at + 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
    for (size_t i = at + 2; i < text.size(); ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    base = 16;
    return true;
  }
  if (at >= text.size() || (text[at] == '0' && text.size() > at + 1)) return false;
  for (size_t i = at; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  base = 10;
  return true;
}

void CheckInteger(const std::string& text) {
  int base = 10;
  if (!PlainInteger(text, base)) return;
  errno = 0;
  char* end = nullptr;
  const long long expected = std::strtoll(text.c_str(), &end, base);
  const bool fits = errno == 0 && *end == '\0' && expected >= INT_MIN && expected <= INT_MAX;
  int got = 0;
  std::string reason;
  const bool parsed = brim::main::ParseInt(text, got, reason);
  if (parsed != fits || (parsed && got != expected)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  for (const auto& arg : args) CheckInteger(arg);
  auto outcome = brim::main::ParseCommandLine(args);
  if (outcome.kind == brim::main::ParseOutcome::Kind::kOk &&
      (outcome.options.grpcPort < 1 || outcome.options.grpcPort > 65535)) {
    __builtin_trap();  // a port outside 1-65535 is never accepted
  }
  return 0;
}
