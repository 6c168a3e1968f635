/*
 * Turns a scanner payload into the outgoing environment document. map passes each raw entry
 * through mapNetwork, which checks BSSID, band, channel and signal and copies only the optional
 * fields that pass their own checks. It then sorts the records strongest first and adds them one
 * at a time while the serialized document stays within maxNetworks records and maxBytes bytes.
 * assemble builds that document and counts radios per channel, ordered by band and then channel.
 * empty builds the same shape with a reason and no networks, and requestIDFits measures the
 * largest such answer.
 */
#include "app/sensor/RemoteEnvironment.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "shared/sensor-support/AgentVersion.h"
#include "shared/sensor-support/SensorLogRedactor.h"

namespace ferrowave::RemoteEnvironment {

namespace {

// Accepts only lowercase hex digits, so validBSSID expects text that has already passed through
// lowerAscii; "AA" fails until it is lowered.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Changes only ASCII A to Z and leaves every other byte, including UTF-8 sequences, untouched, so
// the length never changes.
std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A missing key and a value of another JSON type both give nothing, so a number stored under
// "ssid" counts as absent rather than being converted.
std::optional<std::string> text(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// JSON integers only: 36.0 is not a channel.
std::optional<std::int64_t> integer(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    // An unsigned value above INT64_MAX cannot be held as int64_t, so it is reported as missing
    // rather than cast.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    return it->get<std::int64_t>();
}

// Only a real JSON boolean counts; 0, 1 or "true" read as missing, and for the roaming flags that
// drops all three.
std::optional<bool> boolean(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Drops control and format characters (invalid bytes read as U+FFFD) and keeps the first 64
// scalar values.
std::string cleanSSID(const std::string& s) {
    std::string out;
    std::size_t kept = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    // The ICU macros index with int32_t, so the length is clamped to INT32_MAX.
    const std::int32_t length = static_cast<std::int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < length && kept < 64) {
        UChar32 c;
        // U8_NEXT advances i past one code point, or past an ill-formed sequence, in which case it
        // sets c negative.
        U8_NEXT(bytes, i, length, c);
        // Replacing bad bytes with U+FFFD means ill-formed input never reaches the output as raw
        // bytes.
        if (c < 0) c = 0xFFFD;
        const auto type = u_charType(c);
        // Skipped characters do not count toward the 64, so 70 letters with 10 control bytes mixed
        // in keep their first 64 letters.
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) continue;
        char buffer[4];
        std::int32_t n = 0;
        // Four bytes hold any scalar value in UTF-8.
        U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buffer), n, c);
        out.append(buffer, static_cast<std::size_t>(n));
        ++kept;
    }
    return out;
}

// Maps the scanner's spaced labels to hyphenated names, and "WPA2/WPA3 Personal" becomes
// "WPA3-Transition". Any other label passes through unchanged and is cut to 40 graphemes by
// mapNetwork.
std::string securityLabel(const std::string& label) {
    static const std::map<std::string, std::string> table = {
        {"WPA2 Personal", "WPA2-Personal"},     {"WPA3 Personal", "WPA3-Personal"},
        {"WPA2/WPA3 Personal", "WPA3-Transition"}, {"WPA2 Enterprise", "WPA2-Enterprise"},
        {"WPA3 Enterprise", "WPA3-Enterprise"}, {"WPA Personal", "WPA-Personal"},
    };
    auto it = table.find(label);
    return it == table.end() ? label : it->second;
}

// The sort rank for channel groups: 2.4 before 5 before 6. Any other text ranks last at 9,
// although mapNetwork admits only these three bands.
int bandOrder(const std::string& band) {
    if (band == "2.4") return 0;
    if (band == "5") return 1;
    if (band == "6") return 2;
    return 9;
}

// Whole rates are written as integers, so 1 Mbit/s reads "1" and not "1.0".
Json rateValue(double r) {
    // 11.0 becomes the integer 11, while 5.5 stays a double.
    if (r == std::floor(r)) return static_cast<std::int64_t>(r);
    return r;
}

// Counts distinct BSSIDs per band and channel pair, so two records sharing one BSSID on a channel
// count as one radio.
Json assemble(const std::vector<Json>& records, const std::string& interface,
              const std::optional<std::string>& requestID, std::int64_t at, bool truncated) {
    std::map<std::pair<std::string, std::int64_t>, std::set<std::string>> groups;
    for (const auto& r : records)
        groups[{r.value("band", std::string()), r.value("channel", std::int64_t{0})}].insert(r.value("bssid", std::string()));
    std::vector<std::pair<std::pair<std::string, std::int64_t>, std::size_t>> channels;
    for (const auto& [key, set] : groups) channels.emplace_back(key, set.size());
    // Orders the groups by band rank and then by channel number, for example (2.4, 11) before (5,
    // 36) before (6, 1).
    std::stable_sort(channels.begin(), channels.end(), [](const auto& a, const auto& b) {
        const int oa = bandOrder(a.first.first), ob = bandOrder(b.first.first);
        if (oa != ob) return oa < ob;
        return a.first.second < b.first.second;
    });
    Json list = Json::array();
    for (const auto& [key, radios] : channels)
        list.push_back({{"band", key.first}, {"channel", key.second}, {"radios", radios}});
    Json doc = {{"scanned_at", at},
                {"interface", validInterface(interface)},
                {"agent_version", agentVersion()},
                {"truncated", truncated},
                {"networks", records},
                {"channels", std::move(list)}};
    // The request_id key appears only when an id was given.
    if (requestID) doc["request_id"] = *requestID;
    return doc;
}

}  // namespace

std::string agentVersion() { return std::string(sensor::AgentVersion::agentVersion); }

// The first failing condition wins: with scans off and location denied, the reason is
// "scan_disabled".
std::optional<std::string> reason(bool allowed, bool locationAllowed, bool wifiAvailable) {
    if (!allowed) return "scan_disabled";
    if (!locationAllowed) return "location_denied";
    if (!wifiAvailable) return "no_wifi";
    return std::nullopt;
}

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::string> serialize(const Json& document) {
    try {
        // -1 asks for no indentation, false keeps non-ASCII text as UTF-8, and the strict handler
        // throws on invalid UTF-8, which the catch turns into nothing.
        return document.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A bad name is replaced rather than rejected: an empty name, one over 15 bytes, or one holding
// anything other than letters, digits, '_', '.' or '-' becomes "en0". So "wlan0" stays as it is
// and "wl an0" becomes "en0".
std::string validInterface(const std::string& name) {
    if (name.empty() || name.size() > 15) return "en0";
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok) return "en0";
    }
    return name;
}

// Requires six two-digit groups joined by colons: 17 characters, with ':' at indexes 2, 5, 8, 11
// and 14 and lowercase hex everywhere else.
bool validBSSID(const std::string& s) {
    if (s.size() != 17) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i % 3 == 2) {
            if (s[i] != ':') return false;
        } else if (!isHex(s[i])) {
            return false;
        }
    }
    return true;
}

// Returns nothing when a required field is missing or out of range, and map then drops that entry.
// A bad optional field is only left out, so it never drops the entry.
std::optional<Json> mapNetwork(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto bssid = text(entry, "bssid");
    if (!bssid) return std::nullopt;
    const std::string lowered = lowerAscii(*bssid);
    if (!validBSSID(lowered)) return std::nullopt;
    auto band = text(entry, "band");
    if (!band || (*band != "2.4" && *band != "5" && *band != "6")) return std::nullopt;
    auto channel = integer(entry, "channel");
    if (!channel || *channel < 1 || *channel > 999) return std::nullopt;
    auto rssi = integer(entry, "rssi");
    // Signal must lie between -127 and -1 dBm; 0 or any positive value is rejected.
    if (!rssi || *rssi < -127 || *rssi > -1) return std::nullopt;

    Json r = Json::object();
    // A missing or non-string SSID becomes an empty string, so "ssid" is always present in the
    // record.
    r["ssid"] = cleanSSID(text(entry, "ssid").value_or(""));
    r["bssid"] = lowered;
    r["band"] = *band;
    r["channel"] = *channel;
    r["signal_dbm"] = *rssi;
    // Only the standard widths are copied; any other value, such as 60, is left out.
    if (auto w = integer(entry, "channelWidthMhz"); w && (*w == 20 || *w == 40 || *w == 80 || *w == 160 || *w == 320))
        r["channel_width_mhz"] = *w;
    if (auto s = text(entry, "security")) r["security"] = sensor::graphemePrefix(securityLabel(*s), 40);
    if (auto p = text(entry, "phy")) r["wifi_generation"] = *p == "Wi-Fi 6E" ? std::string("Wi-Fi 6") : sensor::graphemePrefix(*p, 20);
    // An empty vendor string is left out rather than sent empty.
    if (auto v = text(entry, "vendor"); v && !v->empty()) r["vendor"] = sensor::graphemePrefix(*v, 120);
    if (auto c = integer(entry, "clients"); c && *c >= 0) r["station_count"] = *c;
    if (auto u = integer(entry, "channelUtilPct"); u && *u >= 0 && *u <= 100) r["channel_utilisation_pct"] = *u;

    auto rr = boolean(entry, "roamingR"), rk = boolean(entry, "roamingK"), rv = boolean(entry, "roamingV");
    // The three roaming flags go out together or not at all. If any one is missing or not a
    // boolean, the record returns here, also without basic rates.
    if (!rr || !rk || !rv) return r;
    r["ft_11r"] = *rr;
    r["rrm_11k"] = *rk;
    r["btm_11v"] = *rv;
    auto rates = entry.find("basicRatesMbps");
    if (rates != entry.end() && rates->is_array() &&
        std::all_of(rates->begin(), rates->end(), [](const Json& v) { return v.is_number(); })) {
        std::vector<double> kept;
        for (const auto& v : *rates) {
            const double x = v.get<double>();
            if (!(x >= 1 && x <= 54)) continue;
            // Keeps only multiples of 0.5 Mbit/s, so 5.5 is kept and 5.2 is dropped.
            if (2 * x != std::round(2 * x)) continue;
            kept.push_back(x);
        }
        std::sort(kept.begin(), kept.end());
        // Sorting and then removing duplicates turns [11, 1, 1, 5.5] into [1, 5.5, 11], with a
        // minimum rate of 1.
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        // When no rate survives, both rate fields are left out.
        if (!kept.empty()) {
            Json list = Json::array();
            for (double x : kept) list.push_back(rateValue(x));
            r["basic_rates_mbps"] = list;
            r["min_basic_rate_mbps"] = rateValue(kept.front());
        }
    }
    return r;
}

Json empty(const std::string& reasonCode, const std::string& interface, const std::optional<std::string>& requestID,
           std::optional<std::int64_t> at) {
    Json doc = {{"scanned_at", at.value_or(now())},
                {"interface", validInterface(interface)},
                {"agent_version", agentVersion()},
                {"reason", reasonCode},
                {"truncated", false},
                {"networks", Json::array()},
                {"channels", Json::array()}};
    if (requestID) doc["request_id"] = *requestID;
    return doc;
}

bool requestIDFits(const std::string& requestID) {
    // The largest empty answer: the longest reason, a 15-character interface name and the
    // widest time stamp. A full answer without networks is smaller still, and `map` leaves
    // networks out rather than go past the limit.
    auto text = serialize(empty("location_denied", std::string(15, 'x'), requestID, INT64_MIN));
    // This also fails when the id itself is not valid UTF-8, since serialize then returns nothing.
    return text && text->size() <= maxBytes;
}

Json map(const Json& payload, const std::string& interface, const std::optional<std::string>& requestID,
         std::optional<std::int64_t> at) {
    const std::int64_t stamp = at.value_or(now());
    std::vector<Json> records;
    // A payload that is not an object, or that has no "networks" array, gives a full document with
    // no networks and no reason field.
    if (payload.is_object()) {
        auto it = payload.find("networks");
        if (it != payload.end() && it->is_array())
            for (const auto& entry : *it)
                if (auto r = mapNetwork(entry)) records.push_back(std::move(*r));
    }
    // A stable sort, so records with equal signal keep their payload order.
    std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
        auto signal = [](const Json& r) {
            auto it = r.find("signal_dbm");
            return it != r.end() && it->is_number_integer() ? it->get<std::int64_t>() : std::int64_t{-999};
        };
        return signal(a) > signal(b);
    });
    std::vector<Json> accepted;
    bool truncated = false;
    for (auto& record : records) {
        // When 80 records are already in and more remain, the document is marked truncated.
        if (accepted.size() >= maxNetworks) {
            truncated = true;
            break;
        }
        accepted.push_back(record);
        // Each candidate is measured by serializing the whole document with it added. The first
        // record that cannot be serialized, or that pushes the text past maxBytes, is removed and
        // ends the loop, so a smaller record further down is never tried.
        auto text = serialize(assemble(accepted, interface, requestID, stamp, true));
        if (!text || text->size() > maxBytes) {
            accepted.pop_back();
            truncated = true;
            break;
        }
    }
    return assemble(accepted, interface, requestID, stamp, truncated);
}

}  // namespace ferrowave::RemoteEnvironment
