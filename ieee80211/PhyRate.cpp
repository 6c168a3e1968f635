#include "ieee80211/PhyRate.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace ferrowave::beacon {

namespace {

// Per-stream rates in Mbps, long guard interval for HT/VHT, 0.8 us for HE/EHT. Used exactly as
// listed (one decimal), so their rounding shows after multiplying by the stream count.
struct WidthRow {
    int widthMhz;
    std::array<double, 3> rates;
};
constexpr std::array<WidthRow, 3> kEhtRates{{
    {80, {480.4, 600.5, 720.6}},
    {160, {960.8, 1201, 1441.2}},
    {320, {1921.5, 2402, 2882.4}},
}};
constexpr std::array<WidthRow, 4> kHeRates{{
    {20, {86, 114.7, 143.4}},
    {40, {172.1, 229.4, 286.8}},
    {80, {360.3, 480.4, 600.5}},
    {160, {720.6, 960.8, 1201}},
}};
constexpr std::array<WidthRow, 4> kVhtRates{{
    {20, {65, 78, 86.7}},
    {40, {135, 162, 180}},
    {80, {292.5, 351, 390}},
    {160, {585, 702, 780}},
}};
constexpr std::array<double, 8> kHt20Rates{6.5, 13, 19.5, 26, 39, 52, 58.5, 65};
constexpr std::array<double, 8> kHt40Rates{13.5, 27, 40.5, 54, 81, 108, 121.5, 135};

// The short guard-interval factor as the rate tables of the field apply it (not 10/9).
constexpr double kShortGiFactor = 1.111111;

template <std::size_t N>
const WidthRow* rowFor(const std::array<WidthRow, N>& table, std::optional<int> width) {
    if (!width) return nullptr;
    for (const auto& row : table)
        if (row.widthMhz == *width) return &row;
    return nullptr;
}

// One candidate after another; a later one wins only when strictly faster.
class Best {
public:
    void offer(double mbps, int streams) {
        if (!best_ || mbps > best_->mbps) best_ = PeakRate{mbps, streams};
    }
    std::optional<PeakRate> result() const {
        if (!best_) return std::nullopt;
        return PeakRate{std::round(best_->mbps * 10) / 10, best_->streams};
    }

private:
    std::optional<PeakRate> best_;
};

std::optional<PeakRate> ehtRate(ByteReader caps, std::optional<int> width) {
    const WidthRow* row = rowFor(kEhtRates, width);
    if (!row) return std::nullopt;
    // Supported EHT-MCS And NSS Set after 2 octets of MAC and 9 of PHY capabilities: one 3-octet
    // map per width (up to 80, 160, 320 MHz), one octet per MCS group, receive NSS in the low nibble.
    const std::size_t offset = *width == 80 ? 11 : *width == 160 ? 14 : 17;
    if (!caps.seek(offset)) return std::nullopt;
    auto map = caps.bytes(3);
    if (!map) return std::nullopt;
    Best best;
    for (std::size_t group = 0; group < 3; ++group) {
        const int nss = (*map)[group] & 0x0F;
        if (nss > 0) best.offer(row->rates[group] * nss, nss);
    }
    return best.result();
}

// Two bits per stream count (1..8): 0, 1, 2 index the rate table, 3 means not supported.
template <typename RateOf>
std::optional<PeakRate> fromMcsMap(std::uint16_t map, RateOf rateOf) {
    Best best;
    for (int nss = 1; nss <= 8; ++nss) {
        const int v = (map >> (2 * (nss - 1))) & 0x03;
        if (v != 3) best.offer(rateOf(v) * nss, nss);
    }
    return best.result();
}

std::optional<PeakRate> heRate(ByteReader caps, std::optional<int> width) {
    const WidthRow* row = rowFor(kHeRates, width);
    if (caps.size() < 21 || !row) return std::nullopt;
    // Receive HE-MCS map after 6 octets of MAC and 11 of PHY capabilities; the 160 MHz maps
    // follow the 4 octets of the maps for 80 MHz and below.
    if (!caps.seek(*width == 160 ? 21 : 17)) return std::nullopt;
    auto map = caps.u16le();
    if (!map) return std::nullopt;
    return fromMcsMap(*map, [&](int v) { return row->rates[v]; });
}

std::optional<PeakRate> vhtRate(ByteReader caps, const WidthRow& row) {
    auto info = caps.u8();
    if (!info || !caps.seek(4)) return std::nullopt;
    auto map = caps.u16le();
    if (!map) return std::nullopt;
    const std::uint8_t shortGi = row.widthMhz == 160 ? 0x40 : 0x20;
    const double factor = (*info & shortGi) ? kShortGiFactor : 1.0;
    return fromMcsMap(*map, [&](int v) { return row.rates[v] * factor; });
}

std::optional<PeakRate> htRate(ByteReader caps, int width) {
    auto info = caps.u8();
    if (!info || !caps.seek(3)) return std::nullopt;
    auto mcs = caps.bytes(4);  // receive MCS bitmask, MCS 0..31
    if (!mcs) return std::nullopt;
    int highest = -1;
    for (int i = 0; i < 32; ++i)
        if ((*mcs)[i / 8] & (1u << (i % 8))) highest = i;
    if (highest < 0) return std::nullopt;
    const int streams = highest / 8 + 1;
    const double base = (width == 40 ? kHt40Rates : kHt20Rates)[highest % 8];
    const std::uint8_t shortGi = width == 40 ? 0x40 : 0x20;
    Best best;
    best.offer(base * streams * ((*info & shortGi) ? kShortGiFactor : 1.0), streams);
    return best.result();
}

// The operation elements in the order they are applied; each row names the shortest body that
// the element must have to be considered at all.
struct OperationRule {
    ElementKey key;
    std::size_t minLength;
    std::optional<ChannelSpan> (*decode)(ByteReader body, std::optional<int> primary);
};
constexpr std::array<OperationRule, 4> kOperationRules{{
    {element(eid::HtOperation), 2, &htOperationSpan},
    {element(eid::VhtOperation), 3, [](ByteReader b, std::optional<int>) { return vhtOperationSpan(b); }},
    {extension(ext::HeOperation), 10, &heOperationSpan},
    {extension(ext::EhtOperation), 8, [](ByteReader b, std::optional<int>) { return ehtOperationSpan(b); }},
}};

}  // namespace

std::optional<ChannelSpan> htOperationSpan(ByteReader body, std::optional<int> primary) {
    if (!primary || !body.skip(1)) return std::nullopt;  // the element's own primary channel is not used
    auto info = body.u8();
    if (!info) return std::nullopt;
    switch (*info & 0x03) {
        case 1: return ChannelSpan{40, *primary + 2};
        case 3: return ChannelSpan{40, *primary - 2};
        default: return ChannelSpan{20, *primary};
    }
}

std::optional<ChannelSpan> vhtOperationSpan(ByteReader body) {
    auto width = body.u8();
    auto ccfs0 = body.u8();
    auto ccfs1 = body.u8();
    if (!width || !ccfs0 || !ccfs1 || *ccfs0 == 0) return std::nullopt;
    if (*width == 1) {
        if (*ccfs1 > 0 && std::abs(int{*ccfs0} - int{*ccfs1}) == 8) return ChannelSpan{160, *ccfs1};
        return ChannelSpan{80, *ccfs0};  // 80+80 is reported as 80 on its first segment
    }
    if (*width == 2) return ChannelSpan{160, *ccfs0};
    return std::nullopt;
}

std::optional<ChannelSpan> heOperationSpan(ByteReader body, std::optional<int> primary) {
    auto low = body.u16le();
    auto high = body.u8();
    if (!low || !high) return std::nullopt;
    const std::uint32_t params = *low | std::uint32_t{*high} << 16;
    // After the parameters, the BSS colour and the basic HE-MCS set come the optional fields:
    // VHT Operation Information (3), Max Co-Hosted BSSID Indicator (1), 6 GHz Operation Information (5).
    std::size_t offset = 6;
    if (params & (1u << 14)) offset = 9;
    if (params & (1u << 15)) offset += 1;
    if (!(params & (1u << 17)) || !body.seek(offset)) return std::nullopt;
    auto info = body.bytes(5);
    if (!info) return std::nullopt;
    const std::uint8_t control = (*info)[1];
    const int ccfs0 = (*info)[2];
    const int ccfs1 = (*info)[3];
    static constexpr std::array<int, 4> kWidths{20, 40, 80, 160};
    ChannelSpan span{kWidths[control & 0x03], std::nullopt};
    if (span.widthMhz == 160 && ccfs1 > 0)
        span.centerChannel = ccfs1;
    else if (ccfs0 > 0)
        span.centerChannel = ccfs0;
    else
        span.centerChannel = primary;
    return span;
}

std::optional<ChannelSpan> ehtOperationSpan(ByteReader body) {
    auto params = body.u8();
    if (!params || !(*params & 0x01) || !body.seek(5)) return std::nullopt;
    auto control = body.u8();
    auto ccfs0 = body.u8();
    auto ccfs1 = body.u8();
    if (!control || !ccfs0 || !ccfs1) return std::nullopt;
    // Only 320 MHz is taken from EHT; narrower EHT widths leave the HE/VHT/HT answer in place.
    if ((*control & 0x07) != 4 || *ccfs1 == 0) return std::nullopt;
    return ChannelSpan{320, *ccfs1};
}

OperatingChannel operatingChannel(const ElementMap& elements, std::optional<int> primary) {
    OperatingChannel result;
    for (const auto& rule : kOperationRules) {
        auto body = elements.body(rule.key, rule.minLength);
        if (!body) continue;
        if (auto span = rule.decode(*body, primary)) {
            result.widthMhz = span->widthMhz;
            result.centerChannel = span->centerChannel;
        }
    }
    return result;
}

std::optional<PeakRate> maxPhyRate(const ElementMap& elements, std::optional<int> widthMhz) {
    // Exactly one generation is considered: the newest whose capabilities are present.
    if (auto eht = elements.body(extension(ext::EhtCapabilities))) return ehtRate(*eht, widthMhz);
    if (auto he = elements.body(extension(ext::HeCapabilities))) return heRate(*he, widthMhz);
    if (auto vht = elements.body(element(eid::VhtCapabilities), 8)) {
        if (const WidthRow* row = rowFor(kVhtRates, widthMhz)) return vhtRate(*vht, *row);
    }
    if (auto ht = elements.body(element(eid::HtCapabilities), 19)) {
        if (widthMhz && *widthMhz <= 40) return htRate(*ht, *widthMhz);
    }
    return std::nullopt;
}

}  // namespace ferrowave::beacon
