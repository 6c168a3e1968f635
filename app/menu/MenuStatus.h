#pragma once
// The status menu's wording, kept apart from the menu itself: the Wi-Fi lines, the quality
// words, the links, the copyable Wi-Fi report and the feedback mail. Plain values in, text out;
// nothing here touches a platform service or reads the clock.
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ferrowave::MenuStatus {

struct QualityBoundaries {
    int excellent = -60;
    int good = -66;
    int fair = -75;
};
inline constexpr QualityBoundaries qualityBoundaries{};

// The current Wi-Fi link as the menu sees it; every field may be missing.
struct WiFiDetails {
    std::optional<std::string> ssid;
    std::optional<std::string> bssid;
    std::optional<std::string> vendor;
    std::optional<int> band;  // whole GHz: 2, 5 or 6
    std::optional<int> channel;
    std::optional<int> widthMHz;
    std::optional<int> rssi;
    std::optional<int> noise;  // 0 means no reading
    std::optional<double> txRateMbps;
    std::optional<std::string> phy;
    std::optional<std::string> security;
    bool operator==(const WiFiDetails&) const = default;
};

std::string quality(int rssi);
std::optional<std::string> bandLabel(std::optional<int> band);
std::vector<std::string> wifiRows(const std::optional<WiFiDetails>& details, bool isWiFiOn, bool radioBusy);

// Menu title -> link. The home address and the two guides are build settings.
const std::map<std::string, std::string>& urls();
std::string feedbackAddress();

// A time zone: its offset from UTC in seconds at a moment. `local()` is the process's own zone;
// `named()` an IANA zone such as "Asia/Kolkata".
struct TimeZone {
    std::string name;  // empty: the process's zone
    static TimeZone local() { return {}; }
    static TimeZone named(std::string n) { return {std::move(n)}; }
};

std::string detailsText(const WiFiDetails& details, std::time_t date, const TimeZone& zone,
                        const std::string& appVersion, const std::string& build, const std::string& systemVersion);
// Nothing when the address cannot form a mail link.
std::optional<std::string> feedbackURL(const std::string& appVersion, const std::string& build,
                                       const std::string& systemVersion,
                                       const std::string& address = feedbackAddress());

// Broken-down local time and its UTC offset in seconds in `zone`.
struct LocalTime {
    std::tm tm{};
    long offset = 0;
};
LocalTime localTime(std::time_t date, const TimeZone& zone);

}  // namespace ferrowave::MenuStatus
