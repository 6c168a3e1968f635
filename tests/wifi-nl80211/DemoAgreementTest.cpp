// The live backend against the simulated radio on the same beacons: a scan dump, station,
// survey and interface answers laid out as the kernel sends them, built from the networks of
// the shipped demo environment, must give the same /scan answer as the simulated radio.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/scanner/ScanPayload.h"
#include "platform/wifi/nl80211/Nl80211Mapping.h"
#include "tests/scanner/ScanFakes.h"
#include "tests/support/TestSupport.h"
#include "tests/wifi-nl80211/KernelMessages.h"

namespace ferrowave {
namespace {

using namespace test::kernel;

// Parses resources/demo-environment.json from the source tree; both the simulated radio and the
// scripted kernel in this suite are built from this one document.
Json demo() {
    auto doc = parseJson(test::readFile(test::sourceDir() / "resources" / "demo-environment.json"));
    EXPECT_TRUE(doc.has_value());
    return *doc;
}

// Where the hand-written values of the demo file say other than the beacon bytes beside them,
// the bytes win; each row says what the elements really carry.
struct Correction {
    const char* bssid;
    // A JSON pointer into one network object, such as "/channel/width", naming the field that the
    // value replaces.
    const char* pointer;
    Json value;
    // Text for the reader only; no code shown here reads it.
    const char* why;
};
// The rows are built once. expectedEnvironment applies every row whose bssid matches a network, so
// one bssid can have several rows, each patching a different pointer.
const std::vector<Correction>& corrections() {
    static const std::vector<Correction> rows{
        {"d8:54:a2:03:83:e4", "/channel/width", 1, "HT operation without a secondary channel, VHT operation 20/40: 20 MHz"},
        {"14:cc:20:c1:cb:2c", "/channel/width", 2, "HT operation with the secondary channel below: 40 MHz"},
        {"14:cc:20:c1:cb:2c", "/countryCode", nullptr, "the beacon has no Country element"},
        {"14:cc:20:c1:cb:2c", "/securities", Json::array({2, 3, 4}), "a WPA element with PSK beside the RSN one"},
        {"f8:1a:67:e5:05:62", "/channel/width", 2, "HT operation with the secondary channel below: 40 MHz"},
        {"f8:1a:67:e5:05:62", "/securities", Json::array({2, 3, 4}), "a WPA element with PSK beside the RSN one"},
    };
    return rows;
}

// The frequency of a demo channel.
std::uint32_t frequencyOf(const Json& channel) {
    // Maps the demo's channel number and band to a centre frequency in MHz. For example, channel
    // 36 in band 2 is 5180.
    auto f = nl80211::frequencyOfChannel(channel.at("number").get<int>(), channel.at("band").get<int>());
    EXPECT_TRUE(f.has_value()) << channel.dump();
    // A channel with no frequency fails the expectation and then yields 0, so later map lookups
    // and survey rows are keyed by 0.
    return f.value_or(0);
}

// The demo's networks with beacon bytes, corrected, with one noise reading per frequency: Linux
// measures noise per channel (the survey), not per network.
struct Expected {
    Json environment;
    std::map<std::uint32_t, int> noise;  // by frequency
};
// Keeps only the networks that carry beacon bytes, since the scan dump is built from those bytes.
// Each kept network's noise is forced to one reading per frequency and its corrections are
// applied.
Expected expectedEnvironment() {
    Expected e{demo(), {}};
    Json kept = Json::array();
    for (auto n : e.environment.at("networks")) {
        if (!n.contains("informationElements") || n.at("informationElements").is_null()) continue;
        const std::uint32_t f = frequencyOf(n.at("channel"));
        // emplace keeps the first network's noise for a frequency. For example, if two networks on
        // 5180 say -92 and -95, both end up with -92.
        e.noise.emplace(f, n.at("noise").get<int>());
        // Writing the shared reading back makes each network agree with the single survey entry
        // the kernel reports for its frequency.
        n["noise"] = e.noise.at(f);
        for (const auto& c : corrections())
            if (n.at("bssid") == c.bssid) n[Json::json_pointer(c.pointer)] = c.value;
        kept.push_back(n);
    }
    // SetUp writes this filtered list to env.json, so the simulated radio sees exactly the
    // networks the scan dump contains.
    e.environment["networks"] = kept;
    const Json& link = e.environment.at("interface");
    // Plain assignment rather than emplace, so the interface's own noise replaces whatever a
    // network put in the map for that frequency.
    e.noise[frequencyOf(link.at("channel"))] = link.at("noise").get<int>();
    return e;
}

// Capability field: an ESS; the privacy bit on every network the demo does not call open.
std::uint16_t capabilityOf(const Json& n) {
    // A network counts as open only when its securities list is exactly [0].
    const bool open = n.at("securities") == Json::array({0});
    // 0x0401 sets the ESS bit plus 0x0400, and privacy adds 0x0010. For example, securities
    // [2,3,4] gives 0x0411, while [0] gives 0x0401.
    return static_cast<std::uint16_t>(0x0401 | (open ? 0 : 0x0010));
}

// Registers a canned answer for each command the live backend sends: the interface on ifindex 3 at
// 5500 MHz with 80 MHz width, the station entry for the associated bssid, one survey entry per
// frequency and one scan-dump message per network.
void scriptKernel(ScriptedTransport& k, const Expected& e) {
    const Json& link = e.environment.at("interface");
    const std::string currentBssid = link.at("bssid");
    const std::string ssid = link.at("ssid");
    // Each answer names the request command, the reply command, and a list of messages, each of
    // which is a list of attributes.
    k.answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE,
             {{u32(NL80211_ATTR_IFINDEX, 3), str(NL80211_ATTR_IFNAME, link.at("name")), u32(NL80211_ATTR_WIPHY, 0),
               u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION), u64(NL80211_ATTR_WDEV, 1),
               bytes(NL80211_ATTR_MAC, mac("00:21:6a:10:20:30")), u32(NL80211_ATTR_GENERATION, 7), u8(NL80211_ATTR_4ADDR, 0),
               bytes(NL80211_ATTR_SSID, Octets(ssid.begin(), ssid.end())), u32(NL80211_ATTR_WIPHY_FREQ, 5500),
               u32(NL80211_ATTR_WIPHY_FREQ_OFFSET, 0), u32(NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_80),
               u32(NL80211_ATTR_CENTER_FREQ1, 5530), u32(NL80211_ATTR_WIPHY_TX_POWER_LEVEL, 2200)}});
    // The station is keyed by the interface's bssid, and its signal is the demo's link rssi. The
    // nested bitrate and flags are included because a real kernel sends them.
    k.answer(NL80211_CMD_GET_STATION, NL80211_CMD_NEW_STATION,
             {{u32(NL80211_ATTR_IFINDEX, 3), bytes(NL80211_ATTR_MAC, mac(currentBssid)), u32(NL80211_ATTR_GENERATION, 7),
               nest(NL80211_ATTR_STA_INFO,
                    {u32(NL80211_STA_INFO_INACTIVE_TIME, 40), u32(NL80211_STA_INFO_RX_BYTES, 123456),
                     s8(NL80211_STA_INFO_SIGNAL, link.at("rssi").get<int>()), s8(NL80211_STA_INFO_SIGNAL_AVG, -53),
                     nest(NL80211_STA_INFO_TX_BITRATE,
                          {u16(NL80211_RATE_INFO_BITRATE, 8640), u32(NL80211_RATE_INFO_BITRATE32, 8640),
                           flag(NL80211_RATE_INFO_80_MHZ_WIDTH), u8(NL80211_RATE_INFO_HE_MCS, 9),
                           u8(NL80211_RATE_INFO_HE_NSS, 2), u8(NL80211_RATE_INFO_HE_GI, 0), u8(NL80211_RATE_INFO_HE_DCM, 0)}),
                     bytes(NL80211_STA_INFO_STA_FLAGS, {0xFE, 0, 0, 0, 0xAA, 0, 0, 0})})}});
    std::vector<std::vector<Attr>> survey;
    // Only 5500 MHz, the interface's frequency, is flagged in use; the other entries carry a time
    // counter instead. The backend therefore has to pick noise by frequency, not by the in-use
    // flag.
    for (const auto& [f, noise] : e.noise)
        survey.push_back({u32(NL80211_ATTR_IFINDEX, 3),
                          nest(NL80211_ATTR_SURVEY_INFO, {u32(NL80211_SURVEY_INFO_FREQUENCY, f), s8(NL80211_SURVEY_INFO_NOISE, noise),
                                                          f == 5500 ? flag(NL80211_SURVEY_INFO_IN_USE) : u64(NL80211_SURVEY_INFO_TIME, 90)})});
    k.answer(NL80211_CMD_GET_SURVEY, NL80211_CMD_NEW_SURVEY_RESULTS, survey);
    std::vector<std::vector<Attr>> bsses;
    for (const auto& n : e.environment.at("networks")) {
        const Octets ies = fromHex(n.at("informationElements"));
        // Both element attributes carry the same bytes. PAD, TSF and a zero channel width are
        // included the way a kernel lays them out. The signal is in mBm, so an rssi of -61 becomes
        // -6100.
        std::vector<Attr> bss{bytes(NL80211_BSS_BSSID, mac(n.at("bssid"))),
                              u32(NL80211_BSS_FREQUENCY, frequencyOf(n.at("channel"))),
                              u32(NL80211_BSS_PAD, 0),
                              u64(NL80211_BSS_TSF, 0x1122334455ULL),
                              u16(NL80211_BSS_BEACON_INTERVAL, n.at("beaconInterval").get<std::uint16_t>()),
                              u16(NL80211_BSS_CAPABILITY, capabilityOf(n)),
                              bytes(NL80211_BSS_INFORMATION_ELEMENTS, ies),
                              bytes(NL80211_BSS_BEACON_IES, ies),
                              s32(NL80211_BSS_SIGNAL_MBM, n.at("rssi").get<int>() * 100),
                              u32(NL80211_BSS_SEEN_MS_AGO, 120),
                              u32(NL80211_BSS_CHAN_WIDTH, 0)};
        // Only the interface's bssid is marked associated; every other network in the dump has no
        // status attribute.
        if (n.at("bssid") == currentBssid) bss.push_back(u32(NL80211_BSS_STATUS, NL80211_BSS_STATUS_ASSOCIATED));
        bsses.push_back({u32(NL80211_ATTR_GENERATION, 31), u32(NL80211_ATTR_IFINDEX, 3), u64(NL80211_ATTR_WDEV, 1),
                         nest(NL80211_ATTR_BSS, bss, true)});
    }
    k.answer(NL80211_CMD_GET_SCAN, NL80211_CMD_NEW_SCAN_RESULTS, bsses);
}

// Builds the /scan payload with location always authorised, then drops the timing fields and the
// backend name, which differ between the two radios by design.
Json scanOver(wifi::WiFiClient& radio) {
    auto manager = std::make_shared<test::FakeLocationManager>(LocationAuthorization::AuthorizedAlways);
    LocationAccess location{manager};
    // Static, so the vendor table is loaded once and shared by every test in the process.
    static const VendorTable oui = loadVendorTable("/usr/share/ieee-data/oui.csv");
    ScanDependencies deps{radio, location, oui, nullptr, nullptr};
    Json p = scanPayload(deps);
    for (const char* k : {"scannedAt", "durationMs", "backend"}) p.erase(k);
    return p;
}

class DemoAgreement : public ::testing::Test {
protected:
    // The order matters: the expected environment must exist before env.json is written and read
    // by the simulated radio. The kernel is scripted from that same data before the live backend
    // is made on top of it.
    void SetUp() override {
        expected_ = expectedEnvironment();
        test::writeFile(dir_.path() / "env.json", expected_.environment.dump(2));
        simulated_ = wifi::makeSimulatedWiFi(dir_.path() / "env.json");
        kernel_ = std::make_shared<ScriptedTransport>();
        scriptKernel(*kernel_, expected_);
        // What else reaches a netlink socket: a notification and the tail of an abandoned answer.
        kernel_->noise = {genl(kFamily, NL80211_CMD_NEW_SCAN_RESULTS, 0, 0, 0, {u32(NL80211_ATTR_IFINDEX, 3)}),
                          genl(kFamily, NL80211_CMD_NEW_STATION, NLM_F_MULTI, 7, kPort, {u32(NL80211_ATTR_IFINDEX, 9)})};
        // The live backend gets a sysfs root inside the temp directory, which SetUp does not
        // populate.
        live_ = nl80211::makeNl80211WiFi(kernel_, {dir_.path() / "sys"});
    }

    // dir_ is declared first, so it is destroyed last and outlives the radios that were given
    // paths inside it.
    test::TempDir dir_;
    Expected expected_;
    std::shared_ptr<wifi::WiFiClient> simulated_;
    std::shared_ptr<ScriptedTransport> kernel_;
    std::shared_ptr<wifi::WiFiClient> live_;
};

// Networks are compared one by one before the whole payload so that a failure names the bssid. The
// size check against expected_ catches a network that both radios dropped.
TEST_F(DemoAgreement, ScanPayloadEqualsTheSimulatedRadios) {
    const Json fromKernel = scanOver(*live_);
    const Json fromSimulation = scanOver(*simulated_);
    ASSERT_EQ(fromKernel.at("supported"), true) << fromKernel.dump();
    ASSERT_EQ(fromKernel.at("networks").size(), expected_.environment.at("networks").size());
    const auto& a = fromKernel.at("networks");
    const auto& b = fromSimulation.at("networks");
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << "network " << b[i].at("bssid");
    EXPECT_EQ(fromKernel.at("link"), fromSimulation.at("link"));
    EXPECT_TRUE(fromKernel.at("link").is_object());
    EXPECT_EQ(fromKernel, fromSimulation);
}

// Ignores order and duplicates. The cast lets enum lists compare with the integer lists read from
// JSON.
std::set<int> asSet(const auto& list) {
    std::set<int> s;
    for (const auto& v : list) s.insert(static_cast<int>(v));
    return s;
}

// Checks the raw ScanResult fields against the corrected demo networks, matching them by index in
// the order of the scan dump.
TEST_F(DemoAgreement, RawFieldsFollowTheElements) {
    const wifi::ScanResult result = live_->scan();
    ASSERT_FALSE(result.error.has_value()) << *result.error;
    const auto& networks = expected_.environment.at("networks");
    ASSERT_EQ(result.networks.size(), networks.size());
    for (std::size_t i = 0; i < networks.size(); ++i) {
        const auto& want = networks[i];
        const auto& got = result.networks[i];
        SCOPED_TRACE(want.at("bssid").get<std::string>());
        EXPECT_EQ(got.bssid, want.at("bssid").get<std::string>());
        // A null ssid or country code in the demo file stands for an absent value, so it must come
        // back as nullopt.
        EXPECT_EQ(got.ssid, want.at("ssid").is_string() ? std::optional(want.at("ssid").get<std::string>()) : std::nullopt);
        ASSERT_TRUE(got.channel.has_value());
        EXPECT_EQ(got.channel->number, want.at("channel").at("number"));
        EXPECT_EQ(got.channel->band, want.at("channel").at("band"));
        EXPECT_EQ(got.channel->width, want.at("channel").at("width"));
        EXPECT_EQ(got.countryCode,
                  want.at("countryCode").is_string() ? std::optional(want.at("countryCode").get<std::string>()) : std::nullopt);
        EXPECT_EQ(got.beaconInterval, want.at("beaconInterval"));
        EXPECT_EQ(got.rssi, want.at("rssi"));
        EXPECT_EQ(got.noise, want.at("noise"));
        EXPECT_EQ(asSet(got.phyModes), asSet(want.at("phyModes").get<std::vector<int>>()));
        EXPECT_EQ(asSet(got.securities), asSet(want.at("securities").get<std::vector<int>>()));
        EXPECT_EQ(got.informationElements, fromHex(want.at("informationElements")));
    }
}

// Compares each field separately so that a mismatch names the field. The interface was scripted
// with the demo link's name, ssid, bssid and rssi.
TEST_F(DemoAgreement, InterfaceStateEqualsTheSimulatedLink) {
    auto got = live_->interfaceState();
    auto want = simulated_->interfaceState();
    // Both radios must report an interface before any field can be compared.
    ASSERT_TRUE(got && want);
    EXPECT_EQ(got->name, want->name);
    EXPECT_EQ(got->powerOn, want->powerOn);
    EXPECT_EQ(got->bssid, want->bssid);
    EXPECT_EQ(got->ssid, want->ssid);
    EXPECT_EQ(got->rssi, want->rssi);
    EXPECT_EQ(got->noise, want->noise);
    EXPECT_EQ(got->txRateMbps, want->txRateMbps);
    EXPECT_EQ(got->activePHYMode, want->activePHYMode);
    EXPECT_EQ(got->channel, want->channel);
}

}  // namespace
}  // namespace ferrowave
