// Facts about this process for the diagnostics pages: command line, threads, heap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace brim::platform {

struct ThreadStat {
  uint64_t id = 0;
  std::string name;   // empty where the system keeps none
  std::string state;  // "running", "sleeping", ... as far as the system tells
};

struct HeapStats {
  uint64_t system_bytes = 0;  // taken from the system by the allocator
  uint64_t in_use_bytes = 0;  // handed out and not yet freed
  uint64_t free_bytes = 0;    // held by the allocator, free
  std::string report;         // the allocator's own detailed report; may be empty
};

class ProcessStats {
 public:
  virtual ~ProcessStats() = default;
  // The arguments this process was started with, the program first.
  virtual Result<std::vector<std::string>> CommandLine() = 0;
  virtual Result<std::vector<ThreadStat>> Threads() = 0;
  virtual Result<HeapStats> Heap() = 0;
};

}  // namespace brim::platform
