// Calendar time of a moment, thread-safe on every system (std::localtime and std::gmtime are not).
#pragma once

#include <ctime>

namespace brim::platform {

std::tm LocalTime(std::time_t time);
std::tm UtcTime(std::time_t time);

}  // namespace brim::platform
