// Request rules: validation against the channel plan, the web request body and capture file names.
#include <ctime>
#include <limits>

#include "ieee80211/ChannelPlan.h"
#include "shared/capture-core/CaptureCore.h"
#include "shared/capture-core/CaptureCoreDetail.h"

namespace ferrowave {

// Turns a web request body into a checked CaptureRequest and names capture files. parseRequestJSON
// rejects bodies over 1024 bytes, anything that is not a JSON object, and unknown keys. It reads
// the three integers through jsonInteger and asInt, infers a missing band from the channel, and
// passes the result through validate, which consults the channel plan and checks the duration and
// size limits. Every rejection throws the same invalidRequest error. fileName builds a timestamped
// name and adds a counter until the caller's exists test reports it free.
const char* CaptureCoreError::message(Code code) {
    switch (code) {
        case Code::invalidRequest: return "Invalid capture request";
        case Code::unsupportedFormat: return "pcapng isn't supported";
        case Code::invalidPcap: return "Invalid classic pcap file";
    }
    // Reached only for a Code value outside the named cases; it falls back to the request message.
    return "Invalid capture request";
}

namespace {

std::optional<int> asInt(std::optional<std::int64_t> v) {
    // A missing value and one outside int's range both become nothing, so parseRequestJSON rejects
    // an oversized number exactly like an absent key; for example a channel of 3000000000 is
    // refused.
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
    // An unsigned value above the int64 maximum, such as 2^63, yields nothing rather than wrapping
    // to a negative number.
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
}

}  // namespace capture_detail

bool CaptureCore::isValidChannel(std::string_view band, std::int64_t channel, std::int64_t widthMhz) {
    return ieee80211::isValidChannel(band, channel, widthMhz);
}

std::optional<int> CaptureCore::centerChannel(std::string_view band, std::int64_t channel, std::int64_t widthMhz) {
    return ieee80211::centerChannel(band, channel, widthMhz);
}

bool CaptureCore::validate(const CaptureRequest& r) {
    // The duration must be 10 to 600 seconds inclusive, and maxBytes must be above zero and no
    // larger than the core's own limit; band, channel and width are judged by the channel plan.
    return isValidChannel(r.band, r.channel, r.widthMhz) && r.durationSec >= 10 && r.durationSec <= 600 &&
           r.maxBytes > 0 && r.maxBytes <= maxBytes;
}

CaptureRequest CaptureCore::parseRequestJSON(std::string_view body) {
    const auto invalid = CaptureCoreError::invalidRequest();
    // The size check comes before parsing, so an oversized body is never parsed.
    if (body.size() > 1024) throw invalid;
    std::optional<Json> parsed = parseJson(body);
    if (!parsed || !parsed->is_object()) throw invalid;
    const Json& object = *parsed;
    // Any key beyond the four named rejects the whole body, so a misspelt key cannot be silently
    // ignored.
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

    // maxBytes always takes the core's limit; the body has no way to set it.
    CaptureRequest request{band, *channel, *width, *duration, maxBytes};
    if (!validate(request)) throw invalid;
    return request;
}

std::string CaptureCore::fileName(int channel, std::chrono::system_clock::time_point date, CaptureTimeZone timeZone,
                                  const NameTaken& exists) {
    std::time_t secs = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    // With an explicit offset the seconds are shifted by it and broken down as UTC, so the stamp
    // shows that zone's wall clock whatever the process's own zone is.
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
    // The first candidate has no counter, then " (2)", " (3)" and so on are tried, giving for
    // example "ch6 <stamp> (2).pcap"; an empty exists function accepts the first name.
    for (std::uint64_t counter = 2; exists && exists(candidate); ++counter)
        candidate = base + " (" + std::to_string(counter) + ").pcap";
    return candidate;
}

}  // namespace ferrowave
