// Request rules: the channel plan, validation, the web request body and capture file names.
#include <array>
#include <ctime>
#include <limits>

#include "shared/capture-core/CaptureCore.h"
#include "shared/capture-core/CaptureCoreDetail.h"

namespace ferrowave {

const char* CaptureCoreError::message(Code code) {
    switch (code) {
        case Code::invalidRequest: return "Invalid capture request";
        case Code::unsupportedFormat: return "pcapng isn't supported";
        case Code::invalidPcap: return "Invalid classic pcap file";
    }
    return "Invalid capture request";
}

namespace {

// The 5 GHz plan as blocks of 20-MHz channels 4 apart: the first channel of each block.
struct Block5 {
    int first;
    int count;  // 2, 4 or 8 channels
};

constexpr std::array<Block5, 14> kPairs5{{{36, 2}, {44, 2}, {52, 2}, {60, 2}, {100, 2}, {108, 2}, {116, 2},
                                          {124, 2}, {132, 2}, {140, 2}, {149, 2}, {157, 2}, {165, 2}, {173, 2}}};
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
        case 80: return channel < 165 && inBlocks(kQuads5, channel);
        case 160: return inBlocks(kOctets5, channel);
        default: return false;
    }
}

bool valid6(std::int64_t channel, std::int64_t width) {
    constexpr std::int64_t kChannels = 59;  // 1, 5, ..., 233
    if (channel < 1 || channel > 233 || (channel - 1) % 4 != 0) return false;
    std::int64_t index = (channel - 1) / 4;
    switch (width) {
        case 20: return true;
        case 40: return (index / 2) * 2 + 1 < kChannels;
        case 80: return (index / 4) * 4 + 3 < kChannels;
        case 160: return (index / 8) * 8 + 7 < kChannels;
        default: return false;
    }
}

std::optional<int> asInt(std::optional<std::int64_t> v) {
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*v);
}

const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

namespace capture_detail {

std::optional<std::int64_t> jsonInteger(const Json* value) {
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;  // Booleans are not numbers here
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
}

}  // namespace capture_detail

bool CaptureCore::isValidChannel(std::string_view band, std::int64_t channel, std::int64_t widthMhz) {
    if (band == "2.4") return valid24(channel, widthMhz);
    if (band == "5") return valid5(channel, widthMhz);
    if (band == "6") return valid6(channel, widthMhz);
    return false;
}

std::optional<int> CaptureCore::centerChannel(std::string_view band, std::int64_t channel, std::int64_t widthMhz) {
    if (!isValidChannel(band, channel, widthMhz)) return std::nullopt;
    const int ch = static_cast<int>(channel);
    if (widthMhz == 20) return ch;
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
    const int start = ((ch - 1) / 4 / n) * n;
    return 1 + 4 * start + 2 * (n - 1);
}

bool CaptureCore::validate(const CaptureRequest& r) {
    return isValidChannel(r.band, r.channel, r.widthMhz) && r.durationSec >= 10 && r.durationSec <= 600 &&
           r.maxBytes > 0 && r.maxBytes <= maxBytes;
}

CaptureRequest CaptureCore::parseRequestJSON(std::string_view body) {
    const auto invalid = CaptureCoreError::invalidRequest();
    if (body.size() > 1024) throw invalid;
    std::optional<Json> parsed = parseJson(body);
    if (!parsed || !parsed->is_object()) throw invalid;
    const Json& object = *parsed;
    for (const auto& item : object.items()) {
        const std::string& key = item.key();
        if (key != "channel" && key != "widthMhz" && key != "durationSec" && key != "band") throw invalid;
    }
    auto channel = asInt(capture_detail::jsonInteger(member(object, "channel")));
    auto width = asInt(capture_detail::jsonInteger(member(object, "widthMhz")));
    auto duration = asInt(capture_detail::jsonInteger(member(object, "durationSec")));
    if (!channel || !width || !duration) throw invalid;

    std::string band;
    if (const Json* b = member(object, "band")) {
        if (!b->is_string()) throw invalid;
        band = b->get<std::string>();
    } else if (*channel >= 1 && *channel <= 13) {
        band = "2.4";
    } else if (*channel >= 32 && *channel <= 177) {
        band = "5";
    } else {
        throw invalid;
    }

    CaptureRequest request{band, *channel, *width, *duration, maxBytes};
    if (!validate(request)) throw invalid;
    return request;
}

std::string CaptureCore::fileName(int channel, std::chrono::system_clock::time_point date, CaptureTimeZone timeZone,
                                  const NameTaken& exists) {
    std::time_t secs = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    if (timeZone.utcOffset) {
        secs += static_cast<std::time_t>(timeZone.utcOffset->count());
        gmtime_r(&secs, &tm);
    } else {
        localtime_r(&secs, &tm);
    }
    // Numeric conversions only, so the digits and the 24-hour clock do not depend on the locale.
    char stamp[64];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &tm);
    std::string base = "Ferrowave capture ch" + std::to_string(channel) + " " + std::string(stamp, n);
    std::string candidate = base + ".pcap";
    for (std::uint64_t counter = 2; exists && exists(candidate); ++counter)
        candidate = base + " (" + std::to_string(counter) + ").pcap";
    return candidate;
}

}  // namespace ferrowave
