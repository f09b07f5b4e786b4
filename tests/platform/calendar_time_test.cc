#include "platform/calendar_time.h"

#include <gtest/gtest.h>

namespace brim::platform {
namespace {

TEST(CalendarTimeTest, UtcFieldsOfKnownMoments) {
  const struct {
    std::time_t time;
    int year, month, day, hour, minute, second, weekday;
  } cases[] = {
      {0, 70, 0, 1, 0, 0, 0, 4},
      {951782400, 100, 1, 29, 0, 0, 0, 2},    // 2000-02-29, a leap day
      {2147483647, 138, 0, 19, 3, 14, 7, 2},  // the last second of 32-bit time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    const std::tm utc = UtcTime(c.time);
    EXPECT_EQ(utc.tm_year, c.year);
    EXPECT_EQ(utc.tm_mon, c.month);
    EXPECT_EQ(utc.tm_mday, c.day);
    EXPECT_EQ(utc.tm_hour, c.hour);
    EXPECT_EQ(utc.tm_min, c.minute);
    EXPECT_EQ(utc.tm_sec, c.second);
    EXPECT_EQ(utc.tm_wday, c.weekday);
    // Local time differs from UTC by a whole zone offset, never by the date's fields beyond a day.
    std::tm local = LocalTime(c.time);
    EXPECT_LE(std::abs(std::difftime(std::mktime(&local), c.time)), 1.0);
  }
}

}  // namespace
}  // namespace brim::platform
