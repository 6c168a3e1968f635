// The nl80211 client over scripted kernel answers: which interface is the default one, what
// a refusal, a silent kernel or a changing scan list does, when a scan is triggered, power from
// rfkill's sysfs state; and the live client against this machine's kernel, which has no nl80211.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/scanner/ScanPayload.h"
#include "tests/support/TestSupport.h"
#include "tests/wifi-nl80211/KernelMessages.h"

namespace ferrowave {
namespace {

using namespace test::kernel;
using namespace std::chrono_literals;

std::vector<Attr> interfaceRecord(std::uint32_t ifindex, const std::string& name, std::uint32_t iftype,
                                  std::optional<std::string> ssid = std::nullopt) {
    std::vector<Attr> r{u32(NL80211_ATTR_IFINDEX, ifindex), str(NL80211_ATTR_IFNAME, name), u32(NL80211_ATTR_WIPHY, 0),
                        u32(NL80211_ATTR_IFTYPE, iftype), u64(NL80211_ATTR_WDEV, ifindex)};
    if (ssid) r.push_back(bytes(NL80211_ATTR_SSID, Octets(ssid->begin(), ssid->end())));
    return r;
}

std::vector<Attr> bssRecord(const std::string& bssid, std::uint32_t mhz) {
    const Octets ies{0, 4, 'h', 'o', 'm', 'e', 1, 1, 0x8C};
    return {u32(NL80211_ATTR_IFINDEX, 3),
            nest(NL80211_ATTR_BSS, {bytes(NL80211_BSS_BSSID, mac(bssid)), u32(NL80211_BSS_FREQUENCY, mhz),
                                    bytes(NL80211_BSS_INFORMATION_ELEMENTS, ies), s32(NL80211_BSS_SIGNAL_MBM, -6000)})};
}

class Nl80211Client : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedTransport> kernel = std::make_shared<ScriptedTransport>();
    test::TempDir sys;
    std::shared_ptr<wifi::WiFiClient> client() { return nl80211::makeNl80211WiFi(kernel, {sys.path()}); }
    std::vector<std::uint8_t> commands() const {
        std::vector<std::uint8_t> c;
        for (const auto& r : kernel->requests) c.push_back(r.command);
        return c;
    }
};

TEST_F(Nl80211Client, DefaultInterfaceIsTheStationWithALink) {
    struct Case {
        const char* name;
        std::vector<std::vector<Attr>> interfaces;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"station with a link before an idle one",
         {interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION), interfaceRecord(4, "wlan1", NL80211_IFTYPE_STATION, "office")}, "wlan1"},
        {"first station when none has a link",
         {interfaceRecord(5, "ap0", NL80211_IFTYPE_AP, "hotspot"), interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION),
          interfaceRecord(4, "wlan1", NL80211_IFTYPE_STATION)}, "wlan0"},
        {"an empty name is no link", {interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION), interfaceRecord(4, "wlan1", NL80211_IFTYPE_STATION, "")}, "wlan0"},
        {"monitor interface while a recording holds the radio", {interfaceRecord(6, "wlan0mon", NL80211_IFTYPE_MONITOR)}, "wlan0mon"},
        {"access point only", {interfaceRecord(5, "ap0", NL80211_IFTYPE_AP)}, std::nullopt},
        {"P2P device only", {{u32(NL80211_ATTR_WIPHY, 0), u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_P2P_DEVICE)}}, std::nullopt},
        {"no interfaces", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, c.interfaces);
        auto state = client()->interfaceState();
        EXPECT_EQ(state.has_value(), c.chosen.has_value());
        if (state && c.chosen) {
            EXPECT_EQ(state->name, *c.chosen);
        }
    }
}

TEST_F(Nl80211Client, RefusalsAndSilenceAreNoInterfaceOrAFailedScan) {
    // No nl80211 family at all: nothing is asked.
    kernel->familyId.reset();
    EXPECT_FALSE(client()->interfaceState());
    EXPECT_EQ(client()->scan().error, "no Wi-Fi interface");
    EXPECT_TRUE(kernel->requests.empty());
    kernel->familyId = kFamily;

    kernel->fail(NL80211_CMD_GET_INTERFACE, -EPERM);
    EXPECT_FALSE(client()->interfaceState());
    EXPECT_EQ(client()->scan().error, "no Wi-Fi interface");

    // A kernel that starts a dump and never ends it: bounded by the time-out, then a failed scan.
    kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION)});
    kernel->scripts[NL80211_CMD_GET_SCAN] = [](const ScriptedTransport::Request&, std::uint32_t seq) {
        return std::vector<Octets>{genl(kFamily, NL80211_CMD_NEW_SCAN_RESULTS, NLM_F_MULTI, seq, kPort, bssRecord("02:00:00:00:00:01", 2412))};
    };
    wifi::ScanResult r = client()->scan();
    EXPECT_TRUE(r.networks.empty());
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find("timed out"), std::string::npos) << *r.error;

    kernel->fail(NL80211_CMD_GET_SCAN, -ENETDOWN);
    r = client()->scan();
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find("Network is down"), std::string::npos) << *r.error;

    // Station, survey and wiphy refusals leave the state with what was read.
    kernel->fail(NL80211_CMD_GET_STATION, -EOPNOTSUPP);
    auto state = client()->interfaceState();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->bssid);
    EXPECT_EQ(state->activePHYMode, wifi::PhyMode::None);
    EXPECT_TRUE(state->supportedChannels.empty());
}

TEST_F(Nl80211Client, ScanTriggersOnStationsAndRereadsAChangingList) {
    kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION)});
    int dumps = 0;
    kernel->scripts[NL80211_CMD_GET_SCAN] = [&dumps](const ScriptedTransport::Request&, std::uint32_t seq) {
        // The first read overlaps a change of the list; the second is whole. Below zero, every
        // read overlaps one.
        const bool changing = dumps <= 0;
        ++dumps;
        const std::uint16_t flags = NLM_F_MULTI | (changing ? NLM_F_DUMP_INTR : 0);
        return std::vector<Octets>{concat({genl(kFamily, NL80211_CMD_NEW_SCAN_RESULTS, flags, seq, kPort, bssRecord("02:00:00:00:00:01", 2412)),
                                           genl(kFamily, NL80211_CMD_NEW_SCAN_RESULTS, flags, seq, kPort, bssRecord("02:00:00:00:00:02", 5180)),
                                           done(seq, kPort)})};
    };
    // Without the right to trigger, the kernel's last list is the answer, and says so.
    kernel->scanWait = {-EPERM, false};
    wifi::ScanResult r = client()->scan();
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_FALSE(r.triggered);
    EXPECT_EQ(dumps, 2);
    ASSERT_EQ(r.networks.size(), 2u);
    EXPECT_EQ(r.networks[0].ssid, "home");
    EXPECT_EQ(r.networks[1].channel, (wifi::Channel{36, 2, 1}));
    EXPECT_EQ(kernel->triggers, 1);

    // The trigger asks for an active scan of every channel with the wildcard name.
    const auto trigger = std::find_if(kernel->requests.begin(), kernel->requests.end(),
                                      [](const auto& q) { return q.command == NL80211_CMD_TRIGGER_SCAN; });
    ASSERT_NE(trigger, kernel->requests.end());
    const Octets want = genl(kFamily, NL80211_CMD_TRIGGER_SCAN, NLM_F_REQUEST | NLM_F_ACK, 0, 0,
                             {u32(NL80211_ATTR_IFINDEX, 3), nest(NL80211_ATTR_SCAN_SSIDS, {flag(1)}, true)});
    EXPECT_EQ(trigger->bytes, want);

    // A trigger the kernel takes, and whose end it announces, makes the list fresh; the wait
    // names the interface and its radio.
    kernel->scanWait = {0, true};
    dumps = 1;
    EXPECT_TRUE(client()->scan().triggered);
    EXPECT_EQ(kernel->scanIfindex, 3u);
    EXPECT_EQ(kernel->scanWiphy, 0u);
    // Taken, but no end announced in time: the kernel's older list.
    kernel->scanWait = {0, false};
    EXPECT_FALSE(client()->scan().triggered);

    // A monitor interface is not asked to scan.
    kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {interfaceRecord(6, "mon0", NL80211_IFTYPE_MONITOR)});
    EXPECT_FALSE(client()->scan().triggered);
    EXPECT_EQ(kernel->triggers, 3);

    // A list that keeps changing is read three times, then taken as it is.
    dumps = -100;
    kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION)});
    r = client()->scan();
    EXPECT_EQ(dumps, -97);
    EXPECT_EQ(r.networks.size(), 2u);
}

TEST_F(Nl80211Client, PowerFollowsRfkillOfTheWiphy) {
    kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION)});
    kernel->answer(NL80211_CMD_GET_WIPHY, NL80211_CMD_NEW_WIPHY, {{u32(NL80211_ATTR_WIPHY, 0), str(NL80211_ATTR_WIPHY_NAME, "phy0")}});
    const auto rfkill = sys.path() / "class" / "ieee80211" / "phy0" / "rfkill2";
    std::filesystem::create_directories(rfkill);
    struct Case {
        const char* soft;
        const char* hard;
        bool on;
    };
    for (const Case c : {Case{"0\n", "0\n", true}, Case{"1\n", "0\n", false}, Case{"0\n", "1\n", false}}) {
        test::writeFile(rfkill / "soft", c.soft);
        test::writeFile(rfkill / "hard", c.hard);
        auto state = client()->interfaceState();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->powerOn, c.on) << c.soft << c.hard;
    }
    // A name that would leave the sysfs folder is not followed.
    EXPECT_FALSE(nl80211::radioBlocked(sys.path(), "../ieee80211/phy0"));
    EXPECT_TRUE(nl80211::radioBlocked(sys.path(), "phy0"));
}

// Scan notifications as the scan group delivers them (sequence 0, port 0). The radio scans for
// one device at a time and keeps one list, so the end of its scan ends the wait of every
// interface of that radio.
TEST(Nl80211ScanEvents, TheEndOfAScanOnTheRadioEndsTheWait) {
    using nl80211::ScanEvent;
    const auto event = [](std::uint8_t cmd, const std::vector<Attr>& attrs, std::uint16_t family = kFamily) {
        return genl(family, cmd, 0, 0, 0, attrs);
    };
    const auto radio = [](std::uint32_t wiphy, std::optional<std::uint32_t> ifindex, std::uint64_t wdev) {
        std::vector<Attr> a{u32(NL80211_ATTR_WIPHY, wiphy)};
        if (ifindex) a.push_back(u32(NL80211_ATTR_IFINDEX, *ifindex));
        a.push_back(u64(NL80211_ATTR_WDEV, wdev));
        return a;
    };
    struct Case {
        const char* name;
        Octets datagram;
        std::optional<ScanEvent> want;
    };
    const Case cases[] = {
        {"this interface's new results", event(NL80211_CMD_NEW_SCAN_RESULTS, radio(1, 3, 0x100000001)), ScanEvent::Finished},
        {"this interface's scan aborted", event(NL80211_CMD_SCAN_ABORTED, radio(1, 3, 0x100000001)), ScanEvent::Aborted},
        {"the radio's P2P device, without an interface index", event(NL80211_CMD_NEW_SCAN_RESULTS, radio(1, std::nullopt, 0x100000002)), ScanEvent::Finished},
        {"another interface of the radio", event(NL80211_CMD_NEW_SCAN_RESULTS, radio(1, 4, 0x100000003)), ScanEvent::Finished},
        {"another radio", event(NL80211_CMD_NEW_SCAN_RESULTS, radio(2, 5, 0x200000001)), std::nullopt},
        {"a scan's start", event(NL80211_CMD_TRIGGER_SCAN, radio(1, 3, 0x100000001)), std::nullopt},
        {"another family", event(NL80211_CMD_NEW_SCAN_RESULTS, radio(1, 3, 0x100000001), kFamily + 1), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nl80211::scanEvent(c.datagram, kFamily, 3, 1u), c.want);
    }
    // Without its radio known, only the interface's own events count.
    EXPECT_FALSE(nl80211::scanEvent(cases[2].datagram, kFamily, 3, std::nullopt));
}

// A requester of fresh scans that runs a piece of the test in place of its scan.
struct InlineRequester final : nl80211::FreshScanRequester {
    std::function<nl80211::FreshScanOutcome()> run;
    nl80211::FreshScanOutcome requestScan(const std::string&, std::chrono::milliseconds) override { return run(); }
};

// The interface can be read while the radio scans, whether the kernel or NetworkManager scans.
TEST_F(Nl80211Client, ReadersAreNotHeldUpWhileTheRadioScans) {
    kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION)});
    kernel->answer(NL80211_CMD_GET_SCAN, NL80211_CMD_NEW_SCAN_RESULTS, {bssRecord("02:00:00:00:00:01", 2412)});
    for (bool viaNetworkManager : {false, true}) {
        SCOPED_TRACE(viaNetworkManager ? "NetworkManager scans" : "the kernel's trigger");
        auto requester = std::make_shared<InlineRequester>();
        auto c = nl80211::makeNl80211WiFi(kernel, {sys.path(), 2000ms, 15000ms, requester});
        std::future<std::optional<wifi::InterfaceState>> reader;
        std::future_status status = std::future_status::timeout;
        auto readMeanwhile = [&] {
            reader = std::async(std::launch::async, [c] { return c->interfaceState(); });
            status = reader.wait_for(10s);
        };
        requester->run = [&] {
            if (!viaNetworkManager) return nl80211::FreshScanOutcome::Unavailable;
            readMeanwhile();
            return nl80211::FreshScanOutcome::Done;
        };
        kernel->duringWait = viaNetworkManager ? std::function<void()>() : readMeanwhile;
        EXPECT_TRUE(c->scan().triggered);
        ASSERT_TRUE(reader.valid());
        EXPECT_EQ(status, std::future_status::ready);
        auto state = reader.get();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->name, "wlan0");
    }
}

std::vector<Attr> bssEntry(const std::string& bssid, std::uint32_t mhz, int mbm, std::uint32_t seenMsAgo, const Octets& ies,
                           std::vector<Attr> extra = {}) {
    std::vector<Attr> bss{bytes(NL80211_BSS_BSSID, mac(bssid)), u32(NL80211_BSS_FREQUENCY, mhz), u16(NL80211_BSS_BEACON_INTERVAL, 100),
                          bytes(NL80211_BSS_INFORMATION_ELEMENTS, ies), s32(NL80211_BSS_SIGNAL_MBM, mbm),
                          u32(NL80211_BSS_SEEN_MS_AGO, seenMsAgo)};
    bss.insert(bss.end(), extra.begin(), extra.end());
    return {u64(NL80211_ATTR_WDEV, 3), u32(NL80211_ATTR_IFINDEX, 3), nest(NL80211_ATTR_BSS, bss)};
}

TEST_F(Nl80211Client, DuplicateBssidsKeepTheFreshestEntryAndAKnownName) {
    kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION)});
    const Octets home{0, 4, 'h', 'o', 'm', 'e', 1, 1, 0x8C};
    const Octets hiddenBeacon{0, 0, 1, 1, 0x8C, 5, 4, 0, 1, 0, 0};
    const Octets probeAnswer{0, 3, 'l', 'a', 'b', 1, 1, 0x8C};
    kernel->answer(NL80211_CMD_GET_SCAN, NL80211_CMD_NEW_SCAN_RESULTS,
                   {// An access point that moved from channel 1 to 11: its old entry is 28 s old.
                    bssEntry("02:00:00:00:00:01", 2412, -8000, 28000, home),
                    // A hidden one: heard by probe response 9 s ago, by beacon just now.
                    bssEntry("02:00:00:00:00:02", 5180, -7000, 9000, probeAnswer),
                    bssEntry("02:00:00:00:00:02", 5180, -6500, 200, hiddenBeacon, {bytes(NL80211_BSS_BEACON_IES, hiddenBeacon)}),
                    bssEntry("02:00:00:00:00:01", 2462, -4000, 300, home)});
    const wifi::ScanResult r = client()->scan();
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.networks.size(), 2u);
    EXPECT_EQ(r.networks[0].bssid, "02:00:00:00:00:01");
    EXPECT_EQ(r.networks[0].channel, (wifi::Channel{11, 1, 1}));
    EXPECT_EQ(r.networks[0].rssi, -40);
    EXPECT_EQ(r.networks[1].bssid, "02:00:00:00:00:02");
    EXPECT_EQ(r.networks[1].ssid, "lab");
    EXPECT_EQ(r.networks[1].rssi, -65);
    EXPECT_EQ(r.networks[1].informationElements, hiddenBeacon);
}

// A Wi-Fi 7 multi-link association as a newer kernel reports it: no channel at the top of the
// interface, one per link; the station entry under the access point's multi-link address; one
// scan entry per link marked associated, with its link.
class Nl80211MultiLink : public Nl80211Client {
protected:
    void SetUp() override {
        auto iface = interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION, "seven");
        iface.push_back(nest(NL80211_ATTR_MLO_LINKS,
                             {nest(1, {u8(NL80211_ATTR_MLO_LINK_ID, 0), bytes(NL80211_ATTR_MAC, mac("0e:00:00:00:00:10")),
                                       u32(NL80211_ATTR_WIPHY_FREQ, 6135), u32(NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_320),
                                       u32(NL80211_ATTR_CENTER_FREQ1, 6105)}),
                              nest(2, {u8(NL80211_ATTR_MLO_LINK_ID, 1), bytes(NL80211_ATTR_MAC, mac("0e:00:00:00:00:11")),
                                       u32(NL80211_ATTR_WIPHY_FREQ, 5180), u32(NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_80),
                                       u32(NL80211_ATTR_CENTER_FREQ1, 5210)})}));
        kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {iface});
        kernel->answer(NL80211_CMD_GET_STATION, NL80211_CMD_NEW_STATION,
                       {{u32(NL80211_ATTR_IFINDEX, 3), bytes(NL80211_ATTR_MAC, mac("0a:00:00:00:00:ff")),
                         nest(NL80211_ATTR_STA_INFO, {s8(NL80211_STA_INFO_SIGNAL, -48),
                                                      nest(NL80211_STA_INFO_TX_BITRATE, {u32(NL80211_RATE_INFO_BITRATE32, 28824),
                                                                                         u8(NL80211_RATE_INFO_EHT_MCS, 13),
                                                                                         u8(NL80211_RATE_INFO_EHT_NSS, 2)})})}});
        kernel->answer(NL80211_CMD_GET_SURVEY, NL80211_CMD_NEW_SURVEY_RESULTS,
                       {{u32(NL80211_ATTR_IFINDEX, 3), nest(NL80211_ATTR_SURVEY_INFO, {u32(NL80211_SURVEY_INFO_FREQUENCY, 6135),
                                                                                         s8(NL80211_SURVEY_INFO_NOISE, -95),
                                                                                         flag(NL80211_SURVEY_INFO_IN_USE)})}});
        const Octets seven{0, 5, 's', 'e', 'v', 'e', 'n', 1, 1, 0x8C};
        const auto associated = [](std::uint8_t link) {
            return std::vector<Attr>{u32(NL80211_BSS_STATUS, NL80211_BSS_STATUS_ASSOCIATED), u8(NL80211_BSS_MLO_LINK_ID, link),
                                     bytes(NL80211_BSS_MLD_ADDR, mac("0a:00:00:00:00:ff"))};
        };
        kernel->answer(NL80211_CMD_GET_SCAN, NL80211_CMD_NEW_SCAN_RESULTS,
                       {bssEntry("02:00:00:00:00:09", 2412, -7000, 100, {0, 3, 'o', 'u', 't', 1, 1, 0x8C}),
                        bssEntry("02:00:00:00:07:02", 5180, -5500, 100, seven, associated(1)),
                        bssEntry("02:00:00:00:07:01", 6135, -5000, 100, seven, associated(0))});
    }
};

TEST_F(Nl80211MultiLink, TheLinkIsTheAssociatedEntryOnItsOwnChannel) {
    const auto state = client()->interfaceState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->bssid, "02:00:00:00:07:01");
    EXPECT_EQ(state->channel, (wifi::Channel{37, 3, 5}));
    EXPECT_EQ(state->noise, -95);
    EXPECT_EQ(state->rssi, -48);
    EXPECT_EQ(state->txRateMbps, 2882.4);
    EXPECT_EQ(state->activePHYMode, wifi::PhyMode::BE);

    // The scan payload: the link record on the 320 MHz link, and its network marked current.
    LocationAccess location{makeLiveLocationManager()};
    const VendorTable oui;
    auto c = client();
    const Json p = scanPayload(ScanDependencies{*c, location, oui, nullptr, nullptr});
    ASSERT_TRUE(p.at("link").is_object()) << p.dump();
    EXPECT_EQ(p.at("link").at("bssid"), "02:00:00:00:07:01");
    EXPECT_EQ(p.at("link").at("ssid"), "seven");
    EXPECT_EQ(p.at("link").at("channel"), 37);
    EXPECT_EQ(p.at("link").at("channelWidthMhz"), 320);
    EXPECT_EQ(p.at("link").at("phy"), "Wi-Fi 7");
    for (const auto& n : p.at("networks")) EXPECT_EQ(n.at("current"), n.at("bssid") == "02:00:00:00:07:01") << n.at("bssid");
}

// The kernel leaves the bitrate out of the transmit-rate nest when it comes to 0: no mode.
TEST_F(Nl80211Client, ATransmitRateWithoutABitrateIsNoMode) {
    auto iface = interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION, "home");
    iface.push_back(u32(NL80211_ATTR_WIPHY_FREQ, 5180));
    iface.push_back(u32(NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_20));
    kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {iface});
    kernel->answer(NL80211_CMD_GET_STATION, NL80211_CMD_NEW_STATION,
                   {{u32(NL80211_ATTR_IFINDEX, 3), bytes(NL80211_ATTR_MAC, mac("02:00:00:00:00:01")),
                     nest(NL80211_ATTR_STA_INFO, {s8(NL80211_STA_INFO_SIGNAL, -60), nest(NL80211_STA_INFO_TX_BITRATE, {})})}});
    const auto state = client()->interfaceState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->bssid, "02:00:00:00:00:01");
    EXPECT_EQ(state->channel, (wifi::Channel{36, 2, 1}));
    EXPECT_EQ(state->txRateMbps, 0);
    EXPECT_EQ(state->activePHYMode, wifi::PhyMode::None);
}

// This machine's kernel has no nl80211: the live client reports no interface at once, and a
// scan fails with the same words the simulated radio uses.
TEST(Nl80211RealKernel, NoFamilyMeansNoInterface) {
    auto live = nl80211::makeNl80211WiFi();
    EXPECT_EQ(live->backendName(), "nl80211");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(live->interfaceState());
    const wifi::ScanResult r = live->scan();
    EXPECT_EQ(r.error, "no Wi-Fi interface");
    EXPECT_TRUE(r.networks.empty());
    EXPECT_FALSE(live->interfaceState());  // asked again, still cleanly nothing
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace ferrowave
