/*
 * Renders a system_clock time point as text through gmtime_r or localtime_r and strftime into
 * fixed stack buffers; the millisecond form uses the same pattern and appends the fraction itself.
 */
#include "common/Time.h"

#include <cstdio>
#include <ctime>

namespace ferrowave {

std::string isoUtcSeconds(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf, n);
}

std::string isoUtcMillis(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t.time_since_epoch()).count();
    // Rounds down toward minus infinity so that millis stays in 0–999: ms = -1 gives secs = (-1 -
    // 999) / 1000 = -1 and millis = 999, which is 23:59:59.999 on the day before the epoch.
    std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int millis = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03dZ", millis);
    return std::string(buf, n) + frac;
}

std::string formatLocal(std::chrono::system_clock::time_point t, const char* format) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[256];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace ferrowave
