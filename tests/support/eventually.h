// Polls a condition that another thread or process makes true, for a bounded time.
#pragma once

#include <chrono>
#include <thread>

namespace brim::testsupport {

// True as soon as `condition()` is; false when it is still false after `limit`.
template <typename F>
bool Eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace brim::testsupport
