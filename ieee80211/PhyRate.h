#pragma once
// The operating channel (width and centre) of a network from its HT, VHT, HE and EHT operation
// elements, and the highest PHY rate it supports from its newest capability element.
#include <optional>

#include "ieee80211/BeaconElements.h"

namespace ferrowave::beacon {

struct ChannelSpan {
    int widthMhz = 20;
    std::optional<int> centerChannel;
    bool operator==(const ChannelSpan&) const = default;
};

// What one operation element says; nothing when it does not apply (too short, no primary
// channel where one is needed, a width it does not signal).
std::optional<ChannelSpan> htOperationSpan(ByteReader body, std::optional<int> primary);
std::optional<ChannelSpan> vhtOperationSpan(ByteReader body);
std::optional<ChannelSpan> heOperationSpan(ByteReader body, std::optional<int> primary);
std::optional<ChannelSpan> ehtOperationSpan(ByteReader body);

struct OperatingChannel {
    std::optional<int> widthMhz;
    std::optional<int> centerChannel;
    bool operator==(const OperatingChannel&) const = default;
};

// HT, VHT, HE and EHT operation in that order; every element that applies replaces both values.
OperatingChannel operatingChannel(const ElementMap& elements, std::optional<int> primary);

struct PeakRate {
    double mbps = 0;  // to one decimal
    int streams = 0;
    bool operator==(const PeakRate&) const = default;
};

// The highest rate of the newest PHY generation whose capability element is present, at the
// operating width; nothing when that generation gives no rate at this width.
std::optional<PeakRate> maxPhyRate(const ElementMap& elements, std::optional<int> widthMhz);

}  // namespace ferrowave::beacon
