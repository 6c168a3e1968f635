/*
 * Builds the agent's records from a Wi-Fi reading, checks text lengths, URLs and sample times, and
 * converts every record to and from JSON. Each decoder wraps its object in a `Members` walker and
 * reads the required and optional members in turn. The first failed read sets a flag that turns
 * every later read into a no-op, so `decoded` then returns nothing. Records that hold other
 * records decode through the template `read`, which dispatches to the matching decoder. Encoders
 * write required members always and optional ones only when present; `encodeRecord` turns any JSON
 * value into text and escapes every slash.
 */
#include "agent/Records.h"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

#include "shared/sensor-support/AgentVersion.h"
#include "shared/sensor-support/SensorLogRedactor.h"

namespace ferrowave {

// Optional members compare equal when both are absent or both hold the same value.
bool operator==(const PingLeg& a, const PingLeg& b) {
    return a.sent == b.sent && a.received == b.received && a.rtt_ms == b.rtt_ms && a.jitter_ms == b.jitter_ms &&
           a.target == b.target;
}

}  // namespace ferrowave

namespace ferrowave::agent {

namespace {

// Limits in characters as `withinCharacters` counts them, not in bytes.
constexpr std::size_t kMaxInterfaceChars = 16;
constexpr std::size_t kMaxGatewayChars = 45;
constexpr std::size_t kMaxNetworkNameChars = 64;
constexpr std::size_t kMaxErrorChars = 200;
constexpr std::size_t kMaxTargetIdChars = 36;
constexpr std::size_t kMaxURLChars = 500;
// 604,800,000 ms is seven days back; 120,000 ms is two minutes ahead, which allows some clock
// drift.
constexpr std::int64_t kSampleWindowBeforeMs = 604'800'000;
constexpr std::int64_t kSampleWindowAfterMs = 120'000;

// Accepts only six lowercase hex pairs joined by colons, such as "aa:bb:cc:dd:ee:ff". A colon must
// sit at positions 2, 5, 8, 11 and 14; uppercase fails here, which is why `makeSample` lowers the
// text first.
bool isLowerBSSID(const std::string& s) {
    if (s.size() != 17) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i % 3 == 2) {
            if (c != ':') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Lowers ASCII letters only; every other byte, including those of multibyte UTF-8, passes through
// unchanged.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// --- decoding: one reader per JSON type, and a member walker over an object ---

bool read(const Json& j, std::string& out) {
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
}

bool read(const Json& j, bool& out) {
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
}

bool read(const Json& j, std::int64_t& out) {
    // An unsigned value above the int64 maximum, such as 2^63, is refused rather than wrapped. A
    // float such as 5.0 fails the integer test below.
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (!j.is_number_integer()) return false;
    out = j.get<std::int64_t>();
    return true;
}

bool read(const Json& j, double& out) {
    // Accepts integers too, so a whole number such as 12 reads as 12.0. NaN or infinity are
    // refused.
    if (!j.is_number()) return false;
    out = j.get<double>();
    return std::isfinite(out);
}

// Records that nest other records read through the same entry points.
template <class T>
bool read(const Json& j, T& out) {
    std::optional<T> v;
    // A record type with no decoder here fails to compile through the static_assert below.
    if constexpr (std::is_same_v<T, PingLeg>) v = decodePingLeg(j);
    else if constexpr (std::is_same_v<T, SpeedResult>) v = decodeSpeedResult(j);
    else if constexpr (std::is_same_v<T, HTTPLoad>) v = decodeHTTPLoad(j);
    else if constexpr (std::is_same_v<T, Sample>) v = decodeSample(j);
    else if constexpr (std::is_same_v<T, SensorStatus>) v = decodeSensorStatus(j);
    else if constexpr (std::is_same_v<T, PairDevice>) v = decodePairDevice(j);
    else if constexpr (std::is_same_v<T, Target>) v = decodeTarget(j);
    else static_assert(sizeof(T) == 0, "no decoder for this record");
    if (v) out = std::move(*v);
    return v.has_value();
}

template <class T>
bool read(const Json& j, std::vector<T>& out) {
    if (!j.is_array()) return false;
    // On a bad element the vector keeps the elements read so far. The caller's failure flag still
    // rejects the whole record.
    out.clear();
    for (const auto& e : j) {
        T v{};
        if (!read(e, v)) return false;
        out.push_back(std::move(v));
    }
    return true;
}

class Members {
public:
    // A non-object fails at once, and every later `required` or `optional` call then returns
    // without reading.
    explicit Members(const Json& j) : j_(j), ok_(j.is_object()) {}

    template <class T>
    void required(const char* name, T& out) {
        if (!ok_) return;
        auto it = j_.find(name);
        // Absent, null and wrongly typed all fail a required member alike.
        if (it == j_.end() || it->is_null() || !read(*it, out)) ok_ = false;
    }

    template <class T>
    void optional(const char* name, std::optional<T>& out) {
        if (!ok_) return;
        auto it = j_.find(name);
        // Absent and null both leave the optional empty. Only a present value of the wrong type
        // fails the record.
        if (it == j_.end() || it->is_null()) {
            out.reset();
            return;
        }
        T v{};
        if (!read(*it, v)) {
            ok_ = false;
            return;
        }
        out = std::move(v);
    }

    bool ok() const { return ok_; }

private:
    const Json& j_;
    bool ok_;
};

template <class T>
std::optional<T> decoded(T value, const Members& m) {
    // The value built so far is dropped whenever any member read failed.
    if (!m.ok()) return std::nullopt;
    return value;
}

template <class T>
void put(Json& j, const char* name, const std::optional<T>& v) {
    // An empty optional is left out rather than written as null. The decoders accept both, so a
    // record survives the round trip.
    if (v) j[name] = *v;
}

template <class T>
Json list(const std::vector<T>& values) {
    Json a = Json::array();
    for (const auto& v : values) a.push_back(toJson(v));
    return a;
}

// Walks nested arrays and objects. nlohmann would dump a NaN or infinite float as null, which
// would silently change the value.
bool allFinite(const Json& j) {
    if (j.is_number_float()) return std::isfinite(j.get<double>());
    if (j.is_structured())
        for (const auto& e : j)
            if (!allFinite(e)) return false;
    return true;
}

}  // namespace

// --- records from a reading ---

Sample makeSample(const WiFiReading& reading, std::int64_t timestamp) {
    Sample s;
    s.timestamp = timestamp;
    s.associated = reading.associated;
    // An unassociated sample carries only its time and the associated flag.
    if (!reading.associated) return s;
    // Out-of-range readings are dropped, not clamped. An rssi of 0 or a channel of 300 leaves the
    // member empty, and the sample still stands.
    if (reading.rssi && *reading.rssi >= -150 && *reading.rssi <= -1) s.signal_dbm = *reading.rssi;
    if (reading.txRateMbps && std::isfinite(*reading.txRateMbps) && *reading.txRateMbps > 0 &&
        *reading.txRateMbps <= 100000)
        s.tx_rate_mbps = *reading.txRateMbps;
    if (reading.frequencyMHz && *reading.frequencyMHz >= 2300 && *reading.frequencyMHz <= 7200)
        s.frequency_mhz = *reading.frequencyMHz;
    if (reading.channel && *reading.channel >= 1 && *reading.channel <= 233) s.channel = *reading.channel;
    if (reading.bssid)
        if (std::string b = lower(*reading.bssid); isLowerBSSID(b)) s.bssid = std::move(b);
    return s;
}

SensorStatus makeSensorStatus(const WiFiReading& reading, const std::optional<std::string>& gateway,
                              const std::optional<std::string>& error) {
    SensorStatus st;
    st.agent_version = std::string(sensor::AgentVersion::agentVersion);
    if (reading.interfaceName && withinCharacters(*reading.interfaceName, kMaxInterfaceChars))
        st.interface = reading.interfaceName;
    if (gateway && withinCharacters(*gateway, kMaxGatewayChars)) st.gateway_ip = gateway;
    // An empty SSID counts as no network name.
    if (reading.ssid && !reading.ssid->empty() && withinCharacters(*reading.ssid, kMaxNetworkNameChars))
        st.network_name = reading.ssid;
    // The error is kept but cut to at most 200 characters with `sensor::graphemePrefix`.
    if (error) st.last_error = sensor::graphemePrefix(*error, kMaxErrorChars);
    return st;
}

PairDevice makePairDevice(const SensorStatus& status) {
    return PairDevice{std::string(sensor::AgentVersion::agentVersion), status.interface, status.gateway_ip,
                      status.network_name};
}

bool withinCharacters(std::string_view utf8, std::size_t limit) {
    // Cheap answers first: every character takes at least one byte.
    if (utf8.size() <= limit) return true;
    return sensor::graphemePrefix(utf8, limit).size() == utf8.size();
}

bool loadableURL(std::string_view url, bool needHost) {
    if (url.empty() || !withinCharacters(url, kMaxURLChars)) return false;
    // The handle is freed on every return path by `unique_ptr`.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u) return false;
    const std::string text(url);
    // `c_str` would end the URL at an embedded NUL, so curl would check a different text.
    if (text.find('\0') != std::string::npos) return false;
    // Lets curl parse any scheme, leaving the http/https decision to the test below.
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    };
    const std::string scheme = lower(part(CURLUPART_SCHEME).value_or(""));
    if (scheme != "http" && scheme != "https") return false;
    if (needHost) {
        // curl reads "https:///x" and "https:/x" as naming the host "x"; a URL whose authority
        // is missing or empty has no host.
        const std::size_t colon = text.find(':');
        if (text.compare(colon + 1, 2, "//") != 0 || text.size() <= colon + 3 || text[colon + 3] == '/') return false;
        auto host = part(CURLUPART_HOST);
        if (!host || host->empty()) return false;
    }
    // A URL carrying a user name or password is refused even when everything else passes.
    if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) return false;
    return true;
}

bool validTarget(const Target& target) {
    if (!withinCharacters(target.id, kMaxTargetIdChars)) return false;
    return loadableURL(target.url, true);
}

bool validSampleTime(std::int64_t time, std::int64_t now) {
    // With now = 1,000,000,000, the accepted times run from 395,200,000 to 1,000,120,000
    // inclusive.
    return now - kSampleWindowBeforeMs <= time && time <= now + kSampleWindowAfterMs;
}

std::int64_t currentMillis() {
    // Reads the clock as floating seconds, then truncates the milliseconds toward zero.
    const double seconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return static_cast<std::int64_t>(seconds * 1000.0);
}

// --- JSON ---

Json toJson(const PingLeg& v) {
    // Required members are written unconditionally, matching the required reads in
    // `decodePingLeg`.
    Json j{{"sent", v.sent}, {"received", v.received}, {"target", v.target}};
    put(j, "rtt_ms", v.rtt_ms);
    put(j, "jitter_ms", v.jitter_ms);
    return j;
}

Json toJson(const SpeedResult& v) {
    Json j{{"timestamp", v.timestamp}};
    put(j, "download_mbps", v.download_mbps);
    put(j, "upload_mbps", v.upload_mbps);
    return j;
}

Json toJson(const HTTPLoad& v) {
    Json j{{"url", v.url}, {"ms", v.ms}};
    put(j, "id", v.id);
    return j;
}

Json toJson(const Sample& v) {
    Json j{{"schema", v.schema}, {"timestamp", v.timestamp}, {"associated", v.associated}};
    put(j, "signal_dbm", v.signal_dbm);
    put(j, "tx_rate_mbps", v.tx_rate_mbps);
    put(j, "frequency_mhz", v.frequency_mhz);
    put(j, "channel", v.channel);
    put(j, "bssid", v.bssid);
    if (v.gateway) j["gateway"] = toJson(*v.gateway);
    if (v.internet) j["internet"] = toJson(*v.internet);
    if (v.speed) j["speed"] = toJson(*v.speed);
    put(j, "dns_lookup_ms", v.dns_lookup_ms);
    // Written only when present; an empty list still encodes as [].
    if (v.http_loads) j["http_loads"] = list(*v.http_loads);
    return j;
}

Json toJson(const SensorStatus& v) {
    Json j{{"agent_version", v.agent_version}};
    put(j, "interface", v.interface);
    put(j, "gateway_ip", v.gateway_ip);
    put(j, "network_name", v.network_name);
    put(j, "last_error", v.last_error);
    return j;
}

Json toJson(const IngestBody& v) {
    Json j{{"samples", list(v.samples)}};
    if (v.status) j["status"] = toJson(*v.status);
    return j;
}

Json toJson(const PairDevice& v) {
    Json j{{"agent_version", v.agent_version}};
    put(j, "interface", v.interface);
    put(j, "gateway_ip", v.gateway_ip);
    put(j, "network_name", v.network_name);
    return j;
}

Json toJson(const PairRequest& v) { return Json{{"code", v.code}, {"device", toJson(v.device)}}; }

Json toJson(const Target& v) { return Json{{"id", v.id}, {"url", v.url}}; }

Json toJson(const Pending& v) { return Json{{"sample", toJson(v.sample)}, {"status", toJson(v.status)}}; }

// The order of reads does not matter: every read that follows a failure is skipped.
std::optional<PingLeg> decodePingLeg(const Json& j) {
    PingLeg v;
    Members m(j);
    m.required("sent", v.sent);
    m.required("received", v.received);
    m.optional("rtt_ms", v.rtt_ms);
    m.optional("jitter_ms", v.jitter_ms);
    m.required("target", v.target);
    return decoded(std::move(v), m);
}

std::optional<SpeedResult> decodeSpeedResult(const Json& j) {
    SpeedResult v;
    Members m(j);
    m.required("timestamp", v.timestamp);
    m.optional("download_mbps", v.download_mbps);
    m.optional("upload_mbps", v.upload_mbps);
    return decoded(std::move(v), m);
}

std::optional<HTTPLoad> decodeHTTPLoad(const Json& j) {
    HTTPLoad v;
    Members m(j);
    m.optional("id", v.id);
    m.required("url", v.url);
    m.required("ms", v.ms);
    return decoded(std::move(v), m);
}

std::optional<Sample> decodeSample(const Json& j) {
    Sample v;
    Members m(j);
    m.required("schema", v.schema);
    m.required("timestamp", v.timestamp);
    m.required("associated", v.associated);
    m.optional("signal_dbm", v.signal_dbm);
    m.optional("tx_rate_mbps", v.tx_rate_mbps);
    m.optional("frequency_mhz", v.frequency_mhz);
    m.optional("channel", v.channel);
    m.optional("bssid", v.bssid);
    m.optional("gateway", v.gateway);
    m.optional("internet", v.internet);
    m.optional("speed", v.speed);
    m.optional("dns_lookup_ms", v.dns_lookup_ms);
    m.optional("http_loads", v.http_loads);
    return decoded(std::move(v), m);
}

std::optional<SensorStatus> decodeSensorStatus(const Json& j) {
    SensorStatus v;
    Members m(j);
    m.required("agent_version", v.agent_version);
    m.optional("interface", v.interface);
    m.optional("gateway_ip", v.gateway_ip);
    m.optional("network_name", v.network_name);
    m.optional("last_error", v.last_error);
    return decoded(std::move(v), m);
}

std::optional<IngestBody> decodeIngestBody(const Json& j) {
    IngestBody v;
    Members m(j);
    // A missing or non-array "samples" fails the body, while an empty array decodes to no samples.
    m.required("samples", v.samples);
    m.optional("status", v.status);
    return decoded(std::move(v), m);
}

std::optional<PairDevice> decodePairDevice(const Json& j) {
    PairDevice v;
    Members m(j);
    m.required("agent_version", v.agent_version);
    m.optional("interface", v.interface);
    m.optional("gateway_ip", v.gateway_ip);
    m.optional("network_name", v.network_name);
    return decoded(std::move(v), m);
}

std::optional<PairRequest> decodePairRequest(const Json& j) {
    PairRequest v;
    Members m(j);
    m.required("code", v.code);
    m.required("device", v.device);
    return decoded(std::move(v), m);
}

std::optional<PairResponse> decodePairResponse(const Json& j) {
    PairResponse v;
    Members m(j);
    m.required("ok", v.ok);
    m.required("sensor_id", v.sensor_id);
    m.required("name", v.name);
    m.required("token", v.token);
    m.required("ingest_url", v.ingest_url);
    return decoded(std::move(v), m);
}

std::optional<Target> decodeTarget(const Json& j) {
    Target v;
    Members m(j);
    m.required("id", v.id);
    m.required("url", v.url);
    return decoded(std::move(v), m);
}

std::optional<TargetsResponse> decodeTargetsResponse(const Json& j) {
    TargetsResponse v;
    Members m(j);
    m.required("targets", v.targets);
    return decoded(std::move(v), m);
}

// This is the element form `checkQueued` must accept and reject exactly alike; its member list
// mirrors these reads.
std::optional<Pending> decodePending(const Json& j) {
    Pending v;
    Members m(j);
    m.required("sample", v.sample);
    m.required("status", v.status);
    return decoded(std::move(v), m);
}

std::optional<std::string> encodeRecord(const Json& value) {
    // Refuses before dumping so a non-finite float never becomes null in the text.
    if (!allFinite(value)) return std::nullopt;
    std::string text;
    try {
        // The strict handler throws on a string that is not valid UTF-8. The throw is caught and
        // turned into nothing.
        text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    // A "/" can only stand inside a string in JSON text, so every one of them is escaped alike.
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        // The text {"url":"a/b"} becomes {"url":"a\/b"}, which parses to the same value.
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace ferrowave::agent
