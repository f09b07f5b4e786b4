// The process listing reader: the first line of the input is the image name looked for, the rest
// is tasklist's output. The answer must equal a second, plain reading: the listing from its first
// "System" on, split into words at C whitespace, any word holding the name.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "daemon/service/common/utils/utils.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

bool Reference(std::string_view listing, std::string_view name, bool& found) {
  const auto start = listing.find("System");
  if (start == std::string_view::npos) return false;
  std::istringstream words{std::string(listing.substr(start))};
  std::string word;
  found = false;
  while (words >> word) {
    if (word.find(name) != std::string::npos) found = true;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brim::fuzz::QuietLogging();
  const std::string_view text = brim::fuzz::Text(data, size);
  const auto newline = text.find('\n');
  const std::string_view name = text.substr(0, newline);
  const std::string_view listing =
      newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  const auto answer = brim::utils::ProcessListingContains(listing, name);
  bool expected = false;
  const bool readable = Reference(listing, name, expected);
  Check(answer.ok() == readable);
  if (answer.ok()) Check(answer.value() == expected);
  return 0;
}
