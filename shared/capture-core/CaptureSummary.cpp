// The summary records, their derived statistics and dictionary forms, and the vendor lookup.
#include <algorithm>
#include <map>

#include "shared/capture-core/CaptureCore.h"
#include "shared/capture-core/CaptureCoreDetail.h"

namespace ferrowave {

namespace {

// Turns a summary's collected values into statistics and JSON dictionaries, and connects
// capture_detail to the vendor lookup. Absent optional numbers become JSON null. networkGroups
// gathers ssidsHeard by SSID and orders the groups strongest first, treating a missing signal as
// -999 so that it falls after any measured one. bundledVendors collects the OUI prefix of each
// heard BSSID so that only those entries of the bundled table are loaded.
Json orNull(const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); }

// Below every accepted reading, so a network with no signal sorts last.
constexpr int kAbsentSignal = -999;

int signalOrFloor(const std::optional<int>& v) { return v.value_or(kAbsentSignal); }

}  // namespace

Json CaptureNetwork::dictionary() const {
    return Json{{"ssid", ssid},
                {"bssid", bssid},
                {"beacons", beacons},
                {"maxSignalDbm", orNull(maxSignalDbm)},
                {"channel", orNull(channel)},
                {"vendor", vendor ? Json(*vendor) : Json(nullptr)}};
}

std::optional<int> CaptureNetworkGroup::maxSignalDbm() const {
    std::optional<int> best;
    // Entries without a reading are skipped; a group in which none has one yields nothing.
    for (const auto& n : bssids)
        if (n.maxSignalDbm && (!best || *n.maxSignalDbm > *best)) best = n.maxSignalDbm;
    return best;
}

Json CaptureNetworkGroup::dictionary() const {
    Json list = Json::array();
    for (const auto& n : bssids) list.push_back(n.dictionary());
    return Json{{"ssid", ssid}, {"bssids", std::move(list)}};
}

// The values are taken by copy because nth_element reorders them. For an even count the upper
// middle value is returned: for {-70, -60, -50, -40} the index is 2 and the result is -50.
std::optional<int> CaptureSummary::median(std::vector<int> values) {
    if (values.empty()) return std::nullopt;
    auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

CaptureSummary::SignalStats CaptureSummary::signalDbm() const {
    if (signals.empty()) return {};
    auto [lo, hi] = std::minmax_element(signals.begin(), signals.end());
    return {*lo, median(signals), *hi};
}

std::optional<int> CaptureSummary::noiseDbmMedian() const { return median(noises); }

std::vector<CaptureNetworkGroup> CaptureSummary::networkGroups() const {
    std::vector<CaptureNetworkGroup> groups;
    std::map<std::string, std::size_t> index;  // SSID -> position in groups
    // Groups appear in first-seen order and each keeps its BSSIDs in ssidsHeard order; the map
    // only records each group's position.
    for (const auto& n : ssidsHeard) {
        auto [it, fresh] = index.try_emplace(n.ssid, groups.size());
        if (fresh) groups.push_back(CaptureNetworkGroup{n.ssid, {}});
        groups[it->second].bssids.push_back(n);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const CaptureNetworkGroup& a, const CaptureNetworkGroup& b) {
        auto sa = a.maxSignalDbm(), sb = b.maxSignalDbm();
        // Equal signals, including two absent ones, order by SSID ascending; otherwise the
        // stronger comes first, so -40 precedes -70, which precedes no reading.
        if (sa == sb) return a.ssid < b.ssid;
        return signalOrFloor(sa) > signalOrFloor(sb);
    });
    return groups;
}

// Groups and statistics are recomputed on every call.
Json CaptureSummary::dictionary() const {
    SignalStats s = signalDbm();
    Json groups = Json::array();
    for (const auto& g : networkGroups()) groups.push_back(g.dictionary());
    Json heard = Json::array();
    for (const auto& n : ssidsHeard) heard.push_back(n.dictionary());
    return Json{
        {"frames", frames},
        {"truncated", truncated},
        {"frameTypes", Json{{"management", management}, {"control", control}, {"data", data}}},
        {"beacons", beacons},
        {"probeRequests", probeRequests},
        {"probeResponses", probeResponses},
        {"signalDbm",
         Json{{"count", signals.size()}, {"min", orNull(s.min)}, {"median", orNull(s.median)}, {"max", orNull(s.max)}}},
        {"noiseDbm", Json{{"count", noises.size()}, {"median", orNull(noiseDbmMedian())}}},
        {"channelFreqMhz", orNull(channelFreqMhz)},
        {"networkGroups", std::move(groups)},
        {"ssidsHeard", std::move(heard)},
        {"hiddenBssids", hiddenBssids},
    };
}

namespace capture_detail {

std::optional<std::string> vendor(std::string_view bssid, const VendorTable& oui) { return vendorForBSSID(bssid, oui); }

VendorTable bundledVendors(const SummaryState& state) {
    std::vector<std::string> prefixes;
    // Malformed or locally administered BSSIDs give no prefix and are left out; with no networks
    // the list is empty and the load returns an empty table without reading the file.
    for (const auto& [key, entry] : state.networks)
        if (auto prefix = vendorPrefix(bssidText(key))) prefixes.push_back(std::move(*prefix));
    return loadBundledVendorTable(prefixes);
}

}  // namespace capture_detail

}  // namespace ferrowave
