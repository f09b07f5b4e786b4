#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

#include "platform/address_wait.h"

namespace brim::platform {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

// The futex word is the atomic's own storage.
auto* Address(const std::atomic<uint32_t>& word) {
  return const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(&word));
}

}  // namespace

void WaitWhileEqual(const std::atomic<uint32_t>& word, uint32_t value,
                    std::chrono::nanoseconds timeout) {
  timespec relative{};
  timespec* limit = nullptr;
  if (timeout != std::chrono::nanoseconds::max()) {
    if (timeout <= std::chrono::nanoseconds::zero()) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    relative.tv_sec = static_cast<time_t>(seconds.count());
    relative.tv_nsec = static_cast<long>((timeout - seconds).count());
    limit = &relative;
  }
  // EAGAIN (the word changed), EINTR and ETIMEDOUT all mean: look again.
  (void)syscall(SYS_futex, Address(word), FUTEX_WAIT_PRIVATE, value, limit, nullptr, 0);
}

void WakeAll(const std::atomic<uint32_t>& word) {
  (void)syscall(SYS_futex, Address(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace brim::platform
