/*
 * Turns the machine's current Wi-Fi association into a JSON record. LiveCurrentWiFi takes the
 * interface state from the Wi-Fi layer, and currentNetworkRecord either fills in the BSSID,
 * frequency and channel or marks the record unavailable with a reason. CachedCurrentWiFi puts any
 * reader behind a mutex and hands back the last record while it is under 500 ms old by its
 * injected clock.
 */
#include "app/pi/CurrentWiFi.h"

#include <cctype>

#include "common/Time.h"
#include "platform/wifi/WiFi.h"

namespace ferrowave {

bool validPiBSSID(const std::string& bssid) {
    // 17 characters is six hex pairs plus five colons.
    if (bssid.size() != 17) return false;
    for (std::size_t i = 0; i < bssid.size(); ++i) {
        const char c = bssid[i];
        // Positions 2, 5, 8, 11 and 14 must be colons. Only lower-case hex is accepted, so callers
        // lower-case first.
        if (i % 3 == 2) {
            if (c != ':') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return bssid != "00:00:00:00:00:00" && bssid != "ff:ff:ff:ff:ff:ff";
}

std::optional<int> piFrequency(const wifi::Channel& channel) {
    const int n = channel.number;
    switch (channel.band) {
        case 1:
            // Channel 14 is 2484 MHz, not the 2477 the formula below would give.
            if (n == 14) return 2484;
            // For example, channel 6 gives 2407 + 30 = 2437 MHz.
            if (n >= 1 && n <= 13) return 2407 + 5 * n;
            return std::nullopt;
        // For example, channel 36 gives 5180 MHz.
        case 2: return 5000 + 5 * n;
        // For example, channel 1 gives 5955 MHz.
        case 3: return 5950 + 5 * n;
        default: return std::nullopt;
    }
}

Json currentNetworkRecord(const std::optional<wifi::InterfaceState>& state,
                          std::chrono::system_clock::time_point observedAt) {
    Json record{{"protocol", "vrn-quillfen/1"},
                {"source", "macos-corewlan"},
                {"available", false},
                {"observedAt", isoUtcMillis(observedAt)}};
    auto unavailable = [&] {
        record["reason"] = "no-current-network";
        return record;
    };
    // No interface state, no active PHY mode, or no BSSID means the machine is not associated.
    if (!state || state->activePHYMode == wifi::PhyMode::None || !state->bssid) return unavailable();
    std::string bssid = *state->bssid;
    // Lower-cased before validation, because validPiBSSID rejects upper-case hex.
    for (auto& c : bssid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!validPiBSSID(bssid) || !state->channel) return unavailable();
    const auto frequency = piFrequency(*state->channel);
    if (!frequency) return unavailable();
    record["available"] = true;
    record["bssid"] = bssid;
    record["frequencyMHz"] = *frequency;
    record["channel"] = state->channel->number;
    if (!state->name.empty()) record["interfaceName"] = state->name;
    if (state->ssid && !state->ssid->empty()) record["ssid"] = *state->ssid;
    // A zero or positive RSSI is left out of the record.
    if (state->rssi < 0) record["rssiDbm"] = state->rssi;
    return record;
}

Json LiveCurrentWiFi::read() {
    const auto observedAt = std::chrono::system_clock::now();
    auto client = wifi::currentWiFi();
    return currentNetworkRecord(client ? client->interfaceState() : std::nullopt, observedAt);
}

CachedCurrentWiFi::CachedCurrentWiFi()
    : CachedCurrentWiFi(std::make_shared<LiveCurrentWiFi>(), [] { return std::chrono::system_clock::now(); }) {}

CachedCurrentWiFi::CachedCurrentWiFi(std::shared_ptr<CurrentWiFiReading> reader, Clock now)
    : reader_(std::move(reader)), now_(std::move(now)) {}

Json CachedCurrentWiFi::value() {
    std::lock_guard<std::mutex> hold(lock_);
    const auto t = now_();
    // The lock is held across the read, so callers arriving together wait for one read instead of
    // each making their own.
    if (cached_ && t - cached_->first < std::chrono::milliseconds(500)) return cached_->second;
    Json record = reader_->read();
    // The stored time is the one taken before the read, so the record's age counts from when the
    // read began.
    cached_.emplace(t, record);
    return record;
}

}  // namespace ferrowave
