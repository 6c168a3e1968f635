#pragma once
// The current-network record served at /wifi/current: which Wi-Fi network this machine is
// associated with right now, read through the Wi-Fi layer and kept for half a second so that a
// burst of requests costs one read.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/Json.h"

namespace ferrowave {

namespace wifi {
struct Channel;
struct InterfaceState;
}  // namespace wifi

class CurrentWiFiReading {
public:
    virtual ~CurrentWiFiReading() = default;
    virtual Json read() = 0;
};

// The record of an interface state read at `observedAt`; the unavailable record when there is
// no interface or it is not associated with a usable BSSID and channel.
Json currentNetworkRecord(const std::optional<wifi::InterfaceState>& state,
                          std::chrono::system_clock::time_point observedAt);
// Lower-case, six colon-separated hexadecimal pairs, neither all zeros nor all ones.
bool validPiBSSID(const std::string& bssid);
// Centre frequency in MHz of a channel; nothing for a 2.4 GHz number outside 1..14 or an
// unknown band.
std::optional<int> piFrequency(const wifi::Channel& channel);

// Reads the process's Wi-Fi layer (wifi::currentWiFi()).
class LiveCurrentWiFi final : public CurrentWiFiReading {
public:
    Json read() override;
};

class CachedCurrentWiFi final {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    CachedCurrentWiFi();
    CachedCurrentWiFi(std::shared_ptr<CurrentWiFiReading> reader, Clock now);
    // The cached record while it is younger than half a second, else a fresh one.
    Json value();

private:
    std::shared_ptr<CurrentWiFiReading> reader_;
    Clock now_;
    std::mutex lock_;
    std::optional<std::pair<std::chrono::system_clock::time_point, Json>> cached_;
};

}  // namespace ferrowave
