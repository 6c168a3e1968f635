#pragma once
// Turns the log folder into one redacted, stored ZIP bundle for the monitoring service, within
// the size that the service asked for.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowave::sensor {

// One pending log request of the monitoring service.
struct SensorLogsRequest {
    std::string id;     // exactly as the service sent it
    int days = 3;       // 1...7
    int maxBytes = 0;   // 65,536...5,242,880
    bool operator==(const SensorLogsRequest&) const = default;
};

struct SensorLogBundle {
    std::string zip;
    int files = 0;           // log entries in the ZIP
    bool truncated = false;  // a log was cut or left out, or the ZIP had to be shrunk
    bool fits = true;        // false only when even a bundle without logs exceeds the size asked for
    int passes = 0;          // size checks of the shrinking loop (the first one included)
};

namespace SensorLogBundler {

inline constexpr int maxDays = 7;
inline constexpr int minimumBytes = 65536;
inline constexpr int maximumBytes = 5242880;
inline constexpr std::string_view cutMarker = "[older lines left out to keep the file small]\n";
inline constexpr std::string_view defaultAppVersion = "1.0 (12)";

// The pending request in a 200 answer of "monitor/logs/pending"; nothing when the body holds no
// usable request.
std::optional<SensorLogsRequest> parsePending(std::string_view body);

// Builds the bundle. `appVersion` absent writes "unknown". Never fails: `fits` says whether the
// result is within `maxBytes` (after clamping).
SensorLogBundle build(const std::filesystem::path& folder, std::chrono::system_clock::time_point now, int days,
                      int maxBytes, const std::optional<std::filesystem::path>& statusURL,
                      const std::optional<std::string>& appVersion, const std::string& systemVersion);

// The same with the installed application's version (or "1.0 (12)") and the system's version.
SensorLogBundle build(const std::filesystem::path& folder, std::chrono::system_clock::time_point now, int days,
                      int maxBytes, const std::optional<std::filesystem::path>& statusURL);

// The end of a text within `bytes` UTF-8 bytes, starting at a line start where possible.
std::string tail(std::string_view text, std::int64_t bytes);

// Start of the local day holding `now`, minus (days - 1) days.
std::chrono::system_clock::time_point cutOff(std::chrono::system_clock::time_point now, int days);

}  // namespace SensorLogBundler
}  // namespace ferrowave::sensor
