#pragma once
// Time formatting through the C library: GCC 12's standard library has no time-zone database.
#include <chrono>
#include <string>

namespace ferrowave {

// Internet date-time in UTC to whole seconds, e.g. "2026-12-16T11:58:00Z".
std::string isoUtcSeconds(std::chrono::system_clock::time_point t);

// Internet date-time in UTC with milliseconds, e.g. "2026-12-16T11:58:00.250Z".
std::string isoUtcMillis(std::chrono::system_clock::time_point t);

// strftime in the machine's local time zone (localtime_r).
std::string formatLocal(std::chrono::system_clock::time_point t, const char* format);

}  // namespace ferrowave
