// The channel plan: which 20 MHz channels each band has and how they group into wider channels.
#include "ieee80211/ChannelPlan.h"

#include <array>

namespace ferrowave::ieee80211 {

namespace {

// The 5 GHz plan as blocks of 20-MHz channels 4 apart: the first channel of each block.
struct Block5 {
    // The lowest channel of the block; its others follow 4 apart, so {36, 4} covers 36, 40, 44 and
    // 48.
    int first;
    int count;  // 2, 4 or 8 channels
};

// 40 MHz pairs; valid5 also checks 20 MHz channels against this table, so {165, 2} admits 165 and
// 169.
constexpr std::array<Block5, 14> kPairs5{{{36, 2}, {44, 2}, {52, 2}, {60, 2}, {100, 2}, {108, 2}, {116, 2},
                                          {124, 2}, {132, 2}, {140, 2}, {149, 2}, {157, 2}, {165, 2}, {173, 2}}};
// 80 MHz blocks; {165, 4} would reach 177, but valid5 rejects every channel of it at 80 MHz.
constexpr std::array<Block5, 7> kQuads5{{{36, 4}, {52, 4}, {100, 4}, {116, 4}, {132, 4}, {149, 4}, {165, 4}}};
constexpr std::array<Block5, 3> kOctets5{{{36, 8}, {100, 8}, {149, 8}}};

template <std::size_t N>
bool inBlocks(const std::array<Block5, N>& blocks, std::int64_t channel) {
    for (const auto& b : blocks)
        for (int i = 0; i < b.count; ++i)
            if (channel == b.first + 4 * i) return true;
    return false;
}

bool valid24(std::int64_t channel, std::int64_t width) {
    return channel >= 1 && channel <= 13 && (width == 20 || width == 40);
}

bool valid5(std::int64_t channel, std::int64_t width) {
    switch (width) {
        case 20:
        case 40: return inBlocks(kPairs5, channel);
        // Because of the check against 165, 80 MHz stops at 161, the last channel of the {149, 4}
        // block.
        case 80: return channel < 165 && inBlocks(kQuads5, channel);
        case 160: return inBlocks(kOctets5, channel);
        default: return false;
    }
}

bool valid6(std::int64_t channel, std::int64_t width) {
    constexpr std::int64_t kChannels = 59;  // 1, 5, ..., 233
    // 6 GHz channels are 1 mod 4, so index runs from 0 (channel 1) to 58 (channel 233).
    if (channel < 1 || channel > 233 || (channel - 1) % 4 != 0) return false;
    std::int64_t index = (channel - 1) / 4;
    switch (width) {
        case 20: return true;
        // A width is valid only if its whole block fits. At 40 MHz, channel 233 has index 58, and
        // 58 / 2 * 2 + 1 = 59 is not below 59, so it is rejected.
        case 40: return (index / 2) * 2 + 1 < kChannels;
        case 80: return (index / 4) * 4 + 3 < kChannels;
        case 160: return (index / 8) * 8 + 7 < kChannels;
        default: return false;
    }
}

}  // namespace

bool isValidChannel(std::string_view band, std::int64_t channel, std::int64_t widthMhz) {
    if (band == "2.4") return valid24(channel, widthMhz);
    if (band == "5") return valid5(channel, widthMhz);
    if (band == "6") return valid6(channel, widthMhz);
    return false;
}

std::optional<int> centerChannel(std::string_view band, std::int64_t channel, std::int64_t widthMhz) {
    // Validating first means the 5 GHz lambda below always finds a block for the channel.
    if (!isValidChannel(band, channel, widthMhz)) return std::nullopt;
    const int ch = static_cast<int>(channel);
    if (widthMhz == 20) return ch;
    // 6 and 10 have centre 8: 6 lies in 1 to 7, and 10 is above 7.
    if (band == "2.4") return ch <= 7 ? ch + 2 : ch - 2;
    if (band == "5") {
        auto centre = [ch](const auto& blocks) -> std::optional<int> {
            for (const auto& b : blocks)
                if (ch >= b.first && ch <= b.first + 4 * (b.count - 1)) return b.first + 2 * (b.count - 1);
            return std::nullopt;
        };
        if (widthMhz == 40) return centre(kPairs5);
        if (widthMhz == 80) return centre(kQuads5);
        return centre(kOctets5);
    }
    // 6 GHz: blocks of width/20 channels counted from channel 1.
    const int n = static_cast<int>(widthMhz / 20);
    // Index of the block's first channel. For channel 37 at 80 MHz: n = 4, 36 / 4 = 9, 9 / 4 * 4 =
    // 8, so the centre is 1 + 32 + 6 = 39.
    const int start = ((ch - 1) / 4 / n) * n;
    return 1 + 4 * start + 2 * (n - 1);
}

}  // namespace ferrowave::ieee80211
