/*
 * Speaks nl80211 for the live Wi-Fi layer: it builds the request messages, parses the kernel's
 * answers and reads rfkill state from sysfs. listInterfaces and defaultInterface pick an
 * interface. readInterface gathers that interface's station, associated BSS, survey, wiphy bands
 * and rfkill state into one InterfaceReading, which both this client and the radio control use.
 * The client holds its mutex around each conversation with the transport. A scan releases the lock
 * while the radio scans: the interface is chosen, a fresh scan is asked for, and then the kernel's
 * list and survey are read.
 */
#include "platform/wifi/nl80211/Nl80211WiFi.h"

#include <linux/nl80211.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/wifi/nl80211/Nl80211Mapping.h"
#include "platform/wifi/nl80211/Nl80211Parse.h"

namespace ferrowave::nl80211 {

namespace fs = std::filesystem;

namespace {

// Every dump request has this shape: request and dump flags, the generic-netlink command, and at
// most one u32 attribute, which the per-interface dumps use for the interface index.
std::vector<std::uint8_t> dump(std::uint16_t family, std::uint8_t command, std::optional<std::uint16_t> attr = {},
                               std::uint32_t value = 0) {
    nl::MessageBuilder b(family, nl::kFlagRequest | nl::kFlagDump);
    b.genl(command);
    if (attr) b.u32(*attr, value);
    return b.finish();
}

}  // namespace

// With no attribute, the dump is not limited to one interface, so every interface the kernel has
// comes back.
std::vector<std::uint8_t> interfaceDumpRequest(std::uint16_t family) {
    return dump(family, NL80211_CMD_GET_INTERFACE);
}
std::vector<std::uint8_t> stationDumpRequest(std::uint16_t family, std::uint32_t ifindex) {
    return dump(family, NL80211_CMD_GET_STATION, NL80211_ATTR_IFINDEX, ifindex);
}
std::vector<std::uint8_t> surveyDumpRequest(std::uint16_t family, std::uint32_t ifindex) {
    return dump(family, NL80211_CMD_GET_SURVEY, NL80211_ATTR_IFINDEX, ifindex);
}
std::vector<std::uint8_t> scanDumpRequest(std::uint16_t family, std::uint32_t ifindex) {
    return dump(family, NL80211_CMD_GET_SCAN, NL80211_ATTR_IFINDEX, ifindex);
}
std::vector<std::uint8_t> wiphyDumpRequest(std::uint16_t family, std::uint32_t wiphy) {
    // The split form: a radio with many channels does not fit one message, and the kernel
    // refuses the unsplit dump of such a radio rather than cut it.
    nl::MessageBuilder b(family, nl::kFlagRequest | nl::kFlagDump);
    b.genl(NL80211_CMD_GET_WIPHY).u32(NL80211_ATTR_WIPHY, wiphy).flag(NL80211_ATTR_SPLIT_WIPHY_DUMP);
    return b.finish();
}
std::vector<std::uint8_t> triggerScanRequest(std::uint16_t family, std::uint32_t ifindex) {
    // This is not a dump: the ack flag makes the kernel answer the trigger with a status, which
    // PendingScan::triggerError reports.
    nl::MessageBuilder b(family, nl::kFlagRequest | nl::kFlagAck);
    b.genl(NL80211_CMD_TRIGGER_SCAN).u32(NL80211_ATTR_IFINDEX, ifindex);
    // The SSID list carries one entry with no bytes, the wildcard name that makes this an active
    // scan for all networks.
    b.beginNested(NL80211_ATTR_SCAN_SSIDS).bytes(1, nl::Bytes()).endNested();
    return b.finish();
}

std::optional<ScanEvent> scanEvent(nl::Bytes datagram, std::uint16_t family, std::uint32_t ifindex,
                                   std::optional<std::uint32_t> wiphy) {
    std::optional<ScanEvent> event;
    nl::forEachMessage(datagram, [&](const nl::Message& m) {
        // Only the first message that names an end is kept; messages of other families, and any
        // after the first event, are skipped.
        if (event || m.type != family) return;
        auto genl = nl::parseGenl(m.payload);
        if (!genl) return;
        // The radio runs one scan at a time and keeps one list for all its devices: the end of
        // a scan on the radio is the end of the one this interface waits for.
        const bool ours = genl->attributes.u32(NL80211_ATTR_IFINDEX) == ifindex ||
                          (wiphy && genl->attributes.u32(NL80211_ATTR_WIPHY) == wiphy);
        if (!ours) return;
        if (genl->command == NL80211_CMD_NEW_SCAN_RESULTS) event = ScanEvent::Finished;
        if (genl->command == NL80211_CMD_SCAN_ABORTED) event = ScanEvent::Aborted;
    });
    return event;
}

bool radioBlocked(const fs::path& sysfsRoot, const std::string& phyName) {
    // Names that are empty, contain a slash or are a dot entry are not looked up, so the path
    // stays one entry under class/ieee80211; such names read as not blocked.
    if (phyName.empty() || phyName.find('/') != std::string::npos || phyName == "." || phyName == "..") return false;
    // Because the error code is passed, a missing phy directory gives an empty loop and false
    // rather than an exception.
    std::error_code ec;
    const fs::path phy = sysfsRoot / "class" / "ieee80211" / phyName;
    for (const auto& entry : fs::directory_iterator(phy, ec)) {
        if (entry.path().filename().string().rfind("rfkill", 0) != 0) continue;
        for (const char* state : {"soft", "hard"}) {
            std::ifstream in(entry.path() / state);
            // An unreadable or empty state file leaves '0' and so never blocks; a '1' in either
            // the soft or the hard file does.
            char c = '0';
            if (in.get(c) && c == '1') return true;
        }
    }
    return false;
}

namespace {

std::string describe(int error) {
    // Replies carry negative errno values; the sign is dropped so that strerror gets, for example,
    // ETIMEDOUT for -ETIMEDOUT.
    return std::string("nl80211: ") + std::strerror(error < 0 ? -error : error);
}

// The kernel's scan list, read again (a few times at most) when it changed while it was read.
nl::Reply scanList(Transport& t, std::uint16_t family, std::uint32_t ifindex, std::chrono::milliseconds timeout) {
    nl::Reply reply;
    // A dump the kernel marks as interrupted is asked for again. An error or a complete dump ends
    // the loop, and after three interrupted dumps the last one is returned as it is.
    for (int attempt = 0; attempt < 3; ++attempt) {
        reply = t.request(scanDumpRequest(family, ifindex), true, timeout);
        if (reply.error || !reply.interrupted) break;
    }
    return reply;
}

// The BSS the interface is associated with, as `iw link` finds it: the scan list's entry the
// kernel marks associated. A multi-link association marks one entry per link; the lowest link
// is taken.
std::optional<BssInfo> associatedBss(Transport& t, std::uint16_t family, std::uint32_t ifindex,
                                     std::chrono::milliseconds timeout) {
    auto reply = scanList(t, family, ifindex, timeout);
    if (reply.error) return std::nullopt;
    std::optional<BssInfo> chosen;
    for (const auto& m : reply.messages) {
        auto bss = parseBss(m);
        if (!bss || bss->status != NL80211_BSS_STATUS_ASSOCIATED) continue;
        // A missing link id counts as 0, and ties keep the first entry: with entries for link 2
        // and then link 0, link 0's entry is chosen.
        if (!chosen || bss->mloLinkId.value_or(0) < chosen->mloLinkId.value_or(0)) chosen = std::move(bss);
    }
    return chosen;
}

std::optional<StationInfo> accessPoint(Transport& t, std::uint16_t family, std::uint32_t ifindex,
                                       std::chrono::milliseconds timeout) {
    auto reply = t.request(stationDumpRequest(family, ifindex), true, timeout);
    if (reply.error) return std::nullopt;
    for (const auto& m : reply.messages) {
        auto st = parseStation(m);
        if (st && !st->tdlsPeer) return st;  // a direct-link peer is not the access point
    }
    return std::nullopt;
}

std::vector<SurveyEntry> survey(Transport& t, std::uint16_t family, std::uint32_t ifindex,
                                std::chrono::milliseconds timeout) {
    std::vector<SurveyEntry> out;
    auto reply = t.request(surveyDumpRequest(family, ifindex), true, timeout);
    // A failed survey reads as no entries, not as an error.
    if (reply.error) return out;
    for (const auto& m : reply.messages)
        if (auto s = parseSurvey(m)) out.push_back(*s);
    return out;
}

std::optional<WiphyInfo> wiphy(Transport& t, std::uint16_t family, std::uint32_t index, std::chrono::milliseconds timeout) {
    auto reply = t.request(wiphyDumpRequest(family, index), true, timeout);
    if (reply.error) return std::nullopt;
    WiphyInfo info;
    // The split dump spreads one radio over many messages, and each is merged into the same info;
    // without an index, nothing usable came back.
    for (const auto& m : reply.messages) mergeWiphy(info, m);
    if (!info.index) return std::nullopt;
    return info;
}

class Nl80211WiFi final : public wifi::WiFiClient {
public:
    Nl80211WiFi(std::shared_ptr<Transport> transport, ClientSettings settings)
        : transport_(std::move(transport)), settings_(std::move(settings)) {}

    std::string backendName() const override { return "nl80211"; }

    std::optional<wifi::InterfaceState> interfaceState() override {
        // The lock is held through the listing and the full reading, so no other request of this
        // client interleaves with them.
        std::lock_guard lock(mutex_);
        auto family = transport_->family();
        if (!family) return std::nullopt;
        auto iface = defaultInterface(listInterfaces(*transport_, *family, settings_.requestTimeout));
        if (!iface) return std::nullopt;
        return readInterface(*transport_, *family, *iface, settings_).state;
    }

    wifi::ScanResult scan() override {
        InterfaceInfo iface;
        std::uint16_t family = 0;
        {
            std::lock_guard lock(mutex_);
            auto f = transport_->family();
            // No nl80211 and no usable interface give the same message.
            if (!f) return {{}, std::string("no Wi-Fi interface")};
            auto chosen = defaultInterface(listInterfaces(*transport_, *f, settings_.requestTimeout));
            if (!chosen) return {{}, std::string("no Wi-Fi interface")};
            family = *f;
            iface = std::move(*chosen);
        }
        // A monitor interface (a recording holds the radio) is not asked to scan.
        const bool fresh = iface.iftype == NL80211_IFTYPE_STATION && freshScan(family, iface);
        // The list is read after the wait, whether the scan was fresh or not; the triggered flag
        // tells the caller which.
        std::lock_guard lock(mutex_);
        nl::Reply reply = scanList(*transport_, family, iface.ifindex, settings_.requestTimeout);
        if (reply.error) return {{}, describe(reply.error)};
        const auto noise = survey(*transport_, family, iface.ifindex, settings_.requestTimeout);
        std::vector<BssInfo> list;
        for (const auto& m : reply.messages)
            if (auto bss = parseBss(m)) list.push_back(std::move(*bss));
        wifi::ScanResult result;
        result.networks = scannedNetworks(list, noise);
        result.triggered = fresh;
        return result;
    }

private:
    // Makes the kernel's list fresh, without holding the lock while the radio scans. An ordinary
    // user may not trigger a scan (the kernel wants CAP_NET_ADMIN), so NetworkManager is asked
    // first; then the kernel's trigger. False when neither ran a scan in time: the list is then
    // the kernel's cache of the last scan anyone made.
    bool freshScan(std::uint16_t family, const InterfaceInfo& iface) {
        using Clock = std::chrono::steady_clock;
        // Both steps share one deadline: with a 15000 ms scanWait and NetworkManager taking 9000
        // ms before giving up, the kernel's trigger is left about 6000 ms.
        const auto deadline = Clock::now() + settings_.scanWait;
        // The requester is skipped when none was given or when the interface has no name.
        if (settings_.freshScan && !iface.name.empty() &&
            settings_.freshScan->requestScan(iface.name, settings_.scanWait) == FreshScanOutcome::Done)
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // With no time left, no trigger is sent.
        if (left.count() <= 0) return false;
        std::unique_ptr<PendingScan> pending;
        {
            // The lock covers only sending the trigger; the wait below runs without it.
            std::lock_guard lock(mutex_);
            pending = transport_->startScan(triggerScanRequest(family, iface.ifindex), iface.ifindex, iface.wiphy,
                                            settings_.requestTimeout);
        }
        // A refused trigger, or a wait that sees no new results in the time left, both count as no
        // fresh scan.
        return pending && pending->triggerError() == 0 && pending->wait(left);
    }

    std::shared_ptr<Transport> transport_;
    ClientSettings settings_;
    std::mutex mutex_;
};

}  // namespace

std::vector<InterfaceInfo> listInterfaces(Transport& transport, std::uint16_t family, std::chrono::milliseconds timeout) {
    std::vector<InterfaceInfo> out;
    auto reply = transport.request(interfaceDumpRequest(family), true, timeout);
    // A refused dump reads as no interfaces.
    if (reply.error) return out;
    for (const auto& m : reply.messages)
        if (auto info = parseInterface(m)) out.push_back(std::move(*info));
    return out;
}

std::optional<InterfaceInfo> defaultInterface(const std::vector<InterfaceInfo>& interfaces) {
    // One pass keeps the first of each kind. For a monitor, then a station without an SSID, then a
    // station with SSID "lab", the last is chosen. Without that one, the first station is chosen,
    // and the monitor only when no station is listed.
    std::optional<InterfaceInfo> station, linked, monitor;
    for (const auto& info : interfaces) {
        if (info.iftype == NL80211_IFTYPE_STATION) {
            if (!station) station = info;
            // A station counts as linked only when it has a non-empty SSID.
            if (!linked && info.ssid && !info.ssid->empty()) linked = info;
        } else if (info.iftype == NL80211_IFTYPE_MONITOR && !monitor) {
            monitor = info;
        }
    }
    if (linked) return linked;
    if (station) return station;
    return monitor;
}

InterfaceReading readInterface(Transport& transport, std::uint16_t family, const InterfaceInfo& iface,
                               const ClientSettings& settings) {
    LinkReadings readings;
    readings.interface = iface;
    // Only a station interface is asked for its access point, and the scan list is read only once
    // an access point was found.
    if (iface.iftype == NL80211_IFTYPE_STATION) {
        readings.station = accessPoint(transport, family, iface.ifindex, settings.requestTimeout);
        if (readings.station) readings.associated = associatedBss(transport, family, iface.ifindex, settings.requestTimeout);
    }
    readings.survey = survey(transport, family, iface.ifindex, settings.requestTimeout);
    // The wiphy dump needs the interface's wiphy index; without one there are no bands.
    if (iface.wiphy) readings.wiphy = wiphy(transport, family, *iface.wiphy, settings.requestTimeout);
    InterfaceReading out;
    // The kernel's wiphy name comes first, else a name made from the index, such as phy0 for index
    // 0, else empty. An empty name never counts as blocked, so the power then reads as on.
    out.phyName = readings.wiphy && !readings.wiphy->name.empty()
                      ? readings.wiphy->name
                      : (iface.wiphy ? "phy" + std::to_string(*iface.wiphy) : std::string());
    readings.powerOn = !radioBlocked(settings.sysfsRoot, out.phyName);
    out.state = nl80211::interfaceState(readings);
    // The wiphy is moved out only after interfaceState has used the readings.
    out.wiphy = std::move(readings.wiphy);
    return out;
}

std::shared_ptr<wifi::WiFiClient> makeNl80211WiFi(std::shared_ptr<Transport> transport, ClientSettings settings) {
    return std::make_shared<Nl80211WiFi>(std::move(transport), std::move(settings));
}

std::shared_ptr<wifi::WiFiClient> makeNl80211WiFi() {
    ClientSettings settings;
    // The program's own client asks NetworkManager before triggering; a client made with default
    // settings only triggers.
    settings.freshScan = makeNetworkManagerScan();
    return makeNl80211WiFi(makeLibnlTransport(), std::move(settings));
}

}  // namespace ferrowave::nl80211
