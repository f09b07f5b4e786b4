// Processor and memory statistics seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/result.h"

namespace brim::platform {

struct MemoryStats {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
};

class DeviceStats {
 public:
  virtual ~DeviceStats() = default;
  // Average CPU load in percent (0..100) measured over `window`.
  virtual Result<double> CpuLoad(std::chrono::milliseconds window) = 0;
  virtual Result<std::string> CpuModel() = 0;
  virtual Result<MemoryStats> Memory() = 0;
  virtual Result<int> Bits() = 0;  // 64 or 32
};

}  // namespace brim::platform
