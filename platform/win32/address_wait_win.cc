#include <windows.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/address_wait.h"

namespace brim::platform {
namespace {

using WaitOnAddressFn = BOOL(WINAPI*)(volatile VOID*, PVOID, SIZE_T, DWORD);
using WakeByAddressAllFn = VOID(WINAPI*)(PVOID);

// Looked up at run time: Windows 7 has neither function.
struct AddressCalls {
  WaitOnAddressFn wait = nullptr;
  WakeByAddressAllFn wake = nullptr;
};

const AddressCalls& Calls() {
  static const AddressCalls calls = [] {
    AddressCalls found;
    HMODULE base = ::GetModuleHandleW(L"kernelbase.dll");
    if (base == nullptr) return found;
    auto wait = ::GetProcAddress(base, "WaitOnAddress");
    auto wake = ::GetProcAddress(base, "WakeByAddressAll");
    if (wait == nullptr || wake == nullptr) return found;
    found.wait = reinterpret_cast<WaitOnAddressFn>(reinterpret_cast<void*>(wait));
    found.wake = reinterpret_cast<WakeByAddressAllFn>(reinterpret_cast<void*>(wake));
    return found;
  }();
  return calls;
}

// Without those calls sleepers park on one of a few condition variables keyed by the word's
// address and check the word under its lock, so no wake is lost (a wake may reach a sleeper of
// another word, which looks again and sleeps on).
struct Bucket {
  std::mutex mutex;
  std::condition_variable cv;
};

Bucket& BucketOf(const std::atomic<uint32_t>& word) {
  static std::array<Bucket, 16> buckets;
  return buckets[(reinterpret_cast<std::uintptr_t>(&word) >> 4) % buckets.size()];
}

DWORD Milliseconds(std::chrono::nanoseconds timeout) {
  if (timeout == std::chrono::nanoseconds::max()) return INFINITE;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

void WaitWhileEqual(const std::atomic<uint32_t>& word, uint32_t value,
                    std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return;
  auto* address = const_cast<std::atomic<uint32_t>*>(&word);
  if (const auto& calls = Calls(); calls.wait != nullptr) {
    calls.wait(address, &value, sizeof value, Milliseconds(timeout));
    return;
  }
  Bucket& bucket = BucketOf(word);
  std::unique_lock lock(bucket.mutex);
  if (word.load() != value) return;
  if (timeout == std::chrono::nanoseconds::max()) {
    bucket.cv.wait(lock);
  } else {
    bucket.cv.wait_for(lock, timeout);
  }
}

void WakeAll(const std::atomic<uint32_t>& word) {
  auto* address = const_cast<std::atomic<uint32_t>*>(&word);
  if (const auto& calls = Calls(); calls.wake != nullptr) {
    calls.wake(address);
    return;
  }
  Bucket& bucket = BucketOf(word);
  { std::lock_guard lock(bucket.mutex); }  // orders this wake after any sleeper's check
  bucket.cv.notify_all();
}

}  // namespace brim::platform
