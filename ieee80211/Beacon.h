#pragma once
// What a network's beacon information elements say about it: PHY generation, basic rates, load,
// country, DTIM period, fast-roaming support, RSN security and management-frame protection,
// operating width and centre, and the highest PHY rate with its stream count.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ieee80211/BeaconElements.h"

namespace ferrowave {

struct BeaconDetails {
    std::optional<double> minBasicRateMbps;
    std::vector<double> basicRatesMbps;  // ascending, no duplicates
    std::optional<int> channelUtilPct;    // 0..100
    std::optional<int> clients;           // 0..65535
    std::optional<int> channelWidthMhz;   // 20, 40, 80, 160, 320
    std::optional<int> centerChannel;
    std::optional<std::string> countryCode;  // two upper-case letters
    std::optional<int> dtimPeriod;
    std::optional<bool> roamingR;  // 802.11r fast BSS transition
    std::optional<bool> roamingK;  // 802.11k radio measurement
    std::optional<bool> roamingV;  // 802.11v BSS transition management
    std::optional<std::string> pmf;  // "required", "capable", "off"
    std::optional<double> maxRateMbps;
    std::optional<int> streams;
    std::optional<std::string> phy;
    std::optional<std::string> security;

    bool operator==(const BeaconDetails&) const = default;
};

// Decodes a buffer of information elements. `primary` is the primary channel the scan reports
// (used for the width), `band` the band label ("2.4", "5", "6"; only "6" matters). Never fails:
// what the elements do not carry, or carry malformed, stays absent.
BeaconDetails parseBeacon(std::optional<std::span<const std::uint8_t>> elements, std::optional<int> primary,
                          std::optional<std::string_view> band);

namespace beacon {

// A cipher or AKM suite: a 3-octet OUI and a type.
struct Suite {
    std::array<std::uint8_t, 3> oui{};
    std::uint8_t type = 0;
    bool operator==(const Suite&) const = default;
    bool isIeee() const { return oui == std::array<std::uint8_t, 3>{0x00, 0x0F, 0xAC}; }
};

// The RSN element as far as the AKM list; nothing when the body is shorter than 8 octets or the
// pairwise or AKM list runs past its end. `capabilities` is absent when they are missing.
struct RsnElement {
    std::uint16_t version = 0;
    Suite groupCipher;
    std::vector<Suite> pairwiseCiphers;
    std::vector<Suite> akms;
    std::optional<std::uint16_t> capabilities;
};
std::optional<RsnElement> decodeRsn(ByteReader body);

}  // namespace beacon
}  // namespace ferrowave
