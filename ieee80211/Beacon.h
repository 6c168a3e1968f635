#pragma once
// What a network's beacon information elements say about it: PHY generation, basic rates, load,
// country, DTIM period, fast-roaming support, RSN security and management-frame protection,
// operating width and centre, and the highest PHY rate with its stream count.
#include <array>
#include <bit>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ieee80211/BeaconElements.h"

namespace ferrowave {

// The basic rates of a network, a set of steps of 500 kb/s (1 to 54 Mb/s) kept as bits, so that
// decoding a beacon allocates nothing for them; iterated in ascending order, as Mb/s.
class BasicRates {
public:
    // One rate in units of 500 kb/s, 2..108; others are not basic rates and are not kept.
    void add(unsigned halfMbps) {
        if (halfMbps >= 2 && halfMbps <= 108) bits_[halfMbps >> 6] |= std::uint64_t{1} << (halfMbps & 63);
    }
    bool empty() const { return (bits_[0] | bits_[1]) == 0; }
    std::size_t size() const { return static_cast<std::size_t>(std::popcount(bits_[0]) + std::popcount(bits_[1])); }
    double front() const { return *begin(); }

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = double;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = double;
        iterator() = default;
        double operator*() const {
            const unsigned step = low_ != 0 ? static_cast<unsigned>(std::countr_zero(low_))
                                            : 64u + static_cast<unsigned>(std::countr_zero(high_));
            return step / 2.0;
        }
        iterator& operator++() {
            if (low_ != 0)
                low_ &= low_ - 1;
            else
                high_ &= high_ - 1;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator&) const = default;

    private:
        friend class BasicRates;
        iterator(std::uint64_t low, std::uint64_t high) : low_(low), high_(high) {}
        std::uint64_t low_ = 0, high_ = 0;  // the steps not yet visited
    };
    iterator begin() const { return {bits_[0], bits_[1]}; }
    iterator end() const { return {}; }
    std::vector<double> values() const { return {begin(), end()}; }

    bool operator==(const BasicRates&) const = default;

private:
    std::uint64_t bits_[2] = {0, 0};
};

// Every text field holds one of the fixed labels below (or, for the country, two letters), so
// a decoded beacon owns no heap memory.
struct BeaconDetails {
    std::optional<double> minBasicRateMbps;
    BasicRates basicRatesMbps;  // ascending, no duplicates
    std::optional<int> channelUtilPct;    // 0..100
    std::optional<int> clients;           // 0..65535
    std::optional<int> channelWidthMhz;   // 20, 40, 80, 160, 320
    std::optional<int> centerChannel;
    std::optional<std::string> countryCode;  // two upper-case letters
    std::optional<int> dtimPeriod;
    std::optional<bool> roamingR;  // 802.11r fast BSS transition
    std::optional<bool> roamingK;  // 802.11k radio measurement
    std::optional<bool> roamingV;  // 802.11v BSS transition management
    std::optional<std::string_view> pmf;  // "required", "capable", "off"
    std::optional<double> maxRateMbps;
    std::optional<int> streams;
    std::optional<std::string_view> phy;       // a fixed label
    std::optional<std::string_view> security;  // a fixed label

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
