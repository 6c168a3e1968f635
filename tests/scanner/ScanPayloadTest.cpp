// The scan payload built over a fake radio and location manager, and over the simulated radio
// of the shipped demo environment.
#include <regex>

#include <gtest/gtest.h>

#include "app/scanner/ProcessValues.h"
#include "app/scanner/ScanPayload.h"
#include "app/menu/StatusMenu.h"
#include "tests/ieee80211/ElementBuilder.h"
#include "tests/scanner/ScanFakes.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

using test::FakeLocationManager;
using test::FakeWiFi;
using wifi::PhyMode;
using wifi::Security;

// These are the 23 capability keys; a successful scan must report exactly this many.
const char* const kCapabilityKeys[] = {
    "rssi",          "channel",   "bssid",       "security", "phy",         "minBasicRateMbps", "clients",
    "channelUtilPct", "channelWidthMhz", "vendor", "countryCode", "noiseDbm", "snrDb",          "maxRateMbps",
    "streams",       "pmf",       "beaconIntervalMs", "dtimPeriod", "centerChannel", "rssiExact", "rates",
    "channelUtil",   "channelWidth"};

// The base entry sits on channel 36 with band 2, which the cases below read as "5".
wifi::ScannedNetwork network(std::string bssid, std::optional<std::string> ssid, int rssi = -60) {
    wifi::ScannedNetwork n;
    n.bssid = std::move(bssid);
    n.ssid = std::move(ssid);
    n.rssi = rssi;
    n.channel = wifi::Channel{36, 2, 3};
    return n;
}

// A beacon of a Wi-Fi 6 access point on channel 36 at 80 MHz with WPA2/WPA3 and 802.11k/v.
std::vector<std::uint8_t> wifi6Beacon() {
    test::Elements e;
    e.add(0, {'C', 'a', 'f', 'e'})
        .add(1, {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C})
        .add(5, {0, 2, 0, 0})
        .add(7, {'d', 'e', 0x20, 36, 8, 23})
        .add(11, {3, 0, 64, 0, 0})
        .add(45, test::htCaps(0x6C, {0xFF, 0xFF}))
        .add(48, {1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 4, 2, 0, 0, 0x0F, 0xAC, 2, 0, 0x0F, 0xAC, 8, 0x80, 0})
        .add(61, test::htOp(36, 0x05))
        .add(70, {0x72, 0, 0, 0, 0})
        .add(127, {0x04, 0, 0x08, 0})
        .add(191, test::vhtCaps(0x20, 0xFFFA))
        .add(192, test::vhtOp(1, 42, 0))
        .ext(35, test::heCaps(0xFFFA));
    return e.bytes();
}

// A fixture whose location access is granted and whose vendor table knows A0B1C2. Closures posted
// to the main queue are kept but not run, and recorded payloads are collected.
class ScanPayloadTest : public ::testing::Test {
protected:
    FakeWiFi radio;
    std::shared_ptr<FakeLocationManager> manager = std::make_shared<FakeLocationManager>(LocationAuthorization::AuthorizedAlways);
    LocationAccess location{manager};
    VendorTable oui{{"A0B1C2", "Acme Radio, Ltd"}};
    std::vector<std::function<void()>> mainQueue;
    std::vector<Json> recorded;

    // No count callback is given, so each successful scan is passed to the record callback.
    Json scan() {
        ScanDependencies deps{radio, location, oui, [this](std::function<void()> f) { mainQueue.push_back(std::move(f)); },
                              [this](const Json& p) { recorded.push_back(p); }};
        return scanPayload(deps);
    }
    static const Json& entry(const Json& payload, const std::string& bssid) {
        for (const auto& n : payload.at("networks"))
            if (n.at("bssid") == bssid) return n;
        static const Json none;
        return none;
    }
};

// A failure payload must hold only supported, an empty networks list and a note, even though the
// radio returned a network. Failures record nothing.
TEST_F(ScanPayloadTest, FailurePayloadsHaveExactlyThreeKeysAndRecordNothing) {
    struct Case {
        const char* name;
        bool interface;
        std::optional<std::string> error;
        const char* note;
    };
    const Case cases[] = {
        {"no Wi-Fi interface", false, std::nullopt, "No Wi-Fi interface is available."},
        {"scan error", true, std::string("busy"), "Wi-Fi scan failed. Check that Wi-Fi is switched on and NetworkManager is running, then try again."},
    };
    for (const auto& c : cases) {
        // Only the first case removes the interface; it is put back at the end of each round so
        // the scan-error case has one.
        if (!c.interface) radio.iface.reset();
        radio.result.error = c.error;
        radio.result.networks = {network("a0:b1:c2:00:00:01", "x")};
        EXPECT_EQ(scan(), (Json{{"supported", false}, {"networks", Json::array()}, {"note", c.note}})) << c.name;
        radio.iface = test::poweredInterface();
    }
    EXPECT_TRUE(recorded.empty());
}

// Worked numbers: SNR 40 is -55 minus -95. A beacon interval of 100 time units of 1.024 ms each
// gives 102.4 ms.
TEST_F(ScanPayloadTest, SuccessfulScanHasTheWholeShape) {
    auto n = network("A0:B1:C2:00:00:01", "Cafe", -55);
    n.informationElements = wifi6Beacon();
    n.noise = -95;
    n.beaconInterval = 100;
    radio.result.networks = {n};
    // The link's BSSID is lower case while the network's is upper case, and they must still match;
    // entries are reported in lower case.
    radio.iface->bssid = "a0:b1:c2:00:00:01";
    radio.iface->rssi = -55;
    radio.iface->noise = -95;
    radio.iface->txRateMbps = 1200.5;
    radio.iface->activePHYMode = PhyMode::AX;
    radio.iface->channel = wifi::Channel{36, 2, 3};

    const Json p = scan();
    // The eleven keys are scannedAt, durationMs, platform, backend, supported, bssidsAvailable,
    // canTrigger, triggered, capabilities, networks and link.
    ASSERT_EQ(p.size(), 11u) << p.dump();
    // A UTC time to the second, ending in Z.
    EXPECT_TRUE(std::regex_match(p.at("scannedAt").get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_TRUE(p.at("durationMs").is_number_integer());
    EXPECT_GE(p.at("durationMs").get<long>(), 0);
    EXPECT_EQ(p.at("platform"), "linux");
    EXPECT_EQ(p.at("backend"), "fake");
    EXPECT_EQ(p.at("supported"), true);
    EXPECT_EQ(p.at("bssidsAvailable"), true);
    EXPECT_EQ(p.at("canTrigger"), true);
    EXPECT_EQ(p.at("triggered"), true);
    ASSERT_EQ(p.at("capabilities").size(), 23u);
    for (const char* k : kCapabilityKeys) EXPECT_EQ(p.at("capabilities").at(k), true) << k;

    const Json expected = Json::parse(R"({
      "ssid": "Cafe", "hidden": false, "bssid": "a0:b1:c2:00:00:01", "rssi": -55, "rssiDerived": false,
      "channel": 36, "band": "5", "current": true,
      "phy": "Wi-Fi 6", "phyDetails": "Beacon advertises Wi-Fi 6 for this radio.",
      "security": "WPA2/WPA3 Personal", "securityDetails": "Beacon advertises WPA2/WPA3 Personal for this radio.",
      "minBasicRateMbps": 6.0, "basicRatesMbps": [6.0, 12.0, 24.0],
      "roamingR": false, "roamingK": true, "roamingV": true,
      "channelUtilPct": 25, "clients": 3, "channelWidthMhz": 80, "centerChannel": 42,
      "vendor": "Acme Radio, Ltd", "countryCode": "DE", "noiseDbm": -95, "snrDb": 40,
      "maxRateMbps": 1201.0, "streams": 2, "fastRoaming": {"r": false, "k": true, "v": true},
      "pmf": "capable", "beaconIntervalMs": 102.4, "dtimPeriod": 2})");
    ASSERT_EQ(p.at("networks").size(), 1u);
    EXPECT_EQ(p.at("networks")[0], expected);
    EXPECT_EQ(p.at("networks")[0].size(), 31u);

    EXPECT_EQ(p.at("link"), Json::parse(R"({"bssid": "a0:b1:c2:00:00:01", "ssid": "Cafe", "channel": 36, "rssi": -55,
      "noiseDbm": -95, "txRateMbps": 1200.5, "phy": "Wi-Fi 6", "channelWidthMhz": 80})"));
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0], p);
    // Location is already authorised, so nothing is posted to the main queue.
    EXPECT_TRUE(mainQueue.empty());
}

// With no beacon elements, phy and security come from the radio's lists. The case names give the
// order: AX outranks N and AC, band 3 turns Wi-Fi 6 into 6E, g comes before a before b, and WPA
// rows come before OWE; with nothing known all four values are null.
TEST_F(ScanPayloadTest, NetworksWithoutElementsFallBackToTheRadiosReport) {
    struct Case {
        const char* name;
        int band;
        std::vector<PhyMode> modes;
        std::vector<Security> securities;
        Json phy, phyDetails, security, securityDetails;
    };
    const Case cases[] = {
        {"802.11ax on 5 GHz", 2, {PhyMode::N, PhyMode::AX, PhyMode::AC}, {Security::WPA2Personal, Security::WPA3Transition},
         "Wi-Fi 6", "Radio advertises Wi-Fi 6.", "WPA2/WPA3 Personal", "Radio advertises WPA2/WPA3 Personal."},
        {"802.11ax on 6 GHz", 3, {PhyMode::AX}, {Security::WPA3Personal}, "Wi-Fi 6E", "Radio advertises Wi-Fi 6E.",
         "WPA3 Personal", "Radio advertises WPA3 Personal."},
        {"g before a before b", 1, {PhyMode::B, PhyMode::A, PhyMode::G}, {Security::None, Security::WEP}, "802.11g",
         "Radio advertises 802.11g.", "WEP", "Radio advertises WEP."},
        {"WPA rows before OWE", 2, {PhyMode::A}, {Security::OWE, Security::WPAPersonal}, "802.11a", "Radio advertises 802.11a.",
         "WPA Personal", "Radio advertises WPA Personal."},
        {"nothing known", 7, {PhyMode::None}, {Security::Personal, Security::Enterprise}, nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto n = network("a0:b1:c2:00:00:02", "Lab");
        n.channel = wifi::Channel{37, c.band, 2};
        n.phyModes = c.modes;
        n.securities = c.securities;
        n.countryCode = "JP";
        radio.result.networks = {n};
        const Json e = scan().at("networks").at(0);
        EXPECT_EQ(e.at("phy"), c.phy) << c.name;
        EXPECT_EQ(e.at("phyDetails"), c.phyDetails) << c.name;
        EXPECT_EQ(e.at("security"), c.security) << c.name;
        EXPECT_EQ(e.at("securityDetails"), c.securityDetails) << c.name;
        EXPECT_EQ(e.at("basicRatesMbps"), Json::array()) << c.name;
        // The channel's width code 2 gives 40 MHz.
        EXPECT_EQ(e.at("channelWidthMhz"), 40) << c.name;  // from the radio's channel
        EXPECT_EQ(e.at("countryCode"), "JP") << c.name;
        for (const char* k : {"minBasicRateMbps", "roamingR", "roamingK", "roamingV", "channelUtilPct", "clients",
                              "centerChannel", "maxRateMbps", "streams", "pmf", "dtimPeriod"})
            EXPECT_TRUE(e.at(k).is_null()) << c.name << " " << k;
    }
}

// Each case changes one field of the base network and checks one key. For example, noise -90
// against RSSI -60 gives an SNR of 30.
TEST_F(ScanPayloadTest, PerNetworkValues) {
    struct Case {
        const char* name;
        std::function<void(wifi::ScannedNetwork&)> tweak;
        const char* key;
        Json value;
    };
    const Case cases[] = {
        {"empty SSID is hidden", [](auto& n) { n.ssid = ""; }, "hidden", true},
        {"empty SSID is null", [](auto& n) { n.ssid = ""; }, "ssid", nullptr},
        {"SSID that is not text is null", [](auto& n) { n.ssid = std::string("caf\xE9", 4); }, "ssid", nullptr},
        {"SSID that is not text is still broadcast", [](auto& n) { n.ssid = std::string("caf\xE9", 4); }, "hidden", false},
        {"absent SSID is hidden", [](auto& n) { n.ssid.reset(); }, "hidden", true},
        {"beacon interval 0", [](auto& n) { n.beaconInterval = 0; }, "beaconIntervalMs", nullptr},
        {"beacon interval 100", [](auto& n) { n.beaconInterval = 100; }, "beaconIntervalMs", 102.4},
        {"no noise reading", [](auto& n) { n.noise = 0; }, "noiseDbm", nullptr},
        {"no noise, no SNR", [](auto& n) { n.noise = 0; }, "snrDb", nullptr},
        {"SNR", [](auto& n) { n.noise = -90; }, "snrDb", 30},
        {"no channel", [](auto& n) { n.channel.reset(); }, "channel", nullptr},
        {"no channel, no band", [](auto& n) { n.channel.reset(); }, "band", nullptr},
        {"unknown band", [](auto& n) { n.channel->band = 4; }, "band", nullptr},
        {"2.4 GHz", [](auto& n) { n.channel->band = 1; }, "band", "2.4"},
        {"320 MHz", [](auto& n) { n.channel->width = 5; }, "channelWidthMhz", 320},
        {"unknown width", [](auto& n) { n.channel->width = 6; }, "channelWidthMhz", nullptr},
        {"locally administered BSSID has no vendor", [](auto& n) { n.bssid = "a2:b1:c2:00:00:01"; }, "vendor", nullptr},
        {"vendor", [](auto& n) {}, "vendor", "Acme Radio, Ltd"},
        {"elements override the radio's width", [](auto& n) { n.informationElements = wifi6Beacon(); }, "channelWidthMhz", 80},
        {"elements override the radio's country", [](auto& n) { n.informationElements = wifi6Beacon(); n.countryCode = "US"; },
         "countryCode", "DE"},
        {"platform country when the beacon has none", [](auto& n) { n.countryCode = "US"; }, "countryCode", "US"},
        {"elements without a label fall back", [](auto& n) {
             n.informationElements = test::Elements().add(1, {0x82}).bytes();
             n.securities = {Security::None};
         }, "securityDetails", "Radio advertises Open."},
    };
    for (const auto& c : cases) {
        auto n = network("a0:b1:c2:00:00:01", "Lab", -60);
        c.tweak(n);
        radio.result.networks = {n};
        const Json p = scan();
        ASSERT_EQ(p.at("networks").size(), 1u) << c.name;
        EXPECT_EQ(p.at("networks")[0].at(c.key), c.value) << c.name;
    }
}

// Trace: "first" is kept, in lower case, and the case-insensitive duplicate is dropped despite its
// stronger -40. The zero reading is dropped, so its BSSID goes to the next entry. The empty BSSID,
// the positive RSSI and the absent BSSID are all dropped, which leaves two entries.
TEST_F(ScanPayloadTest, EntriesAreKeptInScanOrderOncePerBssid) {
    radio.result.networks = {
        network("AA:00:00:00:00:01", "first", -50), network("aa:00:00:00:00:01", "duplicate", -40),
        network("aa:00:00:00:00:02", "zero RSSI", 0),  network("aa:00:00:00:00:02", "takes the free BSSID", -70),
        network("", "empty BSSID", -40),               network("aa:00:00:00:00:03", "positive RSSI", 3),
    };
    wifi::ScannedNetwork noBssid = network("x", "no BSSID");
    noBssid.bssid.reset();
    radio.result.networks.push_back(noBssid);
    const Json p = scan();
    ASSERT_EQ(p.at("networks").size(), 2u);
    EXPECT_EQ(p.at("networks")[0].at("ssid"), "first");
    EXPECT_EQ(p.at("networks")[0].at("bssid"), "aa:00:00:00:00:01");
    EXPECT_EQ(p.at("networks")[1].at("ssid"), "takes the free BSSID");
}

// Associating with a network in the scan gives one current entry and a link record. RSSI 0 and
// rate 0 become null, PhyMode::None becomes "Unknown", and width code 4 gives 160 MHz. A BSSID
// missing from the scan gives no link.
TEST_F(ScanPayloadTest, LinkRecord) {
    struct Case {
        const char* name;
        std::optional<std::string> current;
        int rssi;
        double tx;
        PhyMode mode;
        Json link;
        bool anyCurrent;
    };
    const Case cases[] = {
        {"associated", "AA:00:00:00:00:02", -48, 866.7, PhyMode::AC,
         Json::parse(R"({"bssid":"aa:00:00:00:00:02","ssid":"two","channel":100,"rssi":-48,"noiseDbm":-92,
                         "txRateMbps":866.7,"phy":"Wi-Fi 5","channelWidthMhz":160})"),
         true},
        {"no readings", "aa:00:00:00:00:02", 0, 0, PhyMode::None,
         Json::parse(R"({"bssid":"aa:00:00:00:00:02","ssid":"two","channel":100,"rssi":null,"noiseDbm":-92,
                         "txRateMbps":null,"phy":"Unknown","channelWidthMhz":160})"),
         true},
        {"associated network not in the scan", "aa:00:00:00:00:09", -48, 100, PhyMode::AX, nullptr, false},
        {"not associated", std::nullopt, 0, 0, PhyMode::None, nullptr, false},
    };
    radio.result.networks = {network("aa:00:00:00:00:01", "one"), network("aa:00:00:00:00:02", "two")};
    for (const auto& c : cases) {
        radio.iface->bssid = c.current;
        radio.iface->rssi = c.rssi;
        radio.iface->noise = -92;
        radio.iface->txRateMbps = c.tx;
        radio.iface->activePHYMode = c.mode;
        radio.iface->channel = wifi::Channel{100, 2, 4};
        const Json p = scan();
        EXPECT_EQ(p.at("link"), c.link) << c.name;
        int current = 0;
        for (const auto& n : p.at("networks")) current += n.at("current").get<bool>();
        EXPECT_EQ(current, c.anyCurrent ? 1 : 0) << c.name;
    }
}

// Both rounds must give an empty success with every capability false, and each still records once.
// In the second round, Denied and BSSID-less networks leave no entries.
TEST_F(ScanPayloadTest, EmptyScanAndWithheldBssidsGiveEmptySuccess) {
    for (bool withheld : {false, true}) {
        radio.result.networks.clear();
        if (withheld) {
            manager->status = LocationAuthorization::Denied;
            auto hidden = network("", "secret");
            hidden.bssid.reset();
            radio.result.networks = {hidden, hidden};
        }
        recorded.clear();
        const Json p = scan();
        EXPECT_EQ(p.at("supported"), true);
        EXPECT_EQ(p.at("networks"), Json::array());
        EXPECT_EQ(p.at("bssidsAvailable"), false);
        EXPECT_TRUE(p.at("link").is_null());
        for (const char* k : kCapabilityKeys) EXPECT_EQ(p.at("capabilities").at(k), false) << k;
        EXPECT_EQ(recorded.size(), 1u);
    }
}

// Undecided location does not hold up the scan; the request is only posted, and reaches the
// manager when the queued closure runs.
TEST_F(ScanPayloadTest, UndecidedLocationIsRequestedOnTheMainQueueWithoutWaiting) {
    manager->status = LocationAuthorization::NotDetermined;
    radio.result.networks = {network("aa:00:00:00:00:01", "one")};
    const Json p = scan();
    EXPECT_EQ(p.at("networks").size(), 1u);  // the scan went ahead
    EXPECT_EQ(radio.scans, 1);
    ASSERT_EQ(mainQueue.size(), 1u);
    EXPECT_EQ(manager->requests, 0);  // nothing asked until the main queue runs it
    mainQueue.front()();
    EXPECT_EQ(manager->requests, 1);
}

// A network with no SSID and no channel fills only rssi, rssiExact and bssid. Adding a rich one
// turns on what it fills, but noise and beacon interval stay false because neither network has
// them.
TEST_F(ScanPayloadTest, CapabilitiesFollowWhatAnyEntryFilled) {
    auto bare = network("aa:00:00:00:00:01", std::nullopt);
    bare.channel.reset();
    radio.result.networks = {bare};
    Json caps = scan().at("capabilities");
    for (const char* k : {"rssi", "rssiExact", "bssid"}) EXPECT_EQ(caps.at(k), true) << k;
    for (const char* k : {"channel", "security", "phy", "rates", "channelWidth", "vendor", "noiseDbm", "snrDb", "pmf"})
        EXPECT_EQ(caps.at(k), false) << k;

    auto rich = network("a0:b1:c2:00:00:01", "rich");
    rich.informationElements = wifi6Beacon();
    radio.result.networks.push_back(rich);
    caps = scan().at("capabilities");
    for (const char* k : {"channel", "security", "phy", "rates", "channelUtil", "channelWidth", "vendor", "pmf", "streams"})
        EXPECT_EQ(caps.at(k), true) << k;
    EXPECT_EQ(caps.at("noiseDbm"), false);
    EXPECT_EQ(caps.at("beaconIntervalMs"), false);
}

// The process-wide entry over the simulated radio of the shipped demo environment.
TEST(ScanPayloadDemo, DemoEnvironmentCoversBandsGenerationsAndSecurity) {
    // The argument-free scanPayload reads the process-wide radio and vendor table set here. The
    // radio is cleared afterwards; the vendor table stays set.
    wifi::setCurrentWiFi(wifi::makeSimulatedWiFi(test::sourceDir() / "resources" / "demo-environment.json"));
    setProcessOUI(loadVendorTable("/usr/share/ieee-data/oui.csv"));
    const Json p = scanPayload();
    wifi::setCurrentWiFi(nullptr);

    ASSERT_EQ(p.at("supported"), true) << p.dump();
    EXPECT_EQ(p.at("backend"), "simulated");
    std::set<std::string> bands, phys, securities;
    int hidden = 0, vendors = 0;
    for (const auto& n : p.at("networks")) {
        EXPECT_EQ(n.size(), 31u);
        if (n.at("band").is_string()) bands.insert(n.at("band"));
        if (n.at("phy").is_string()) phys.insert(n.at("phy"));
        if (n.at("security").is_string()) securities.insert(n.at("security"));
        hidden += n.at("hidden").get<bool>();
        vendors += n.at("vendor").is_string();
    }
    EXPECT_EQ(bands, (std::set<std::string>{"2.4", "5", "6"}));
    for (const char* phy : {"Wi-Fi 4", "Wi-Fi 5", "Wi-Fi 6", "Wi-Fi 6E", "Wi-Fi 7"}) EXPECT_TRUE(phys.count(phy)) << phy;
    for (const char* s : {"Open", "WPA2 Personal", "WPA3 Personal", "WPA2/WPA3 Personal", "WPA2 Enterprise"})
        EXPECT_TRUE(securities.count(s)) << s;
    EXPECT_GE(hidden, 1);
    // The vendor count is checked only when the vendor file gave a non-empty table.
    if (!processOUI().empty()) {
        EXPECT_GE(vendors, 5);
    }
    for (const auto& [key, value] : p.at("capabilities").items()) EXPECT_EQ(value, true) << key;
    ASSERT_TRUE(p.at("link").is_object());
    EXPECT_EQ(p.at("link").at("ssid"), "Guest");

    // The scan also reaches the status menu, whose last scan must hold the same network count.
    auto last = StatusMenu::lastScan();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->networkCount, p.at("networks").size());
}

}  // namespace
}  // namespace ferrowave
