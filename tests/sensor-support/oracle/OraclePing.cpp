#include "tests/sensor-support/oracle/OraclePing.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace ferrowave::oracle {

namespace {

// Compiled once and never destroyed: ping workers may still be parsing while the process exits.
const icu::RegexPattern& compiled(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexPattern* p = icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status);
    if (U_FAILURE(status) || p == nullptr) std::abort();  // fixed patterns: cannot happen
    return *p;
}

const icu::RegexPattern& summaryPattern() {
    // iputils leaves out the second "packets".
    static const icu::RegexPattern& p = compiled("(\\d+) packets transmitted, (\\d+) (?:packets )?received");
    return p;
}

const icu::RegexPattern& replyTimePattern() {
    static const icu::RegexPattern& p = compiled("time[=<]([0-9]+(?:\\.[0-9]+)?)\\s*ms");
    return p;
}

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Digits 0 to 9 only; nothing on any other character or on overflow.
std::optional<std::int64_t> readInt64(const std::string& digits) {
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

std::optional<double> readDouble(const std::string& text) {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

std::optional<PingLeg> parsePing(std::string_view output, std::string target) {
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(output.data(), static_cast<std::int32_t>(output.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> summary(summaryPattern().matcher(text, status));
    if (U_FAILURE(status) || !summary || !summary->find()) return std::nullopt;
    auto sent = readInt64(utf8(summary->group(1, status)));
    auto received = readInt64(utf8(summary->group(2, status)));
    if (U_FAILURE(status) || !sent || !received) return std::nullopt;
    if (*sent < 1 || *sent > 1000 || *received > *sent) return std::nullopt;

    std::vector<double> times;
    std::unique_ptr<icu::RegexMatcher> reply(replyTimePattern().matcher(text, status));
    if (U_FAILURE(status) || !reply) return std::nullopt;
    while (reply->find()) {
        UErrorCode groupStatus = U_ZERO_ERROR;
        if (auto t = readDouble(utf8(reply->group(1, groupStatus))); t && U_SUCCESS(groupStatus)) times.push_back(*t);
    }

    PingLeg leg;
    leg.sent = *sent;
    leg.received = *received;
    leg.target = std::move(target);
    if (!times.empty()) {
        double sum = 0;
        for (double t : times) sum += t;
        leg.rtt_ms = sum / static_cast<double>(times.size());
    }
    if (times.size() >= 2) {
        double sum = 0;
        for (std::size_t i = 1; i < times.size(); ++i) sum += std::fabs(times[i] - times[i - 1]);
        leg.jitter_ms = sum / static_cast<double>(times.size() - 1);
    }
    return leg;
}

}  // namespace ferrowave::oracle
