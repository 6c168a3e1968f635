/*
 * Turns one Wi-Fi scan into the JSON scan payload. scanPayload checks for an interface, scans, and
 * keeps one entry per lower-cased BSSID. networkEntry prefers what parseBeacon reads from the
 * information elements and falls back to what the radio reports, through the table lookups in the
 * scan namespace. A capabilities map says which fields any entry filled, and a link record
 * describes the joined BSSID when it was among the results. Failures return the short failure
 * payload and skip recordSuccess.
 */
#include "app/bridge/ScanPayload.h"

#include <array>
#include <chrono>
#include <exception>
#include <unordered_set>
#include <utility>

#include "app/bridge/Beacon.h"
#include "app/bridge/ProcessValues.h"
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

// Channel band codes 1, 2 and 3 become "2.4", "5" and "6"; any other code, or no channel, gives
// nothing.
std::optional<std::string> bandLabel(const std::optional<wifi::Channel>& channel) {
    if (!channel) return std::nullopt;
    switch (channel->band) {
        case 1: return "2.4";
        case 2: return "5";
        case 3: return "6";
        default: return std::nullopt;
    }
}

// The first table row the network supports gives the label. A network with N, AC and AX support on
// band "5" reads "Wi-Fi 6", and on band "6" it reads "Wi-Fi 6E". A missing band never equals "6".
std::optional<std::string> advertisedPHY(const wifi::ScannedNetwork& network, const std::optional<std::string>& band) {
    for (const auto& row : kAdvertisedPHY) {
        if (!network.supportsPHYMode(row.mode)) continue;
        if (row.mode == PhyMode::AX && band == "6") return "Wi-Fi 6E";
        return row.label;
    }
    return std::nullopt;
}

// The earliest supported row wins, so a network that reports only WPA2Personal and OWE reads "WPA2
// Personal".
std::optional<std::string> advertisedSecurity(const wifi::ScannedNetwork& network) {
    for (const auto& row : kAdvertisedSecurity)
        if (network.supportsSecurity(row.security)) return row.label;
    return std::nullopt;
}

// Width codes 1 to 4 map to 20, 40, 80 and 160 MHz; any other code gives null in the payload.
std::optional<int> width(const std::optional<wifi::Channel>& channel) {
    if (!channel) return std::nullopt;
    switch (channel->width) {
        case 1: return 20;
        case 2: return 40;
        case 3: return 80;
        case 4: return 160;
        default: return std::nullopt;
    }
}

// The label for the joined link. It has no 6E case, and unknown modes read "Unknown" rather than
// null.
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

// Keeps the key in the entry with a JSON null when there is no value, so every entry has the same
// keys.
template <typename T>
Json orNull(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Lowers ASCII letters only, so BSSIDs compare regardless of case: "AA:BB:CC:0D:0E:0F" becomes
// "aa:bb:cc:0d:0e:0f".
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A name the platform hands over as bytes counts only when it is text: the JSON answer can
// carry nothing else, and the other platform's name property is empty for such bytes too.
std::optional<std::string> text(const std::optional<std::string>& s) {
    // An empty name also gives nothing, so an empty broadcast name and a non-text name both end as
    // a null ssid.
    if (!s || s->empty() || !isValidUtf8(*s)) return std::nullopt;
    return s;
}

// Capability keys named after network-entry keys, in their fixed order, then the four keys that
// repeat one of them under another name.
constexpr std::array<const char*, 19> kCapabilityKeys{
    "rssi",     "channel",      "bssid",      "security",         "phy",         "minBasicRateMbps", "clients",
    "channelUtilPct", "channelWidthMhz", "vendor", "countryCode", "noiseDbm",    "snrDb",            "maxRateMbps",
    "streams",  "pmf",          "beaconIntervalMs", "dtimPeriod", "centerChannel"};
// Each alias copies the value its key already has, so an alias's key must be in kCapabilityKeys.
constexpr std::array<std::pair<const char*, const char*>, 4> kCapabilityAliases{{
    {"rssiExact", "rssi"},
    {"rates", "minBasicRateMbps"},
    {"channelUtil", "channelUtilPct"},
    {"channelWidth", "channelWidthMhz"},
}};

// A key is true when at least one entry holds a non-null value for it. An empty network list makes
// every key, aliases included, false. Aliases are filled after the loop because they read the
// results the loop set.
Json capabilities(const Json& networks) {
    Json caps = Json::object();
    for (const char* key : kCapabilityKeys) {
        bool any = false;
        for (const auto& entry : networks) {
            auto it = entry.find(key);
            if (it != entry.end() && !it->is_null()) {
                any = true;
                break;
            }
        }
        caps[key] = any;
    }
    for (const auto& [alias, key] : kCapabilityAliases) caps[alias] = caps[key];
    return caps;
}

Json networkEntry(const wifi::ScannedNetwork& network, const std::string& bssid,
                  const std::optional<std::string>& currentBssid, const VendorTable& oui) {
    const std::optional<int> primary = network.channel ? std::optional<int>(network.channel->number) : std::nullopt;
    const std::optional<std::string> band = scan::bandLabel(network.channel);

    // The span views the network's own element bytes, and the band string_view points into `band`;
    // both outlive the parseBeacon call.
    std::optional<std::span<const std::uint8_t>> elements;
    if (network.informationElements) elements = std::span<const std::uint8_t>(*network.informationElements);
    const BeaconDetails beacon = parseBeacon(elements, primary, band ? std::optional<std::string_view>(*band) : std::nullopt);

    // The source of each label is kept so that the details text can say whether the beacon or the
    // radio advertised it.
    const bool phyFromBeacon = beacon.phy.has_value();
    const std::optional<std::string> phy = phyFromBeacon ? beacon.phy : scan::advertisedPHY(network, band);
    const bool securityFromBeacon = beacon.security.has_value();
    const std::optional<std::string> security = securityFromBeacon ? beacon.security : scan::advertisedSecurity(network);
    // For example, "Wi-Fi 6" read from the beacon becomes "Beacon advertises Wi-Fi 6 for this
    // radio.", and a radio-reported "Open" becomes "Radio advertises Open.".
    auto details = [](const std::optional<std::string>& label, bool fromBeacon) -> Json {
        if (!label) return nullptr;
        return fromBeacon ? "Beacon advertises " + *label + " for this radio." : "Radio advertises " + *label + ".";
    };

    const std::optional<int> noise = measuredNoise(network.noise);
    const std::optional<std::string> ssid = text(network.ssid);
    // Width and country from the beacon take precedence; the channel's width code and the radio's
    // country text are the fallbacks.
    const std::optional<int> channelWidth = beacon.channelWidthMhz ? beacon.channelWidthMhz : scan::width(network.channel);
    const std::optional<std::string> country = beacon.countryCode ? beacon.countryCode : text(network.countryCode);

    Json entry = Json::object();
    entry["ssid"] = orNull(ssid);
    // A name that is not text was still broadcast: the network is nameless in the answer, not hidden.
    entry["hidden"] = !network.ssid || network.ssid->empty();
    entry["bssid"] = bssid;
    entry["rssi"] = network.rssi;
    entry["rssiDerived"] = false;
    entry["channel"] = orNull(primary);
    entry["band"] = orNull(band);
    // Both BSSIDs are already lower-cased, so a case difference in the interface's report still
    // matches.
    entry["current"] = currentBssid.has_value() && *currentBssid == bssid;
    entry["phy"] = orNull(phy);
    entry["phyDetails"] = details(phy, phyFromBeacon);
    entry["security"] = orNull(security);
    entry["securityDetails"] = details(security, securityFromBeacon);
    entry["minBasicRateMbps"] = orNull(beacon.minBasicRateMbps);
    entry["basicRatesMbps"] = beacon.basicRatesMbps;
    entry["roamingR"] = orNull(beacon.roamingR);
    entry["roamingK"] = orNull(beacon.roamingK);
    entry["roamingV"] = orNull(beacon.roamingV);
    entry["channelUtilPct"] = orNull(beacon.channelUtilPct);
    entry["clients"] = orNull(beacon.clients);
    entry["channelWidthMhz"] = orNull(channelWidth);
    entry["centerChannel"] = orNull(beacon.centerChannel);
    entry["vendor"] = orNull(vendorForBSSID(bssid, oui));
    entry["countryCode"] = orNull(country);
    entry["noiseDbm"] = orNull(noise);
    // The SNR is only given when a noise figure exists. An RSSI of -60 with noise at -95 gives 35
    // dB.
    entry["snrDb"] = noise ? Json(network.rssi - *noise) : Json(nullptr);
    entry["maxRateMbps"] = orNull(beacon.maxRateMbps);
    entry["streams"] = orNull(beacon.streams);
    entry["fastRoaming"] = Json{{"r", orNull(beacon.roamingR)}, {"k", orNull(beacon.roamingK)}, {"v", orNull(beacon.roamingV)}};
    entry["pmf"] = orNull(beacon.pmf);
    // The beacon interval is counted in 802.11 time units of 1.024 ms, so 100 becomes 102.4 ms.
    // Zero or negative values give null.
    entry["beaconIntervalMs"] = network.beaconInterval > 0 ? Json(network.beaconInterval * 1.024) : Json(nullptr);
    entry["dtimPeriod"] = orNull(beacon.dtimPeriod);
    return entry;
}

// The ssid is taken from the scanned entry, so it obeys the same text rule. RSSI is kept only when
// negative and transmit rate only when positive; other readings become null.
Json linkRecord(const wifi::InterfaceState& iface, const std::string& bssid, const Json& entry) {
    return Json{
        {"bssid", bssid},
        {"ssid", entry.at("ssid")},
        {"channel", iface.channel ? Json(iface.channel->number) : Json(nullptr)},
        {"rssi", iface.rssi < 0 ? Json(iface.rssi) : Json(nullptr)},
        {"noiseDbm", orNull(measuredNoise(iface.noise))},
        {"txRateMbps", iface.txRateMbps > 0 ? Json(iface.txRateMbps) : Json(nullptr)},
        {"phy", scan::activePHYLabel(iface.activePHYMode)},
        {"channelWidthMhz", orNull(scan::width(iface.channel))},
    };
}

}  // namespace

Json scanPayload(const ScanDependencies& deps) {
    const auto startedAt = std::chrono::system_clock::now();
    const auto startedTick = std::chrono::steady_clock::now();

    // The location request only runs when the authorization is undetermined and a poster was
    // supplied. The scan does not wait for the answer.
    if (deps.location.status() == LocationAuthorization::NotDetermined && deps.postToMain) {
        LocationAccess* location = &deps.location;
        deps.postToMain([location] { location->request(); });
    }

    // A missing interface is reported before any scan is tried, with its own note.
    if (!deps.wifi.interfaceState()) return scan::failurePayload(scan::kNoInterfaceNote);
    wifi::ScanResult result = deps.wifi.scan();
    if (result.error) return scan::failurePayload(scan::kScanFailedNote);

    // Read after the scan, as the link record's values are.
    const std::optional<wifi::InterfaceState> iface = deps.wifi.interfaceState();
    std::optional<std::string> currentBssid;
    if (iface && iface->bssid && !iface->bssid->empty()) currentBssid = lower(*iface->bssid);

    Json networks = Json::array();
    std::unordered_set<std::string> seen;
    for (const auto& network : result.networks) {
        // Entries without a BSSID are skipped. Duplicates keep their first usable sighting. An
        // entry with rssi 0 or above is dropped before it is marked seen, so a later sighting of
        // that BSSID with a negative rssi is still taken.
        if (!network.bssid || network.bssid->empty()) continue;
        std::string bssid = lower(*network.bssid);
        if (seen.count(bssid) != 0 || network.rssi >= 0) continue;
        seen.insert(bssid);
        networks.push_back(networkEntry(network, bssid, currentBssid, deps.oui));
    }

    Json link = nullptr;
    // The link record is null unless the joined BSSID appears among the kept entries.
    if (currentBssid && iface) {
        for (const auto& entry : networks) {
            if (entry.at("bssid") == *currentBssid) {
                link = linkRecord(*iface, *currentBssid, entry);
                break;
            }
        }
    }

    Json payload = Json::object();
    // scannedAt is the wall-clock start time, while durationMs uses the steady clock, so a clock
    // change during the scan cannot distort the duration.
    payload["scannedAt"] = isoUtcSeconds(startedAt);
    const auto elapsed = std::chrono::steady_clock::now() - startedTick;
    payload["durationMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    payload["platform"] = "linux";
    payload["backend"] = deps.wifi.backendName();
    payload["supported"] = true;
    payload["bssidsAvailable"] = !networks.empty();
    payload["canTrigger"] = true;
    payload["triggered"] = true;
    // Capabilities are computed before `networks` is moved into the payload, because the move
    // leaves it empty.
    payload["capabilities"] = capabilities(networks);
    payload["networks"] = std::move(networks);
    payload["link"] = std::move(link);

    // recordSuccess sees only complete payloads; both failure paths return before this point.
    if (deps.recordSuccess) deps.recordSuccess(payload);
    return payload;
}

Json scanPayload() {
    auto wifi = wifi::currentWiFi();
    ScanDependencies deps{
        *wifi,
        LocationAccess::shared(),
        processOUI(),
        [](std::function<void()> work) {
            // A post that throws drops the location request silently, so the scan itself is not
            // affected.
            try {
                mainExecutor().post(std::move(work));
            } catch (const std::exception&) {
                // No main queue (a program without one): the request waits for the next scan.
            }
        },
        &StatusMenu::recordScanSuccess,
    };
    return scanPayload(deps);
}

}  // namespace ferrowave
