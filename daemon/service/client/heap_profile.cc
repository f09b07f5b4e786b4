#include "daemon/service/client/heap_profile.h"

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
      "heap profile: this build's allocator keeps no heap samples (sanitizer builds use their "
      "own); allocator statistics are at /debug/pprof/allocator",
      501);
#endif
}

}  // namespace brim::client
