// A sample of this process's live heap in the text format pprof reads, from an allocator that
// keeps such samples. Sanitizer builds keep their own allocator, which does not.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/result.h"

namespace brim::client {

// Whether this build's allocator keeps heap samples (BRIM_HEAP_SAMPLES, set by the build).
bool HeapSamplesAvailable();

// The sampled live heap: a "heap profile: ..." header line, one line per sampled stack
// ("count: bytes [count: bytes] @ 0x... 0x..."), then the process's mapped libraries. Sampling is
// on only when the process started with TCMALLOC_SAMPLE_PARAMETER set (the allocator reads it
// once, before the program runs); without it the profile has no samples and its first lines say
// so ("%warn ..."). Error 501 when the allocator keeps no samples.
Result<std::string> HeapProfile();

// The sampling allocator's own statistics (bytes the program holds, bytes freed but kept, bytes
// given back to the system, then its full report); nullopt when this build uses another
// allocator, whose statistics the platform layer reads.
std::optional<std::string> SamplingAllocatorStatistics();

// Bytes the program holds from the sampling allocator (handed out and not yet freed; pages it
// keeps free or gave back are not counted); nullopt when this build uses another allocator.
std::optional<size_t> SamplingAllocatorBytesInUse();

// Gives the sampling allocator's free pages back to the system: it otherwise keeps what a burst
// of large requests freed for good. Does nothing with other allocators.
void ReleaseFreeMemory();

}  // namespace brim::client
