/*
 * Turns a Wi-Fi layer interface state into a WiFiReading, copying each value only when it lies in
 * its accepted range. Raw security, width and band codes are mapped through lookup switches.
 * WiFiLayerReader::read gets a client from its source and passes its interfaceState to
 * readingFromState.
 */
#include "agent/WiFiReading.h"

#include <cctype>
#include <cmath>

#include "common/Utf8.h"

namespace ferrowave::agent {

namespace {

bool inSignalRange(int dbm) { return dbm >= -150 && dbm <= -1; }

// Six pairs of hex digits joined by colons, in either case.
bool isBSSID(const std::string& text) {
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Colons sit at indexes 2, 5, 8, 11 and 14; six pairs plus five colons give the 17
        // characters.
        const bool colonPlace = i % 3 == 2;
        if (colonPlace ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> securityLabel(int raw) {
    switch (raw) {
        case 0: return "Open";
        case 2: return "WPA Personal";
        case 3: return "WPA Mixed";
        case 4: return "WPA2 Personal";
        case 6: return "WEP";
        case 9: return "WPA2 Enterprise";
        case 11: return "WPA3 Personal";
        case 12: return "WPA3 Enterprise";
        default: return std::nullopt;
    }
}

std::optional<int> channelWidthMHz(int raw) {
    switch (raw) {
        case 1: return 20;
        case 2: return 40;
        case 3: return 80;
        case 4: return 160;
        default: return std::nullopt;
    }
}

std::optional<int> centreFrequencyMHz(int band, int number) {
    switch (band) {
        case 1:
            if (number < 1 || number > 14) return std::nullopt;
            // Channel 6 gives 2407 + 30 = 2437; channel 14, at 2484, falls outside the 5 MHz step.
            return number == 14 ? 2484 : 2407 + 5 * number;
        case 2:
            if (number < 1 || number > 196) return std::nullopt;
            // Channel 36 gives 5000 + 180 = 5180.
            return 5000 + 5 * number;
        case 3:
            if (number < 1 || number > 233) return std::nullopt;
            // Channel 1 gives 5955; channel 2 is the exception at 5935.
            return number == 2 ? 5935 : 5950 + 5 * number;
        default: return std::nullopt;
    }
}

WiFiReading readingFromState(const std::optional<wifi::InterfaceState>& state) {
    WiFiReading r;
    if (!state) return r;
    // The name is set before the association check, so an unassociated reading can still name its
    // interface.
    if (!state->name.empty()) r.interfaceName = state->name;
    // The Wi-Fi layer's view of "associated as a station": powered, on a channel, in a PHY mode.
    if (!state->powerOn || !state->channel || state->activePHYMode == wifi::PhyMode::None) return r;
    r.associated = true;
    const wifi::Channel& ch = *state->channel;
    // Channel, width and frequency are checked separately, so a valid channel may come with an
    // absent width or frequency.
    if (ch.number >= 1 && ch.number <= 233) r.channel = ch.number;
    r.channelWidthMHz = channelWidthMHz(ch.width);
    r.frequencyMHz = centreFrequencyMHz(ch.band, ch.number);
    if (inSignalRange(state->rssi)) r.rssi = state->rssi;
    if (inSignalRange(state->noise)) r.noise = state->noise;
    if (state->txRateMbps > 0 && std::isfinite(state->txRateMbps)) r.txRateMbps = state->txRateMbps;
    // A name that is not UTF-8 cannot travel as text; it counts as not given.
    if (state->ssid && !state->ssid->empty() && isValidUtf8(*state->ssid)) r.ssid = state->ssid;
    if (state->bssid && isBSSID(*state->bssid)) {
        std::string lower = *state->bssid;
        // Stored lower-cased, so readings of the same access point compare equal whatever case the
        // layer used.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.bssid = lower;
    }
    if (state->security) r.security = securityLabel(static_cast<int>(*state->security));
    return r;
}

WiFiReading WiFiLayerReader::read() {
    // Linux does not hide network names behind a location permission: nothing to ask first.
    auto client = source_ ? source_() : nullptr;
    // A missing source or a null client yields the empty, unassociated reading.
    if (!client) return {};
    return readingFromState(client->interfaceState());
}

}  // namespace ferrowave::agent
