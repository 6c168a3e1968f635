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

std::vector<std::uint8_t> dump(std::uint16_t family, std::uint8_t command, std::optional<std::uint16_t> attr = {},
                               std::uint32_t value = 0) {
    nl::MessageBuilder b(family, nl::kFlagRequest | nl::kFlagDump);
    b.genl(command);
    if (attr) b.u32(*attr, value);
    return b.finish();
}

}  // namespace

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
    nl::MessageBuilder b(family, nl::kFlagRequest | nl::kFlagAck);
    b.genl(NL80211_CMD_TRIGGER_SCAN).u32(NL80211_ATTR_IFINDEX, ifindex);
    b.beginNested(NL80211_ATTR_SCAN_SSIDS).bytes(1, nl::Bytes()).endNested();
    return b.finish();
}

std::optional<ScanEvent> scanEvent(nl::Bytes datagram, std::uint16_t family, std::uint32_t ifindex) {
    std::optional<ScanEvent> event;
    nl::forEachMessage(datagram, [&](const nl::Message& m) {
        if (event || m.type != family) return;
        auto genl = nl::parseGenl(m.payload);
        if (!genl || genl->attributes.u32(NL80211_ATTR_IFINDEX) != ifindex) return;
        if (genl->command == NL80211_CMD_NEW_SCAN_RESULTS) event = ScanEvent::Finished;
        if (genl->command == NL80211_CMD_SCAN_ABORTED) event = ScanEvent::Aborted;
    });
    return event;
}

bool radioBlocked(const fs::path& sysfsRoot, const std::string& phyName) {
    if (phyName.empty() || phyName.find('/') != std::string::npos || phyName == "." || phyName == "..") return false;
    std::error_code ec;
    const fs::path phy = sysfsRoot / "class" / "ieee80211" / phyName;
    for (const auto& entry : fs::directory_iterator(phy, ec)) {
        if (entry.path().filename().string().rfind("rfkill", 0) != 0) continue;
        for (const char* state : {"soft", "hard"}) {
            std::ifstream in(entry.path() / state);
            char c = '0';
            if (in.get(c) && c == '1') return true;
        }
    }
    return false;
}

namespace {

std::string describe(int error) {
    return std::string("nl80211: ") + std::strerror(error < 0 ? -error : error);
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
    if (reply.error) return out;
    for (const auto& m : reply.messages)
        if (auto s = parseSurvey(m)) out.push_back(*s);
    return out;
}

std::optional<WiphyInfo> wiphy(Transport& t, std::uint16_t family, std::uint32_t index, std::chrono::milliseconds timeout) {
    auto reply = t.request(wiphyDumpRequest(family, index), true, timeout);
    if (reply.error) return std::nullopt;
    WiphyInfo info;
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
        std::lock_guard lock(mutex_);
        auto family = transport_->family();
        if (!family) return std::nullopt;
        auto iface = defaultInterface(listInterfaces(*transport_, *family, settings_.requestTimeout));
        if (!iface) return std::nullopt;
        return readInterface(*transport_, *family, *iface, settings_).state;
    }

    wifi::ScanResult scan() override {
        std::lock_guard lock(mutex_);
        auto family = transport_->family();
        if (!family) return {{}, std::string("no Wi-Fi interface")};
        auto iface = defaultInterface(listInterfaces(*transport_, *family, settings_.requestTimeout));
        if (!iface) return {{}, std::string("no Wi-Fi interface")};
        // A fresh scan needs CAP_NET_ADMIN; without it, or when the radio refuses, the kernel's
        // list from the last scan anyone made is the answer.
        if (iface->iftype == NL80211_IFTYPE_STATION)
            (void)transport_->triggerScan(triggerScanRequest(*family, iface->ifindex), iface->ifindex,
                                          settings_.requestTimeout, settings_.scanWait);
        nl::Reply reply;
        // A list that changed while it was read is read again, a few times at most.
        for (int attempt = 0; attempt < 3; ++attempt) {
            reply = transport_->request(scanDumpRequest(*family, iface->ifindex), true, settings_.requestTimeout);
            if (reply.error || !reply.interrupted) break;
        }
        if (reply.error) return {{}, describe(reply.error)};
        const auto noise = survey(*transport_, *family, iface->ifindex, settings_.requestTimeout);
        wifi::ScanResult result;
        for (const auto& m : reply.messages)
            if (auto bss = parseBss(m)) result.networks.push_back(scannedNetwork(*bss, noise));
        return result;
    }

private:
    std::shared_ptr<Transport> transport_;
    ClientSettings settings_;
    std::mutex mutex_;
};

}  // namespace

std::vector<InterfaceInfo> listInterfaces(Transport& transport, std::uint16_t family, std::chrono::milliseconds timeout) {
    std::vector<InterfaceInfo> out;
    auto reply = transport.request(interfaceDumpRequest(family), true, timeout);
    if (reply.error) return out;
    for (const auto& m : reply.messages)
        if (auto info = parseInterface(m)) out.push_back(std::move(*info));
    return out;
}

std::optional<InterfaceInfo> defaultInterface(const std::vector<InterfaceInfo>& interfaces) {
    std::optional<InterfaceInfo> station, linked, monitor;
    for (const auto& info : interfaces) {
        if (info.iftype == NL80211_IFTYPE_STATION) {
            if (!station) station = info;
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
    if (iface.iftype == NL80211_IFTYPE_STATION)
        readings.station = accessPoint(transport, family, iface.ifindex, settings.requestTimeout);
    readings.survey = survey(transport, family, iface.ifindex, settings.requestTimeout);
    if (iface.wiphy) readings.wiphy = wiphy(transport, family, *iface.wiphy, settings.requestTimeout);
    InterfaceReading out;
    out.phyName = readings.wiphy && !readings.wiphy->name.empty()
                      ? readings.wiphy->name
                      : (iface.wiphy ? "phy" + std::to_string(*iface.wiphy) : std::string());
    readings.powerOn = !radioBlocked(settings.sysfsRoot, out.phyName);
    out.state = nl80211::interfaceState(readings);
    return out;
}

std::shared_ptr<wifi::WiFiClient> makeNl80211WiFi(std::shared_ptr<Transport> transport, ClientSettings settings) {
    return std::make_shared<Nl80211WiFi>(std::move(transport), std::move(settings));
}

std::shared_ptr<wifi::WiFiClient> makeNl80211WiFi() { return makeNl80211WiFi(makeLibnlTransport()); }

}  // namespace ferrowave::nl80211
