#include "daemon/service/client/heap_profile.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#ifdef BRIM_HEAP_SAMPLES
#include <gperftools/malloc_extension.h>
#endif

namespace brim::client {

bool HeapSamplesAvailable() {
#ifdef BRIM_HEAP_SAMPLES
  return true;
#else
  return false;
#endif
}

Result<std::string> HeapProfile() {
#ifdef BRIM_HEAP_SAMPLES
  std::string profile;
  MallocExtension::instance()->GetHeapSample(&profile);
  if (profile.empty()) return MakeError("heap profile: the allocator wrote nothing");
  return profile;
#else
  return MakeError(
      "heap profile: this build's allocator keeps no heap samples (the sampling allocator is in "
      "the Linux build without a sanitizer); allocator statistics are at /debug/pprof/allocator",
      501);
#endif
}

std::optional<std::string> SamplingAllocatorStatistics() {
#ifdef BRIM_HEAP_SAMPLES
  auto* allocator = MallocExtension::instance();
  std::string out = "allocator statistics (tcmalloc)\n";
  for (const auto& [property, label] : {
           std::pair{"generic.current_allocated_bytes", "bytes in use: "},
           std::pair{"generic.heap_size", "bytes from the system: "},
           std::pair{"tcmalloc.pageheap_free_bytes", "free bytes: "},
           std::pair{"tcmalloc.pageheap_unmapped_bytes", "bytes given back to the system: "},
       }) {
    size_t value = 0;
    // A property the allocator doesn't know returns false, and its line is left out rather than
    // shown as 0.
    if (allocator->GetNumericProperty(property, &value)) {
      out += label + std::to_string(value) + "\n";
    }
  }
  // GetStats writes at most this many bytes, terminator included, so a longer report is cut short.
  char report[16384];
  allocator->GetStats(report, sizeof report);
  out += "\n";
  out += report;
  return out;
#else
  return std::nullopt;
#endif
}

std::optional<size_t> SamplingAllocatorBytesInUse() {
#ifdef BRIM_HEAP_SAMPLES
  size_t value = 0;
  if (MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &value)) {
    return value;
  }
#endif
  return std::nullopt;
}

void ReleaseFreeMemory() {
#ifdef BRIM_HEAP_SAMPLES
  MallocExtension::instance()->ReleaseFreeMemory();
#endif
}

}  // namespace brim::client
