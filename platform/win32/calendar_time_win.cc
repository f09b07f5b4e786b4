/*
 * Breaks a time down into local or UTC fields without sharing a static buffer.
 */
#include <ctime>

#include "platform/calendar_time.h"

namespace brim::platform {

std::tm LocalTime(std::time_t time) {
  std::tm local{};
  ::localtime_s(&local, &time);
  return local;
}

std::tm UtcTime(std::time_t time) {
  std::tm utc{};
  ::gmtime_s(&utc, &time);
  return utc;
}

}  // namespace brim::platform
