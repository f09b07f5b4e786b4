/*
 * Runs the engine's timers against the real clock: a 20 ms wait reports true, and a one-hour wait
 * whose handle is dropped reports false long before its time.
 */
#include "daemon/service/client/service/engine_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace brim::service {
namespace {

TEST(EngineTimersTest, AWaitFiresOnceItsTimeHasPassedOrIsToldItWasCancelled) {
  const Timers timers = EngineTimers();
  std::promise<bool> fired;
  auto wait = timers(std::chrono::milliseconds(20), [&](bool ok) { fired.set_value(ok); });
  // Fetched after the wait has started, which loses nothing: a promise keeps a value set before
  // its future is taken.
  auto outcome = fired.get_future();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
  wait.reset();  // after firing: nothing more happens

  std::promise<bool> cancelled;
  auto long_wait = timers(std::chrono::hours(1), [&](bool ok) { cancelled.set_value(ok); });
  long_wait.reset();
  auto dropped = cancelled.get_future();
  ASSERT_EQ(dropped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(dropped.get());
}

}  // namespace
}  // namespace brim::service
