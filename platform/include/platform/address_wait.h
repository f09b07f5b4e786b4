// Sleeping on a 32-bit word until another thread changes it, without holding a lock: a waiter
// costs the waker nothing until it sleeps, and one wake reaches every sleeper of the word.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace brim::platform {

// Sleeps while `word` holds `value`, at most `timeout`. May return early (spuriously or on a
// change): callers check the word again.
void WaitWhileEqual(const std::atomic<uint32_t>& word, uint32_t value,
                    std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max());

// Wakes every thread sleeping on `word`. Call after changing it.
void WakeAll(const std::atomic<uint32_t>& word);

}  // namespace brim::platform
