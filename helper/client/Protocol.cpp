/*
 * Builds and checks the JSON messages of the helper protocol: a request holds a selector and an
 * "arguments" array, a reply a selector and a "reply" array, a refusal a single "refused" text,
 * and each travels behind a four-byte big-endian length. One fixed table ties each method to its
 * selector and to how many descriptors go with it. Every incoming body is first bounded in size
 * and nesting and scanned for repeated keys on its raw text, then parsed, then checked value by
 * value against the method its selector names. Any deviation decodes to nothing.
 */
#include "helper/client/Protocol.h"

#include <array>
#include <limits>
#include <set>
#include <vector>

#include "common/ByteReader.h"

namespace ferrowave::capture {

namespace {

// descriptors is how many file descriptors must come with a request for this method; decodeRequest
// compares it with the count actually received.
struct MethodRow {
    Method method;
    const char* selector;
    int descriptors;
};

constexpr std::array<MethodRow, 6> kMethods{{
    {Method::helperVersion, "helperVersionWithReply:", 0},
    {Method::startCapture,
     "startCaptureWithBand:channel:widthMhz:durationSec:maxBytes:previousSSID:previousBSSID:output:reply:", 1},
    {Method::stopCapture, "stopCaptureWithReply:", 0},
    {Method::status, "statusWithReply:", 0},
    {Method::restoreWiFi, "restoreWiFiWithReply:", 0},
    {Method::acknowledgeRecovery, "acknowledgeRecoveryWithReply:", 0},
}};

// A linear search over six rows; a Method value missing from the table falls back to the first row
// rather than failing.
const MethodRow& row(Method m) {
    for (const auto& r : kMethods)
        if (r.method == m) return r;
    return kMethods[0];
}

bool isText(const Json& j) { return j.is_string() && j.get_ref<const std::string&>().size() <= kMaxTextBytes; }
// Unsigned values are accepted only up to INT64_MAX, so the later get<std::int64_t> cannot wrap:
// 2^63 is refused, 2^63-1 passes.
bool isInteger(const Json& j) { return j.is_number_integer() && (!j.is_number_unsigned() || j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())); }
bool isTextOrNull(const Json& j) { return j.is_null() || isText(j); }
bool isNumberOrNull(const Json& j) { return j.is_null() || j.is_number(); }

// Only called after isTextOrNull has passed, so anything that is not null is a string here.
std::optional<std::string> optionalText(const Json& j) {
    if (j.is_null()) return std::nullopt;
    return j.get<std::string>();
}

Json textOrNull(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// A parsed message object with exactly the keys "selector" and `valuesKey`, the selector known.
std::optional<std::pair<Method, Json>> parseMessage(std::string_view body, const char* valuesKey) {
    // These checks run on the raw text so that an oversized, too deep or key-repeating body never
    // reaches parseJson; a repeated key is refused outright rather than leaving the parser to keep
    // one of its values.
    if (body.empty() || body.size() > kMaxMessageBytes || !nestingWithin(body, kMaxNesting) ||
        hasDuplicateKeys(body))
        return std::nullopt;
    auto parsed = parseJson(body);
    // Exactly two members, and both are found below, so no extra key can ride along.
    if (!parsed || !parsed->is_object() || parsed->size() != 2) return std::nullopt;
    auto sel = parsed->find("selector");
    auto values = parsed->find(valuesKey);
    if (sel == parsed->end() || values == parsed->end() || !sel->is_string() || !values->is_array())
        return std::nullopt;
    auto method = methodForSelector(sel->get_ref<const std::string&>());
    if (!method) return std::nullopt;
    return std::make_pair(*method, std::move(*values));
}

bool isStatus(const Json& s) {
    // Ten keys, each with its own type check, so a missing key, an unknown extra key or a wrongly
    // typed value all fail.
    if (!s.is_object() || s.size() != 10) return false;
    auto has = [&](const char* key, bool (*check)(const Json&)) {
        auto it = s.find(key);
        return it != s.end() && check(*it);
    };
    return has("state", isText) && has("elapsedSec", isInteger) && has("frames", isInteger) &&
           has("bytes", isInteger) && has("stoppedBy", isText) && has("error", isText) &&
           has("powerCycled", [](const Json& j) { return j.is_boolean(); }) && has("leftNetworkBy", isTextOrNull) &&
           has("captureClosedAt", isNumberOrNull) && has("powerOnToRFMonMs", isNumberOrNull);
}

}  // namespace

const char* selectorOf(Method m) { return row(m).selector; }
int descriptorsFor(Method m) { return row(m).descriptors; }

std::optional<Method> methodForSelector(std::string_view selector) {
    for (const auto& r : kMethods)
        if (selector == r.selector) return r.method;
    return std::nullopt;
}

std::string encodeRequest(const Request& request) {
    Json args = Json::array();
    // Only startCapture carries arguments; every other request sends an empty array, which
    // decodeRequest insists on. The output file itself travels beside the message, and
    // {"descriptor": 0} names the first descriptor passed with it.
    if (request.method == Method::startCapture) {
        const auto& s = request.start;
        args = Json::array({s.band, s.channel, s.widthMhz, s.durationSec, s.maxBytes, textOrNull(s.previousSSID),
                            textOrNull(s.previousBSSID), Json{{"descriptor", 0}}});
    }
    return serializeOrEmptyObject(Json{{"selector", selectorOf(request.method)}, {"arguments", args}});
}

std::optional<Request> decodeRequest(std::string_view body, std::size_t descriptors) {
    auto message = parseMessage(body, "arguments");
    if (!message) return std::nullopt;
    auto& [method, args] = *message;
    // The descriptor count must match the table: a startCapture with none, or a stopCapture with
    // one, is refused before its arguments are looked at.
    if (descriptors != static_cast<std::size_t>(descriptorsFor(method))) return std::nullopt;
    Request r;
    r.method = method;
    if (method != Method::startCapture) {
        if (!args.empty()) return std::nullopt;
        return r;
    }
    if (args.size() != 8 || !isText(args[0]) || !isInteger(args[1]) || !isInteger(args[2]) || !isInteger(args[3]) ||
        !isInteger(args[4]) || !isTextOrNull(args[5]) || !isTextOrNull(args[6]))
        return std::nullopt;
    const Json& out = args[7];
    // The last argument must be exactly {"descriptor": 0}, no other index and no other key.
    if (!out.is_object() || out.size() != 1 || !out.contains("descriptor") || !isInteger(out["descriptor"]) ||
        out["descriptor"].get<std::int64_t>() != 0)
        return std::nullopt;
    r.start.band = args[0].get<std::string>();
    r.start.channel = args[1].get<std::int64_t>();
    r.start.widthMhz = args[2].get<std::int64_t>();
    r.start.durationSec = args[3].get<std::int64_t>();
    r.start.maxBytes = args[4].get<std::int64_t>();
    r.start.previousSSID = optionalText(args[5]);
    r.start.previousBSSID = optionalText(args[6]);
    return r;
}

std::string encodeReply(Method method, const Json& values) {
    return serializeOrEmptyObject(Json{{"selector", selectorOf(method)}, {"reply", values}});
}

std::optional<Json> decodeReply(Method method, std::string_view body) {
    auto message = parseMessage(body, "reply");
    // The reply's selector must be the one the call asked for, so an answer to a different method
    // is rejected even when its values are well formed.
    if (!message || message->first != method) return std::nullopt;
    const Json& v = message->second;
    bool ok = false;
    switch (method) {
        case Method::helperVersion: ok = v.size() == 1 && isInteger(v[0]); break;
        case Method::startCapture: ok = v.size() == 1 && isTextOrNull(v[0]); break;
        case Method::stopCapture:
        case Method::acknowledgeRecovery: ok = v.empty(); break;
        case Method::status: ok = v.size() == 1 && isStatus(v[0]); break;
        case Method::restoreWiFi: ok = v.size() == 1 && v[0].is_boolean(); break;
    }
    if (!ok) return std::nullopt;
    return v;
}

std::string encodeRefusal(const std::string& text) { return serializeOrEmptyObject(Json{{"refused", text}}); }

std::optional<std::string> decodeRefusal(std::string_view body) {
    // The same bounds as any message, but a refusal has one key and no selector.
    if (body.empty() || body.size() > kMaxMessageBytes || !nestingWithin(body, kMaxNesting) || hasDuplicateKeys(body))
        return std::nullopt;
    auto parsed = parseJson(body);
    if (!parsed || !parsed->is_object() || parsed->size() != 1) return std::nullopt;
    auto text = parsed->find("refused");
    if (text == parsed->end() || !isText(*text)) return std::nullopt;
    return text->get<std::string>();
}

namespace {

// Follows the parser's events with the keys seen so far in every open object.
class DuplicateKeyFinder final : public nlohmann::json_sax<Json> {
public:
    bool found = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        open_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        // A key outside any open object, or one already seen in the innermost open object, counts
        // as a duplicate; returning false stops the parse at once.
        if (open_.empty() || !open_.back().insert(k).second) {
            found = true;
            return false;  // no need to read further
        }
        return true;
    }
    bool end_object() override {
        if (!open_.empty()) open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // One set of keys per object currently open, innermost last; end_object drops it, so keys in
    // sibling objects never clash.
    std::vector<std::set<std::string>> open_;
};

}  // namespace

bool hasDuplicateKeys(std::string_view text) {
    // Bounded like every message before the parser sees it; deeper text is refused anyway.
    if (text.size() > kMaxMessageBytes || !nestingWithin(text, kMaxJsonDepth)) return false;
    DuplicateKeyFinder finder;
    // A malformed body may end the parse early; the exception is swallowed, and any duplicate
    // found before that point still counts.
    try {
        Json::sax_parse(text.begin(), text.end(), &finder);
    } catch (const Json::exception&) {
    }
    return finder.found;
}

// Zero and anything above kMaxMessageBytes are refused; bytes 00 00 01 00 give a body of 256.
std::optional<std::size_t> decodeLength(const std::uint8_t prefix[4]) {
    ByteReader r(prefix, 4);
    auto n = r.u32be();
    if (!n || *n == 0 || *n > kMaxMessageBytes) return std::nullopt;
    return static_cast<std::size_t>(*n);
}

std::string encodeFrame(std::string_view body) {
    std::string out;
    out.reserve(body.size() + 4);
    // Most significant byte first: a body of 300 bytes gets the prefix 00 00 01 2C.
    auto n = static_cast<std::uint32_t>(body.size());
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out.append(body);
    return out;
}

// Counts brackets outside strings; a backslash skips the next character, so an escaped quote does
// not end a string. Only the depth of opening brackets is bounded, and unbalanced closers are left
// for the parser to reject.
bool nestingWithin(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With maxDepth 2, "[[1]]" passes and "[[[1]]]" fails at its third opening bracket.
            if (++depth > maxDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace ferrowave::capture
