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

class Nl80211WiFi final : public wifi::WiFiClient {
public:
    Nl80211WiFi(std::shared_ptr<Transport> transport, ClientSettings settings)
        : transport_(std::move(transport)), settings_(std::move(settings)) {}

    std::string backendName() const override { return "nl80211"; }

    std::optional<wifi::InterfaceState> interfaceState() override {
        std::lock_guard lock(mutex_);
        auto family = transport_->family();
        if (!family) return std::nullopt;
        auto iface = defaultInterface(*family);
        if (!iface) return std::nullopt;

        LinkReadings readings;
        readings.interface = *iface;
        if (iface->iftype == NL80211_IFTYPE_STATION) readings.station = accessPoint(*family, iface->ifindex);
        readings.survey = survey(*family, iface->ifindex);
        if (iface->wiphy) readings.wiphy = wiphy(*family, *iface->wiphy);
        const std::string phyName = readings.wiphy && !readings.wiphy->name.empty()
                                        ? readings.wiphy->name
                                        : (iface->wiphy ? "phy" + std::to_string(*iface->wiphy) : std::string());
        readings.powerOn = !radioBlocked(settings_.sysfsRoot, phyName);
        return nl80211::interfaceState(readings);
    }

    wifi::ScanResult scan() override {
        std::lock_guard lock(mutex_);
        auto family = transport_->family();
        if (!family) return {{}, std::string("no Wi-Fi interface")};
        auto iface = defaultInterface(*family);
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
        const auto noise = survey(*family, iface->ifindex);
        wifi::ScanResult result;
        for (const auto& m : reply.messages)
            if (auto bss = parseBss(m)) result.networks.push_back(scannedNetwork(*bss, noise));
        return result;
    }

private:
    // The first station interface with a link, else the first station interface, else the
    // first monitor interface (the same radio while a recording holds it).
    std::optional<InterfaceInfo> defaultInterface(std::uint16_t family) {
        auto reply = transport_->request(interfaceDumpRequest(family), true, settings_.requestTimeout);
        if (reply.error) return std::nullopt;
        std::optional<InterfaceInfo> station, linked, monitor;
        for (const auto& m : reply.messages) {
            auto info = parseInterface(m);
            if (!info) continue;
            if (info->iftype == NL80211_IFTYPE_STATION) {
                if (!station) station = info;
                if (!linked && info->ssid && !info->ssid->empty()) linked = info;
            } else if (info->iftype == NL80211_IFTYPE_MONITOR && !monitor) {
                monitor = info;
            }
        }
        if (linked) return linked;
        if (station) return station;
        return monitor;
    }

    std::optional<StationInfo> accessPoint(std::uint16_t family, std::uint32_t ifindex) {
        auto reply = transport_->request(stationDumpRequest(family, ifindex), true, settings_.requestTimeout);
        if (reply.error) return std::nullopt;
        for (const auto& m : reply.messages) {
            auto st = parseStation(m);
            if (st && !st->tdlsPeer) return st;  // a direct-link peer is not the access point
        }
        return std::nullopt;
    }

    std::vector<SurveyEntry> survey(std::uint16_t family, std::uint32_t ifindex) {
        std::vector<SurveyEntry> out;
        auto reply = transport_->request(surveyDumpRequest(family, ifindex), true, settings_.requestTimeout);
        if (reply.error) return out;
        for (const auto& m : reply.messages)
            if (auto s = parseSurvey(m)) out.push_back(*s);
        return out;
    }

    std::optional<WiphyInfo> wiphy(std::uint16_t family, std::uint32_t index) {
        auto reply = transport_->request(wiphyDumpRequest(family, index), true, settings_.requestTimeout);
        if (reply.error) return std::nullopt;
        WiphyInfo info;
        for (const auto& m : reply.messages) mergeWiphy(info, m);
        if (!info.index) return std::nullopt;
        return info;
    }

    std::shared_ptr<Transport> transport_;
    ClientSettings settings_;
    std::mutex mutex_;
};

}  // namespace

std::shared_ptr<wifi::WiFiClient> makeNl80211WiFi(std::shared_ptr<Transport> transport, ClientSettings settings) {
    return std::make_shared<Nl80211WiFi>(std::move(transport), std::move(settings));
}

std::shared_ptr<wifi::WiFiClient> makeNl80211WiFi() { return makeNl80211WiFi(makeLibnlTransport()); }

}  // namespace ferrowave::nl80211
