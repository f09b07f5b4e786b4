// "route print" output through the route reader. Every route comes from a line of its own whose
// first field is an IP address (checked with the C library, not the reader's own parser), the
// gateway is an address or "OnLink", and no field is empty or holds a blank.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/service/system/system.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

bool ParsesAsIp(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool PlainField(const std::string& field) {
  return !field.empty() && field.find_first_of(" \t\r\n\v\f") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brim::fuzz::QuietLogging();
  const std::string_view text = brim::fuzz::Text(data, size);
  const auto routes = brim::system::ParseRoutePrint(text);
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  Check(routes.size() <= lines);
  for (const auto& route : routes) {
    Check(route.Destination.find('\0') == std::string::npos && ParsesAsIp(route.Destination));
    Check(route.Gateway == "OnLink" ||
          (route.Gateway.find('\0') == std::string::npos && ParsesAsIp(route.Gateway)));
    Check(PlainField(route.Mask) && PlainField(route.Interface) && PlainField(route.Gateway));
  }
  return 0;
}
