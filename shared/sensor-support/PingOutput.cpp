#include "shared/sensor-support/PingOutput.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

namespace ferrowave {

namespace {

// The summary is read by hand rather than with a regular-expression engine: the engine's tables
// cost more to build than the rest of a sensor run. What it reads is what the expressions
//   (\d+) packets transmitted, (\d+) (?:packets )?received      (first match)
//   time[=<]([0-9]+(?:\.[0-9]+)?)\s*ms                            (every match, left to right)
// match in the text as Unicode: "\d" is any decimal digit (general category Nd) and "\s" any
// White_Space character, and text that is not UTF-8 reads as U+FFFD.

// The decimal digits (Nd) of Unicode 15, as [first, last] ranges.
constexpr std::pair<char32_t, char32_t> kDecimalDigits[] = {
    {0x30, 0x39},       {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},
    {0x9E6, 0x9EF},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},     {0xB66, 0xB6F},     {0xBE6, 0xBEF},
    {0xC66, 0xC6F},     {0xCE6, 0xCEF},     {0xD66, 0xD6F},     {0xDE6, 0xDEF},     {0xE50, 0xE59},
    {0xED0, 0xED9},     {0xF20, 0xF29},     {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},
    {0x1810, 0x1819},   {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},
    {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},   {0x1C50, 0x1C59},   {0xA620, 0xA629},
    {0xA8D0, 0xA8D9},   {0xA900, 0xA909},   {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},
    {0xABF0, 0xABF9},   {0xFF10, 0xFF19},   {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F},
    {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9}, {0x11450, 0x11459},
    {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x11739}, {0x118E0, 0x118E9},
    {0x11950, 0x11959}, {0x11C50, 0x11C59}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11F50, 0x11F59},
    {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149},
    {0x1E2F0, 0x1E2F9}, {0x1E4F0, 0x1E4F9}, {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9},
};

// The White_Space characters of Unicode 15, as [first, last] ranges.
constexpr std::pair<char32_t, char32_t> kWhiteSpace[] = {
    {0x9, 0xD},       {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

template <std::size_t N>
bool inRanges(const std::pair<char32_t, char32_t> (&ranges)[N], char32_t c) {
    auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                               [](char32_t v, const std::pair<char32_t, char32_t>& r) { return v < r.first; });
    return it != std::begin(ranges) && c <= std::prev(it)->second;
}

constexpr char32_t kNotACharacter = 0xFFFD;

// The character at `pos` and the bytes it takes. A byte that does not begin a well-formed UTF-8
// sequence reads as U+FFFD on its own: the bytes of an ill-formed sequence are never ASCII, so
// every ASCII character is seen where it is whatever comes before it.
std::pair<char32_t, std::size_t> characterAt(std::string_view s, std::size_t pos) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(pos);
    if (lead < 0x80) return {lead, 1};
    const std::size_t left = s.size() - pos;
    auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i < left && b(pos + i) >= low && b(pos + i) <= high;
    };
    if (lead >= 0xC2 && lead <= 0xDF && continuation(1))
        return {static_cast<char32_t>(((lead & 0x1F) << 6) | (b(pos + 1) & 0x3F)), 2};
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        if (continuation(1, low, high) && continuation(2))
            return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F)), 3};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        if (continuation(1, low, high) && continuation(2) && continuation(3))
            return {static_cast<char32_t>(((lead & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) |
                                          ((b(pos + 2) & 0x3F) << 6) | (b(pos + 3) & 0x3F)),
                    4};
    }
    return {kNotACharacter, 1};
}

// The end of the run of decimal digits (any script) that begins at `pos`.
std::size_t digitsEnd(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        const auto [c, n] = characterAt(s, pos);
        if (!inRanges(kDecimalDigits, c)) break;
        pos += n;
    }
    return pos;
}

std::size_t asciiDigitsEnd(std::string_view s, std::size_t pos) {
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    return pos;
}

bool startsAt(std::string_view s, std::size_t pos, std::string_view what) {
    return s.size() - pos >= what.size() && s.compare(pos, what.size(), what) == 0;
}

struct Span {
    std::size_t begin, end;
};

// The two counts of the first summary in the text.
std::optional<std::pair<Span, Span>> findSummary(std::string_view s) {
    constexpr std::string_view transmitted = " packets transmitted, ";
    // A match begins where a run of digits begins (inside one, the whole run matches from its
    // start already), and its first count is that whole run: the runs are tried left to right.
    for (std::size_t pos = 0; pos < s.size();) {
        const auto [c, n] = characterAt(s, pos);
        if (!inRanges(kDecimalDigits, c)) {
            pos += n;
            continue;
        }
        const std::size_t sentEnd = digitsEnd(s, pos);
        if (startsAt(s, sentEnd, transmitted)) {
            const std::size_t receivedBegin = sentEnd + transmitted.size();
            const std::size_t receivedEnd = digitsEnd(s, receivedBegin);
            if (receivedEnd > receivedBegin && startsAt(s, receivedEnd, " ") &&
                (startsAt(s, receivedEnd + 1, "packets received") || startsAt(s, receivedEnd + 1, "received")))
                return std::pair{Span{pos, sentEnd}, Span{receivedBegin, receivedEnd}};
        }
        pos = sentEnd;
    }
    return std::nullopt;
}

// The reply time of a "time=" or "time<" that begins at `pos`, and where its match ends.
std::optional<std::pair<Span, std::size_t>> replyTimeAt(std::string_view s, std::size_t pos) {
    std::size_t i = pos + 4;  // "time"
    if (i >= s.size() || (s[i] != '=' && s[i] != '<')) return std::nullopt;
    const std::size_t begin = ++i;
    i = asciiDigitsEnd(s, i);
    if (i == begin) return std::nullopt;
    if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') i = asciiDigitsEnd(s, i + 1);
    const std::size_t end = i;
    while (i < s.size()) {
        const auto [c, n] = characterAt(s, i);
        if (!inRanges(kWhiteSpace, c)) break;
        i += n;
    }
    if (!startsAt(s, i, "ms")) return std::nullopt;
    return std::pair{Span{begin, end}, i + 2};
}

// Digits 0 to 9 only; nothing on any other character or on overflow.
std::optional<std::int64_t> readInt64(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

std::optional<double> readDouble(std::string_view text) {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

std::optional<PingLeg> parsePing(std::string_view output, std::string target) {
    const auto summary = findSummary(output);
    if (!summary) return std::nullopt;
    const auto text = [&](Span span) { return output.substr(span.begin, span.end - span.begin); };
    auto sent = readInt64(text(summary->first));
    auto received = readInt64(text(summary->second));
    if (!sent || !received) return std::nullopt;
    if (*sent < 1 || *sent > 1000 || *received > *sent) return std::nullopt;

    std::vector<double> times;
    for (std::size_t pos = output.find("time"); pos != std::string_view::npos; pos = output.find("time", pos)) {
        if (auto reply = replyTimeAt(output, pos)) {
            if (auto t = readDouble(text(reply->first))) times.push_back(*t);
            pos = reply->second;
        } else {
            ++pos;
        }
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

std::optional<PingLeg> betterInternet(const std::optional<PingLeg>& a, const std::optional<PingLeg>& b) {
    if (!a) return b;
    if (!b) return a;
    auto loss = [](const PingLeg& l) {
        return static_cast<double>(l.sent - l.received) / static_cast<double>(l.sent);
    };
    const double lossA = loss(*a), lossB = loss(*b);
    if (lossA != lossB) return lossA < lossB ? a : b;
    const double inf = std::numeric_limits<double>::infinity();
    return b->rtt_ms.value_or(inf) < a->rtt_ms.value_or(inf) ? b : a;
}

}  // namespace ferrowave
