#pragma once
// Time and duration texts in the forms the logs and status replies use.

#include <chrono>
#include <string>

namespace base {

// "1.5s", "2m0.5s", "250ms", "1.234567ms", "12µs", "0s".
std::string durationText(std::chrono::nanoseconds d);

// "2024-05-01 13:45:10.123 +0200 CEST" in the local zone, fraction without
// trailing zeros; a zero time point is "0001-01-01 00:00:00 +0000 UTC".
std::string timeText(std::chrono::system_clock::time_point t);

}  // namespace base
