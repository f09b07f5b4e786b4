// Shared by the fuzz targets: quiet logging, and bytes read as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/logger/logger.h"

namespace brim::fuzz {

// Entries would cost more than the code under test; only a panic would be worth seeing.
inline void QuietLogging() {
  static const bool quiet = [] {
    logger::SetLevel(logger::Level::kPanic);
    return true;
  }();
  (void)quiet;
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace brim::fuzz

// Every target defines this; libFuzzer calls it, and so does the replay test.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
