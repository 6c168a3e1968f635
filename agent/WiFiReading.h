#pragma once
// One Wi-Fi reading of the agent: the current link of the default Wi-Fi interface as plain
// values, each held against a plausible range and left absent when it fails.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/wifi/WiFi.h"

namespace ferrowave::agent {

struct WiFiReading {
    bool associated = false;
    std::optional<std::string> ssid;           // never empty
    std::optional<std::string> bssid;          // lower case, six colon-joined pairs
    std::optional<std::string> interfaceName;
    std::optional<int> rssi;                   // dBm, -150 to -1
    std::optional<int> noise;                  // dBm, -150 to -1
    std::optional<int> channel;                // 1 to 233
    std::optional<int> channelWidthMHz;        // 20, 40, 80 or 160
    std::optional<int> frequencyMHz;
    std::optional<double> txRateMbps;          // above 0 and finite
    std::optional<std::string> security;       // a label of securityLabel
    bool operator==(const WiFiReading&) const = default;
};

class WiFiReadingProvider {
public:
    virtual ~WiFiReadingProvider() = default;
    // Never fails: a machine without Wi-Fi gives an unassociated reading with no fields.
    virtual WiFiReading read() = 0;
};

// The live provider: the default interface of the Wi-Fi layer (the process-wide client unless
// another source is given).
class WiFiLayerReader final : public WiFiReadingProvider {
public:
    using Source = std::function<std::shared_ptr<wifi::WiFiClient>()>;
    explicit WiFiLayerReader(Source source = wifi::currentWiFi) : source_(std::move(source)) {}
    WiFiReading read() override;

private:
    Source source_;
};

// The reading one interface state gives (nothing: no Wi-Fi interface).
WiFiReading readingFromState(const std::optional<wifi::InterfaceState>& state);

// "Open", "WPA Personal", "WPA Mixed", "WPA2 Personal", "WEP" (dynamic WEP only),
// "WPA2 Enterprise", "WPA3 Personal", "WPA3 Enterprise"; nothing for every other value.
std::optional<std::string> securityLabel(int rawSecurity);
// 1 -> 20, 2 -> 40, 3 -> 80, 4 -> 160 MHz; nothing otherwise.
std::optional<int> channelWidthMHz(int rawWidth);
// The centre frequency of a channel number in its band (1 = 2.4, 2 = 5, 3 = 6 GHz).
std::optional<int> centreFrequencyMHz(int rawBand, int number);

}  // namespace ferrowave::agent
