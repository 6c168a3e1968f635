#include "app/scanner/ScanPayload.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ieee80211/Beacon.h"
#include "app/scanner/ProcessValues.h"
#include "app/menu/StatusMenu.h"
#include "common/Time.h"
#include "common/Utf8.h"
#include "platform/executor/MainExecutor.h"

namespace ferrowave {

namespace scan {

namespace {

using wifi::PhyMode;
using wifi::Security;

struct PhyRow {
    PhyMode mode;
    const char* label;
};
// Newest generation first, except that g is tried before a, and a before b.
constexpr std::array<PhyRow, 7> kAdvertisedPHY{{
    {PhyMode::BE, "Wi-Fi 7"},
    {PhyMode::AX, "Wi-Fi 6"},  // "Wi-Fi 6E" on band "6"
    {PhyMode::AC, "Wi-Fi 5"},
    {PhyMode::N, "Wi-Fi 4"},
    {PhyMode::G, "802.11g"},
    {PhyMode::A, "802.11a"},
    {PhyMode::B, "802.11b"},
}};

struct SecurityRow {
    Security security;
    const char* label;
};
// Every WPA row before the OWE rows, WEP after them, "Open" last; transition before WPA3 alone.
constexpr std::array<SecurityRow, 14> kAdvertisedSecurity{{
    {Security::WPA3Enterprise, "WPA3 Enterprise"},
    {Security::WPA3Transition, "WPA2/WPA3 Personal"},
    {Security::WPA3Personal, "WPA3 Personal"},
    {Security::WPA2Enterprise, "WPA2 Enterprise"},
    {Security::WPAEnterpriseMixed, "WPA/WPA2 Enterprise"},
    {Security::WPAEnterprise, "WPA Enterprise"},
    {Security::WPA2Personal, "WPA2 Personal"},
    {Security::WPAPersonalMixed, "WPA/WPA2 Personal"},
    {Security::WPAPersonal, "WPA Personal"},
    {Security::OWETransition, "OWE Transition"},
    {Security::OWE, "OWE"},
    {Security::DynamicWEP, "Dynamic WEP"},
    {Security::WEP, "WEP"},
    {Security::None, "Open"},
}};

}  // namespace

std::optional<std::string> bandLabel(const std::optional<wifi::Channel>& channel) {
    if (!channel) return std::nullopt;
    switch (channel->band) {
        case 1: return "2.4";
        case 2: return "5";
        case 3: return "6";
        default: return std::nullopt;
    }
}

std::optional<std::string> advertisedPHY(const wifi::ScannedNetwork& network, const std::optional<std::string>& band) {
    for (const auto& row : kAdvertisedPHY) {
        if (!network.supportsPHYMode(row.mode)) continue;
        if (row.mode == PhyMode::AX && band == "6") return "Wi-Fi 6E";
        return row.label;
    }
    return std::nullopt;
}

std::optional<std::string> advertisedSecurity(const wifi::ScannedNetwork& network) {
    for (const auto& row : kAdvertisedSecurity)
        if (network.supportsSecurity(row.security)) return row.label;
    return std::nullopt;
}

std::optional<int> width(const std::optional<wifi::Channel>& channel) {
    if (!channel) return std::nullopt;
    switch (channel->width) {
        case 1: return 20;
        case 2: return 40;
        case 3: return 80;
        case 4: return 160;
        case 5: return 320;
        default: return std::nullopt;
    }
}

std::string activePHYLabel(wifi::PhyMode mode) {
    switch (mode) {
        case PhyMode::A: return "802.11a";
        case PhyMode::B: return "802.11b";
        case PhyMode::G: return "802.11g";
        case PhyMode::N: return "Wi-Fi 4";
        case PhyMode::AC: return "Wi-Fi 5";
        case PhyMode::AX: return "Wi-Fi 6";
        case PhyMode::BE: return "Wi-Fi 7";
        default: return "Unknown";
    }
}

Json failurePayload(const std::string& note) {
    return Json{{"supported", false}, {"networks", Json::array()}, {"note", note}};
}

}  // namespace scan

namespace {

template <typename T>
Json orNull(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A name the platform hands over as bytes counts only when it is text: the JSON answer can
// carry nothing else, and the other platform's name property is empty for such bytes too.
std::optional<std::string> text(const std::optional<std::string>& s) {
    if (!s || s->empty() || !isValidUtf8(*s)) return std::nullopt;
    return s;
}

// One network's answer values, worked out once whether the answer becomes a value or text.
struct Entry {
    std::string bssid;
    std::optional<std::string> ssid;
    bool hidden = false;
    int rssi = 0;
    std::optional<int> channel;
    std::optional<std::string> band;
    bool current = false;
    std::optional<std::string> phy;
    std::optional<std::string> phyDetails;
    std::optional<std::string> security;
    std::optional<std::string> securityDetails;
    BeaconDetails beacon;  // its phy, security and countryCode are the entry's own, above and below
    std::optional<int> channelWidth;
    std::optional<std::string> vendor;
    std::optional<std::string> countryCode;
    std::optional<int> noise;
    std::optional<int> snr;
    std::optional<double> beaconIntervalMs;
};

Entry makeEntry(const wifi::ScannedNetwork& network, std::string bssid, bool current, const VendorTable& oui) {
    Entry e;
    e.channel = network.channel ? std::optional<int>(network.channel->number) : std::nullopt;
    e.band = scan::bandLabel(network.channel);

    std::optional<std::span<const std::uint8_t>> elements;
    if (network.informationElements) elements = std::span<const std::uint8_t>(*network.informationElements);
    e.beacon = parseBeacon(elements, e.channel, e.band ? std::optional<std::string_view>(*e.band) : std::nullopt);

    const bool phyFromBeacon = e.beacon.phy.has_value();
    e.phy = phyFromBeacon ? std::optional<std::string>(*e.beacon.phy) : scan::advertisedPHY(network, e.band);
    const bool securityFromBeacon = e.beacon.security.has_value();
    e.security = securityFromBeacon ? std::optional<std::string>(*e.beacon.security) : scan::advertisedSecurity(network);
    auto details = [](const std::optional<std::string>& label, bool fromBeacon) -> std::optional<std::string> {
        if (!label) return std::nullopt;
        return fromBeacon ? "Beacon advertises " + *label + " for this radio." : "Radio advertises " + *label + ".";
    };
    e.phyDetails = details(e.phy, phyFromBeacon);
    e.securityDetails = details(e.security, securityFromBeacon);

    e.noise = measuredNoise(network.noise);
    if (e.noise) e.snr = network.rssi - *e.noise;
    e.ssid = text(network.ssid);
    // A name that is not text was still broadcast: the network is nameless in the answer, not hidden.
    e.hidden = !network.ssid || network.ssid->empty();
    e.rssi = network.rssi;
    e.channelWidth = e.beacon.channelWidthMhz ? e.beacon.channelWidthMhz : scan::width(network.channel);
    e.countryCode = e.beacon.countryCode ? std::move(e.beacon.countryCode) : text(network.countryCode);
    e.vendor = vendorForBSSID(bssid, oui);
    if (network.beaconInterval > 0) e.beaconIntervalMs = network.beaconInterval * 1.024;
    e.current = current;
    e.bssid = std::move(bssid);
    return e;
}

struct Link {
    std::string bssid;
    std::optional<std::string> ssid;  // the linked network's entry's
    std::optional<int> channel;
    std::optional<int> rssi;
    std::optional<int> noise;
    std::optional<double> txRateMbps;
    std::string phy;
    std::optional<int> channelWidth;
};

// A network the answer lists: the radio's record, its BSSID in lower case, whether it is the link's.
struct Found {
    const wifi::ScannedNetwork* network;
    std::string bssid;
    bool current = false;
};

// What the radio answered, before the entries are made and the payload becomes a value or text.
struct Outcome {
    std::optional<std::string> failureNote;
    std::chrono::system_clock::time_point startedAt;
    std::chrono::steady_clock::time_point startedTick;
    std::string backend;
    std::shared_ptr<const wifi::ScanResult> result;
    std::optional<wifi::InterfaceState> iface;  // as read after the scan
    std::optional<std::string> currentBssid;     // lower case

    // The clock's reading at assembly: "scannedAt" first, then "durationMs".
    std::pair<std::string, long long> times() const {
        std::string at = isoUtcSeconds(startedAt);
        const auto elapsed = std::chrono::steady_clock::now() - startedTick;
        return {std::move(at), std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()};
    }
};

// The networks the answer lists, in the radio's order.
struct Listing {
    std::vector<Found> found;
    const Found* linked = nullptr;  // the first whose BSSID is the link's
};

// Capability keys named after network-entry keys, in their fixed order, then the four keys that
// repeat one of them under another name.
constexpr std::array<const char*, 19> kCapabilityKeys{
    "rssi",     "channel",      "bssid",      "security",         "phy",         "minBasicRateMbps", "clients",
    "channelUtilPct", "channelWidthMhz", "vendor", "countryCode", "noiseDbm",    "snrDb",            "maxRateMbps",
    "streams",  "pmf",          "beaconIntervalMs", "dtimPeriod", "centerChannel"};
constexpr std::array<std::pair<const char*, const char*>, 4> kCapabilityAliases{{
    {"rssiExact", "rssi"},
    {"rates", "minBasicRateMbps"},
    {"channelUtil", "channelUtilPct"},
    {"channelWidth", "channelWidthMhz"},
}};

// Whether an entry fills the capability key of the same index in kCapabilityKeys.
bool fills(const Entry& e, std::size_t key) {
    const BeaconDetails& b = e.beacon;
    switch (key) {
        case 0: return true;  // rssi
        case 1: return e.channel.has_value();
        case 2: return true;  // bssid
        case 3: return e.security.has_value();
        case 4: return e.phy.has_value();
        case 5: return b.minBasicRateMbps.has_value();
        case 6: return b.clients.has_value();
        case 7: return b.channelUtilPct.has_value();
        case 8: return e.channelWidth.has_value();
        case 9: return e.vendor.has_value();
        case 10: return e.countryCode.has_value();
        case 11: return e.noise.has_value();
        case 12: return e.snr.has_value();
        case 13: return b.maxRateMbps.has_value();
        case 14: return b.streams.has_value();
        case 15: return b.pmf.has_value();
        case 16: return e.beaconIntervalMs.has_value();
        case 17: return b.dtimPeriod.has_value();
        default: return b.centerChannel.has_value();
    }
}

// The capability keys an entry fills, a bit for each index in kCapabilityKeys.
std::uint32_t fillMask(const Entry& e) {
    std::uint32_t mask = 0;
    for (std::size_t k = 0; k < kCapabilityKeys.size(); ++k)
        if (fills(e, k)) mask |= 1u << k;
    return mask;
}

// Every capability key with whether this scan filled it (`filled`: the entries' masks joined),
// in the answer's key order (ascending).
std::vector<std::pair<std::string_view, bool>> capabilityFlags(std::uint32_t filled) {
    // Each key of the record with the index of the entry key it reports, in the record's order:
    // the same for every scan, so sorted once.
    static const auto order = [] {
        std::vector<std::pair<std::string_view, std::size_t>> keys;
        for (std::size_t k = 0; k < kCapabilityKeys.size(); ++k) keys.emplace_back(kCapabilityKeys[k], k);
        for (const auto& [alias, key] : kCapabilityAliases) {
            for (std::size_t k = 0; k < kCapabilityKeys.size(); ++k)
                if (std::string_view(kCapabilityKeys[k]) == key) keys.emplace_back(alias, k);
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }();
    std::vector<std::pair<std::string_view, bool>> flags;
    flags.reserve(order.size());
    for (const auto& [name, k] : order) flags.emplace_back(name, (filled >> k) & 1u);
    return flags;
}

Outcome runScan(const ScanDependencies& deps) {
    Outcome out;
    out.startedAt = std::chrono::system_clock::now();
    out.startedTick = std::chrono::steady_clock::now();

    if (deps.location.status() == LocationAuthorization::NotDetermined && deps.postToMain) {
        LocationAccess* location = &deps.location;
        deps.postToMain([location] { location->request(); });
    }

    if (!deps.wifi.interfaceState()) {
        out.failureNote = scan::kNoInterfaceNote;
        return out;
    }
    out.result = deps.wifi.sharedScan();
    if (!out.result || out.result->error) {
        out.failureNote = scan::kScanFailedNote;
        return out;
    }

    // Read after the scan, as the link record's values are.
    out.iface = deps.wifi.interfaceState();
    if (out.iface && out.iface->bssid && !out.iface->bssid->empty()) out.currentBssid = lower(*out.iface->bssid);
    out.backend = deps.wifi.backendName();
    return out;
}

Listing listNetworks(const Outcome& out) {
    Listing l;
    const auto& networks = out.result->networks;
    l.found.reserve(networks.size());
    // Views of the BSSIDs kept in `found`, which never grows past its reserve and so never moves them.
    std::unordered_set<std::string_view> seen;
    seen.reserve(networks.size());
    for (const auto& network : networks) {
        if (!network.bssid || network.bssid->empty() || network.rssi >= 0) continue;
        std::string bssid = lower(*network.bssid);
        if (seen.count(bssid)) continue;
        const bool current = out.currentBssid.has_value() && *out.currentBssid == bssid;
        const Found& f = l.found.emplace_back(Found{&network, std::move(bssid), current});
        seen.insert(f.bssid);
        if (current && !l.linked) l.linked = &f;
    }
    return l;
}

// The link record, when the interface's BSSID is that of a listed network (whose name is `ssid`).
std::optional<Link> linkOf(const Outcome& out, bool listed, const std::optional<std::string>& ssid) {
    if (!listed || !out.currentBssid || !out.iface) return std::nullopt;
    const wifi::InterfaceState& iface = *out.iface;
    return Link{
        *out.currentBssid,
        ssid,
        iface.channel ? std::optional<int>(iface.channel->number) : std::nullopt,
        iface.rssi < 0 ? std::optional<int>(iface.rssi) : std::nullopt,
        measuredNoise(iface.noise),
        iface.txRateMbps > 0 ? std::optional<double>(iface.txRateMbps) : std::nullopt,
        scan::activePHYLabel(iface.activePHYMode),
        scan::width(iface.channel),
    };
}

Json entryValue(const Entry& e) {
    const BeaconDetails& b = e.beacon;
    Json entry = Json::object();
    entry["ssid"] = orNull(e.ssid);
    entry["hidden"] = e.hidden;
    entry["bssid"] = e.bssid;
    entry["rssi"] = e.rssi;
    entry["rssiDerived"] = false;
    entry["channel"] = orNull(e.channel);
    entry["band"] = orNull(e.band);
    entry["current"] = e.current;
    entry["phy"] = orNull(e.phy);
    entry["phyDetails"] = orNull(e.phyDetails);
    entry["security"] = orNull(e.security);
    entry["securityDetails"] = orNull(e.securityDetails);
    entry["minBasicRateMbps"] = orNull(b.minBasicRateMbps);
    entry["basicRatesMbps"] = b.basicRatesMbps.values();
    entry["roamingR"] = orNull(b.roamingR);
    entry["roamingK"] = orNull(b.roamingK);
    entry["roamingV"] = orNull(b.roamingV);
    entry["channelUtilPct"] = orNull(b.channelUtilPct);
    entry["clients"] = orNull(b.clients);
    entry["channelWidthMhz"] = orNull(e.channelWidth);
    entry["centerChannel"] = orNull(b.centerChannel);
    entry["vendor"] = orNull(e.vendor);
    entry["countryCode"] = orNull(e.countryCode);
    entry["noiseDbm"] = orNull(e.noise);
    entry["snrDb"] = orNull(e.snr);
    entry["maxRateMbps"] = orNull(b.maxRateMbps);
    entry["streams"] = orNull(b.streams);
    entry["fastRoaming"] = Json{{"r", orNull(b.roamingR)}, {"k", orNull(b.roamingK)}, {"v", orNull(b.roamingV)}};
    entry["pmf"] = orNull(b.pmf);
    entry["beaconIntervalMs"] = orNull(e.beaconIntervalMs);
    entry["dtimPeriod"] = orNull(b.dtimPeriod);
    return entry;
}

Json payloadValue(const Outcome& out, const VendorTable& oui) {
    if (out.failureNote) return scan::failurePayload(*out.failureNote);
    const Listing listing = listNetworks(out);
    Json networks = Json::array();
    std::uint32_t filled = 0;
    for (const auto& f : listing.found) {
        const Entry e = makeEntry(*f.network, f.bssid, f.current, oui);
        networks.push_back(entryValue(e));
        filled |= fillMask(e);
    }
    Json caps = Json::object();
    for (const auto& [key, on] : capabilityFlags(filled)) caps[std::string(key)] = on;

    Json link = nullptr;
    if (auto made = linkOf(out, listing.linked, listing.linked ? text(listing.linked->network->ssid) : std::nullopt)) {
        const Link& l = *made;
        link = Json{
            {"bssid", l.bssid},
            {"ssid", orNull(l.ssid)},
            {"channel", orNull(l.channel)},
            {"rssi", orNull(l.rssi)},
            {"noiseDbm", orNull(l.noise)},
            {"txRateMbps", orNull(l.txRateMbps)},
            {"phy", l.phy},
            {"channelWidthMhz", orNull(l.channelWidth)},
        };
    }

    auto [at, durationMs] = out.times();
    Json payload = Json::object();
    payload["scannedAt"] = std::move(at);
    payload["durationMs"] = durationMs;
    payload["platform"] = "linux";
    payload["backend"] = out.backend;
    payload["supported"] = true;
    payload["bssidsAvailable"] = !listing.found.empty();
    payload["canTrigger"] = true;
    payload["triggered"] = out.result->triggered;
    payload["capabilities"] = std::move(caps);
    payload["networks"] = std::move(networks);
    payload["link"] = std::move(link);
    return payload;
}

// Compact JSON text written as the value's dump() writes it: keys in ascending order, strings
// escaped the same way (UTF-8 passes through, control characters as \u00xx) and numbers in its
// shortest round-trip form. Text that is not UTF-8 fails the whole text, as dump() throws on it.
class Writer {
public:
    // The text grows in a plain buffer: an answer is thousands of short pieces, and a string's
    // own appends check and branch more per piece than the pieces cost to copy.
    explicit Writer(std::size_t reserve) { out_.resize(std::max<std::size_t>(reserve, 64)); }

    Writer& key(std::string_view k) {
        room(k.size() + 4);
        separate();
        put('"');
        put(k);  // the answer's own keys: plain ASCII
        put('"');
        put(':');
        fresh_ = true;
        return *this;
    }
    void open(char bracket) {
        room(2);
        separate();
        put(bracket);
        fresh_ = true;
    }
    void close(char bracket) {
        room(1);
        put(bracket);
        fresh_ = false;
    }
    void null() { literal("null"); }
    void boolean(bool v) { literal(v ? "true" : "false"); }
    void integer(long long v) {
        room(24);
        separate();
        at_ = std::to_chars(out_.data() + at_, out_.data() + out_.size(), v).ptr - out_.data();
        fresh_ = false;
    }
    void number(double v) {
        if (!std::isfinite(v)) return null();
        room(64);
        separate();
        char* first = out_.data() + at_;
        at_ = nlohmann::detail::to_chars(first, first + 63, v) - out_.data();
        fresh_ = false;
    }
    void string(std::string_view s) {
        // Worst case: every byte a six-character escape.
        room(s.size() * 6 + 3);
        separate();
        fresh_ = false;
        if (!isValidUtf8(s)) failed_ = true;
        put('"');
        std::size_t plain = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            put(s.substr(plain, i - plain));
            plain = i + 1;
            switch (c) {
                case '"': put("\\\""); break;
                case '\\': put("\\\\"); break;
                case '\b': put("\\b"); break;
                case '\f': put("\\f"); break;
                case '\n': put("\\n"); break;
                case '\r': put("\\r"); break;
                case '\t': put("\\t"); break;
                default: {
                    static constexpr char kHex[] = "0123456789abcdef";
                    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                    put(std::string_view(esc, sizeof esc));
                }
            }
        }
        put(s.substr(plain));
        put('"');
    }

    template <typename T>
    void value(const std::optional<T>& v) {
        if (!v) return null();
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
            string(*v);
        else if constexpr (std::is_same_v<T, bool>)
            boolean(*v);
        else if constexpr (std::is_floating_point_v<T>)
            number(*v);
        else
            integer(*v);
    }

    // Text written by another writer, as one value.
    void raw(std::string_view text, bool failed) {
        room(text.size());
        separate();
        put(text);
        fresh_ = false;
        failed_ = failed_ || failed;
    }
    bool failed() const { return failed_; }

    std::string take() && {
        if (failed_) return "{}";
        out_.resize(at_);
        return std::move(out_);
    }

private:
    // Room for `n` more bytes and a separating comma.
    void room(std::size_t n) {
        if (out_.size() - at_ < n + 1) out_.resize(std::max(out_.size() * 2, at_ + n + 1));
    }
    void put(char c) { out_[at_++] = c; }
    void put(std::string_view s) {
        std::memcpy(out_.data() + at_, s.data(), s.size());
        at_ += s.size();
    }
    void separate() {
        if (!fresh_) put(',');
    }
    void literal(std::string_view v) {
        room(v.size());
        separate();
        put(v);
        fresh_ = false;
    }

    std::string out_;
    std::size_t at_ = 0;
    bool fresh_ = true;
    bool failed_ = false;
};

void writeEntry(Writer& w, const Entry& e) {
    const BeaconDetails& b = e.beacon;
    w.open('{');
    w.key("band").value(e.band);
    w.key("basicRatesMbps").open('[');
    for (double rate : b.basicRatesMbps) w.number(rate);
    w.close(']');
    w.key("beaconIntervalMs").value(e.beaconIntervalMs);
    w.key("bssid").string(e.bssid);
    w.key("centerChannel").value(b.centerChannel);
    w.key("channel").value(e.channel);
    w.key("channelUtilPct").value(b.channelUtilPct);
    w.key("channelWidthMhz").value(e.channelWidth);
    w.key("clients").value(b.clients);
    w.key("countryCode").value(e.countryCode);
    w.key("current").boolean(e.current);
    w.key("dtimPeriod").value(b.dtimPeriod);
    w.key("fastRoaming").open('{');
    w.key("k").value(b.roamingK);
    w.key("r").value(b.roamingR);
    w.key("v").value(b.roamingV);
    w.close('}');
    w.key("hidden").boolean(e.hidden);
    w.key("maxRateMbps").value(b.maxRateMbps);
    w.key("minBasicRateMbps").value(b.minBasicRateMbps);
    w.key("noiseDbm").value(e.noise);
    w.key("phy").value(e.phy);
    w.key("phyDetails").value(e.phyDetails);
    w.key("pmf").value(b.pmf);
    w.key("roamingK").value(b.roamingK);
    w.key("roamingR").value(b.roamingR);
    w.key("roamingV").value(b.roamingV);
    w.key("rssi").integer(e.rssi);
    w.key("rssiDerived").boolean(false);
    w.key("security").value(e.security);
    w.key("securityDetails").value(e.securityDetails);
    w.key("snrDb").value(e.snr);
    w.key("ssid").value(e.ssid);
    w.key("streams").value(b.streams);
    w.key("vendor").value(e.vendor);
    w.close('}');
}

}  // namespace

struct ScanTextMemo::Kept {
    std::shared_ptr<const wifi::ScanResult> scan;  // held, so that no other result takes its address
    std::optional<std::string> currentBssid;
    std::string networks;  // the "networks" array's text
    std::size_t count = 0;
    std::uint32_t filled = 0;
    bool failed = false;  // a text that is not UTF-8: the whole answer fails, as it did when made
    bool linked = false;
    std::optional<std::string> linkedSsid;
};

std::shared_ptr<const ScanTextMemo::Kept> ScanTextMemo::find(const wifi::ScanResult* scan,
                                                            const std::optional<std::string>& currentBssid) const {
    std::lock_guard lock(mutex_);
    if (!last_ || last_->scan.get() != scan || last_->currentBssid != currentBssid) return nullptr;
    return last_;
}

void ScanTextMemo::keep(std::shared_ptr<const Kept> kept) {
    std::lock_guard lock(mutex_);
    last_ = std::move(kept);
}

namespace {

// The listed networks as the "networks" array's text, with what a scan's envelope needs of them.
std::shared_ptr<const ScanTextMemo::Kept> listText(const Outcome& out, const VendorTable& oui) {
    const Listing listing = listNetworks(out);
    auto kept = std::make_shared<ScanTextMemo::Kept>();
    kept->scan = out.result;
    kept->currentBssid = out.currentBssid;
    kept->count = listing.found.size();
    kept->linked = listing.linked != nullptr;
    if (listing.linked) kept->linkedSsid = text(listing.linked->network->ssid);
    // About 700 bytes a network with the demo's beacons; a close guess saves regrowing a large answer.
    Writer w(64 + listing.found.size() * 768);
    w.open('[');
    for (const auto& f : listing.found) {
        const Entry e = makeEntry(*f.network, f.bssid, f.current, oui);
        writeEntry(w, e);
        kept->filled |= fillMask(e);
    }
    w.close(']');
    kept->failed = w.failed();
    kept->networks = std::move(w).take();
    return kept;
}

// The answer's text; `count`: how many networks it lists.
std::string payloadText(const Outcome& out, const ScanDependencies& deps, std::size_t& count) {
    if (out.failureNote) return serializeOrEmptyObject(scan::failurePayload(*out.failureNote));
    // The radio handing out the very result of an earlier scan says its networks have not changed:
    // their text is that scan's.
    std::shared_ptr<const ScanTextMemo::Kept> list = deps.memo ? deps.memo->find(out.result.get(), out.currentBssid) : nullptr;
    if (!list) {
        list = listText(out, deps.oui);
        if (deps.memo && list->networks.size() <= ScanTextMemo::kMaxBytes) deps.memo->keep(list);
    }
    count = list->count;
    if (list->failed) return "{}";

    Writer w(1024 + list->networks.size());
    w.open('{');
    w.key("backend").string(out.backend);
    w.key("bssidsAvailable").boolean(list->count > 0);
    w.key("canTrigger").boolean(true);
    w.key("capabilities").open('{');
    for (const auto& [key, on] : capabilityFlags(list->filled)) w.key(key).boolean(on);
    w.close('}');
    auto [at, durationMs] = out.times();
    w.key("durationMs").integer(durationMs);
    w.key("link");
    if (auto made = linkOf(out, list->linked, list->linkedSsid)) {
        const Link& l = *made;
        w.open('{');
        w.key("bssid").string(l.bssid);
        w.key("channel").value(l.channel);
        w.key("channelWidthMhz").value(l.channelWidth);
        w.key("noiseDbm").value(l.noise);
        w.key("phy").string(l.phy);
        w.key("rssi").value(l.rssi);
        w.key("ssid").value(l.ssid);
        w.key("txRateMbps").value(l.txRateMbps);
        w.close('}');
    } else {
        w.null();
    }
    w.key("networks").raw(list->networks, false);
    w.key("platform").string("linux");
    w.key("scannedAt").string(at);
    w.key("supported").boolean(true);
    w.key("triggered").boolean(out.result->triggered);
    w.close('}');
    return std::move(w).take();
}

}  // namespace

Json scanPayload(const ScanDependencies& deps) {
    const Outcome out = runScan(deps);
    Json payload = payloadValue(out, deps.oui);
    if (!out.failureNote && deps.recordSuccess) deps.recordSuccess(payload);
    return payload;
}

std::string scanAnswer(const ScanDependencies& deps) {
    const Outcome out = runScan(deps);
    std::size_t count = 0;
    std::string answer = payloadText(out, deps, count);
    if (!out.failureNote) {
        if (deps.recordNetworkCount)
            deps.recordNetworkCount(count);
        else if (deps.recordSuccess)
            deps.recordSuccess(payloadValue(out, deps.oui));
    }
    return answer;
}

namespace {

// The process's vendor table never changes, so its texts can be kept for the next scan.
ScanTextMemo& processMemo() {
    static ScanTextMemo memo;
    return memo;
}

ScanDependencies processDependencies(wifi::WiFiClient& wifi) {
    return ScanDependencies{
        wifi,
        LocationAccess::shared(),
        processOUI(),
        [](std::function<void()> work) {
            try {
                mainExecutor().post(std::move(work));
            } catch (const std::exception&) {
                // No main queue (a program without one): the request waits for the next scan.
            }
        },
        &StatusMenu::recordScanSuccess,
        &StatusMenu::recordScanCount,
        &processMemo(),
    };
}

}  // namespace

Json scanPayload() {
    auto wifi = wifi::currentWiFi();
    return scanPayload(processDependencies(*wifi));
}

std::string scanAnswer() {
    auto wifi = wifi::currentWiFi();
    return scanAnswer(processDependencies(*wifi));
}

}  // namespace ferrowave
