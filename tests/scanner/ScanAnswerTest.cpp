// The /scan text written directly against the payload value's own serialisation, and against the
// answer the route gave for the shipped demo environment before the text was written directly.
#include <regex>

#include <gtest/gtest.h>

#include "app/scanner/ScanPayload.h"
#include "tests/bridge/RadioEnvironment.h"
#include "tests/ieee80211/ElementBuilder.h"
#include "tests/scanner/ScanFakes.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

using test::FakeLocationManager;
using test::FakeWiFi;

// The scan's time and duration differ between two scans; everything else must not.
std::string withoutClock(const std::string& answer) {
    // The patterns are static, so they are compiled once. For example "durationMs":37 becomes
    // "durationMs":0, and any scannedAt value becomes an empty string.
    static const std::regex at("\"scannedAt\":\"[^\"]*\"");
    static const std::regex duration("\"durationMs\":[0-9]+");
    return std::regex_replace(std::regex_replace(answer, at, "\"scannedAt\":\"\""), duration, "\"durationMs\":0");
}

// A harness whose location access is already granted. Payloads handed to the record callback
// collect in recorded, and network counts handed to the count callback collect in counts.
struct Scanner {
    std::shared_ptr<FakeLocationManager> manager = std::make_shared<FakeLocationManager>(LocationAuthorization::AuthorizedAlways);
    LocationAccess location{manager};
    std::vector<Json> recorded;
    std::vector<std::size_t> counts;

    // The answer both ways: written directly, and the value serialised.
    std::pair<std::string, std::string> both(wifi::WiFiClient& radio, const VendorTable& oui) {
        // The arguments are positional: the radio, the location access, the vendor table, nullptr
        // for the main-queue poster, the record callback and the count callback.
        ScanDependencies deps{radio, location, oui, nullptr, [this](const Json& p) { recorded.push_back(p); },
                              [this](std::size_t n) { counts.push_back(n); }};
        // Both paths run against the same dependencies, so the radio is scanned twice and the
        // recorders can hear from each path.
        std::string direct = scanAnswer(deps);
        std::string viaValue = serializeOrEmptyObject(scanPayload(deps));
        // The clock fields are stripped from both texts because the two scans ran at different
        // moments.
        return {withoutClock(direct), withoutClock(viaValue)};
    }
};

// The table is loaded once on first use and then shared by every test in this file.
const VendorTable& vendors() {
    static const VendorTable table = loadVendorTable("/usr/share/ieee-data/oui.csv");
    return table;
}

TEST(ScanAnswerTest, DemoEnvironmentAnswersAsTheRouteDidBefore) {
    auto radio = wifi::makeSimulatedWiFi(test::sourceDir() / "resources" / "demo-environment.json");
    Scanner s;
    auto [direct, viaValue] = s.both(*radio, vendors());
    // The direct text must match, byte for byte, the stored answer for the demo environment.
    EXPECT_EQ(direct, test::readFile(test::sourceDir() / "tests" / "fixtures" / "scan" / "demo-answer.json"));
    EXPECT_EQ(direct, viaValue);
    // Across the two scans the count callback is reached only once, and it reports the 19 networks
    // of the demo answer.
    EXPECT_EQ(s.counts, std::vector<std::size_t>{19});
}

// Scale check: the direct writer and the value's serialisation must still agree on a very large
// answer.
TEST(ScanAnswerTest, TenThousandNetworksMatchTheValuesText) {
    test::TempDir dir;
    test::writeRadioEnvironment(dir.path() / "radio.json", 10000);
    auto radio = wifi::makeSimulatedWiFi(dir.path() / "radio.json");
    Scanner s;
    auto [direct, viaValue] = s.both(*radio, vendors());
    // 6u << 20 is 6,291,456 bytes, which ensures the text really is large.
    EXPECT_GT(direct.size(), 6u << 20);
    EXPECT_TRUE(direct == viaValue);  // not EXPECT_EQ: a 6 MB diff helps nobody
    EXPECT_EQ(s.counts, std::vector<std::size_t>{10000});
}

// Only the BSSID and RSSI are set; every other field keeps its default, so it counts as absent.
wifi::ScannedNetwork bare(std::string bssid, int rssi) {
    wifi::ScannedNetwork n;
    n.bssid = std::move(bssid);
    n.rssi = rssi;
    return n;
}

// Each case prepares a fake radio and a vendor table. Whatever the answer turns out to be, even a
// failure, both paths must give the same text.
TEST(ScanAnswerTest, EdgeValuesMatchTheValuesText) {
    struct Case {
        const char* name;
        std::function<void(FakeWiFi&)> setUp;
        VendorTable oui;
    };
    const std::vector<Case> cases = {
        {"no networks", [](FakeWiFi&) {}, {}},
        {"no interface", [](FakeWiFi& r) { r.iface.reset(); }, {}},
        {"scan error", [](FakeWiFi& r) { r.result.error = "busy"; }, {}},
        {"every field absent, negative numbers",
         [](FakeWiFi& r) {
             r.result.networks.push_back(bare("AA:BB:CC:00:00:01", -1));
             r.result.networks.push_back(bare("aa:bb:cc:00:00:02", -120));
             // Identical to the first entry's BSSID but with a stronger reading.
             r.result.networks.push_back(bare("AA:BB:CC:00:00:01", -40));  // repeated BSSID
             r.result.networks.push_back(bare("aa:bb:cc:00:00:03", 0));    // no reading
             // An empty BSSID.
             r.result.networks.push_back(bare("", -50));
         },
         {}},
        {"names needing escapes and non-text names",
         [](FakeWiFi& r) {
             auto a = bare("00:11:22:00:00:01", -60);
             // One SSID holds every JSON escape, the control bytes 0x01, 0x1f and 0x7f, a two-byte
             // UTF-8 letter and a four-byte UTF-8 symbol.
             a.ssid = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f caf\xc3\xa9 \xf0\x9f\x93\xb6");
             // The 0xff byte makes this country code invalid UTF-8.
             a.countryCode = "D\xff";
             r.result.networks.push_back(a);
             auto b = bare("00:11:22:00:00:02", -61);
             b.ssid = std::string("\xc3\x28\xed\xa0\x80", 5);  // not UTF-8: nameless, not hidden
             b.countryCode = "US";
             r.result.networks.push_back(b);
             auto c = bare("00:11:22:00:00:03", -62);
             // The length argument keeps the embedded NUL, which a plain C string would cut off.
             c.ssid = std::string("\0x", 2);
             r.result.networks.push_back(c);
         },
         {}},
        {"floats, noise and the current link",
         [](FakeWiFi& r) {
             // Worked suffixes and readings: 100 and 1000 both give suffix 20 and RSSI -70, so
             // their BSSIDs repeat. In C++, -5 % 90 is -5, giving suffix 5 and RSSI -25. Odd
             // intervals (including -5) get noise -95 and channel 149, and even ones get noise 0
             // and channel 1.
             for (int interval : {1, 3, 100, 1000, 65535, -5}) {
                 auto n = bare("10:20:30:40:50:" + std::to_string(10 + interval % 90), -30 - interval % 60);
                 n.beaconInterval = interval;
                 n.noise = interval % 2 ? -95 : 0;
                 n.channel = wifi::Channel{interval % 2 ? 149 : 1, interval % 2 ? 2 : 1, interval % 5};
                 r.result.networks.push_back(n);
             }
             auto beacon = bare("10:20:30:40:50:99", -44);
             test::Elements e;
             // A beacon for the linked network, built from elements 0, 1, 5, 7 and 11.
             e.add(0, {'C', 'a', 'f', 'e'})
                 .add(1, {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24})
                 .add(5, {0, 3, 0, 0})
                 .add(7, {'d', 'e', 0x20, 1, 13, 20})
                 .add(11, {7, 0, 12, 0, 0});
             beacon.informationElements = e.bytes();
             beacon.channel = wifi::Channel{6, 1, 1};
             r.result.networks.push_back(beacon);
             // The interface's BSSID matches the beacon network's, so that entry is the current
             // link. The vendor name carries a quote and a tab, which forces escapes.
             r.iface->bssid = "10:20:30:40:50:99";
             r.iface->rssi = -44;
             r.iface->noise = -90;
             r.iface->txRateMbps = 866.7;
             r.iface->channel = wifi::Channel{6, 1, 1};
         },
         {{"102030", "Acme \"Radio\"\tLtd"}}},
        {"link whose network is not in the scan",
         [](FakeWiFi& r) {
             r.result.networks.push_back(bare("10:20:30:40:50:01", -50));
             // The link points at a BSSID the scan did not return.
             r.iface->bssid = "10:20:30:40:50:02";
             r.iface->txRateMbps = 864;
         },
         {}},
        {"vendor that is not text fails the whole answer",
         [](FakeWiFi& r) { r.result.networks.push_back(bare("A0:B1:C2:00:00:01", -50)); },
         {{"A0B1C2", std::string("Bad\xff Vendor")}}},
        {"BSSID that is not text fails the whole answer",
         [](FakeWiFi& r) { r.result.networks.push_back(bare("a0:b1:\xc0\xaf", -50)); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWiFi radio;
        c.setUp(radio);
        Scanner s;
        auto [direct, viaValue] = s.both(radio, c.oui);
        // Told once by each path, and only for a scan that worked.
        EXPECT_EQ(direct, viaValue);
        // Told once by each path, and only for a scan that worked.
        EXPECT_EQ(s.counts.size(), s.recorded.size());
    }
}

// Only five fields are given, so there is no count recorder. The direct path must then record the
// value itself, and that value must serialise to the text it returned.
TEST(ScanAnswerTest, WithoutACountRecorderTheValueIsRecorded) {
    FakeWiFi radio;
    radio.result.networks.push_back(bare("00:11:22:33:44:55", -50));
    Scanner s;
    VendorTable none;
    ScanDependencies deps{radio, s.location, none, nullptr, [&](const Json& p) { s.recorded.push_back(p); }};
    const std::string answer = scanAnswer(deps);
    ASSERT_EQ(s.recorded.size(), 1u);
    EXPECT_EQ(withoutClock(answer), withoutClock(serializeOrEmptyObject(s.recorded[0])));
}

// The text kept between scans is only ever the text this scan would make: checked against the
// value, made afresh, after every change a radio can report.
TEST(ScanAnswerTest, KeptTextFollowsEveryChangeOfTheNetworksAndTheLink) {
    // Four networks, 10:20:30:40:50:00 to :03, with RSSI -40 to -43 on channels 36, 40, 44 and 48.
    FakeWiFi radio;
    wifi::ScanResult first;
    for (int i = 0; i < 4; ++i) {
        auto n = bare("10:20:30:40:50:0" + std::to_string(i), -40 - i);
        n.ssid = "net" + std::to_string(i);
        n.channel = wifi::Channel{36 + 4 * i, 2, 1};
        first.networks.push_back(n);
    }
    // While shared is set, every scan hands out this same object, which gives the memo its chance
    // to reuse the text it kept.
    radio.shared = std::make_shared<const wifi::ScanResult>(first);
    ScanTextMemo memo;
    Scanner s;
    const VendorTable oui{{"102030", "Acme"}};
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        // The memo is the seventh field, and no recorders are attached. Each step compares the
        // kept text with a value built afresh.
        ScanDependencies deps{radio, s.location, oui, nullptr, nullptr, nullptr, &memo};
        const std::string kept = withoutClock(scanAnswer(deps));
        EXPECT_EQ(kept, withoutClock(serializeOrEmptyObject(scanPayload(deps))));
        return kept;
    };
    const std::string unlinked = check("first scan");
    EXPECT_EQ(check("same networks again"), unlinked);

    // Linking to network 02 must change the text, putting its SSID next to the link's transmit
    // rate.
    radio.iface->bssid = "10:20:30:40:50:02";
    radio.iface->rssi = -42;
    radio.iface->txRateMbps = 433;
    const std::string linked = check("linked to one of the same networks");
    EXPECT_NE(linked, unlinked);
    EXPECT_NE(linked.find("\"ssid\":\"net2\",\"txRateMbps\":433"), std::string::npos) << linked;
    // Only the link's own reading changes here, yet the kept text must change too.
    radio.iface->rssi = -70;
    EXPECT_NE(check("the link's own values changed"), linked);
    radio.iface->bssid = "10:20:30:40:50:03";
    check("linked to another");
    // With no link, the text must return exactly to the first unlinked text.
    radio.iface->bssid.reset();
    EXPECT_EQ(check("unlinked again"), unlinked);

    // A copy with one reading changed goes into a new shared object.
    wifi::ScanResult moved = first;
    moved.networks[1].rssi = -80;
    radio.shared = std::make_shared<const wifi::ScanResult>(moved);
    EXPECT_NE(check("a network's reading changed"), unlinked);
    radio.shared = std::make_shared<const wifi::ScanResult>(wifi::ScanResult{{}, std::string("busy")});
    check("the scan failed");
    // A new object whose content equals the first result must give back the first text.
    radio.shared = std::make_shared<const wifi::ScanResult>(first);
    EXPECT_EQ(check("back to the first networks"), unlinked);
}

TEST(ScanAnswerTest, KeptTextThatIsNotTextFailsEveryAnswer) {
    FakeWiFi radio;
    // One network whose vendor name contains the byte 0xff, so it cannot be written as text.
    radio.shared = std::make_shared<const wifi::ScanResult>(wifi::ScanResult{{bare("A0:B1:C2:00:00:01", -50)}, {}});
    ScanTextMemo memo;
    Scanner s;
    const VendorTable oui{{"A0B1C2", std::string("Bad\xff Vendor")}};
    ScanDependencies deps{radio, s.location, oui, nullptr, nullptr, [&](std::size_t n) { s.counts.push_back(n); }, &memo};
    // Both calls give "{}" and each one reports a count of 1, so a memo never turns the failure
    // into a kept answer.
    EXPECT_EQ(scanAnswer(deps), "{}");
    EXPECT_EQ(scanAnswer(deps), "{}");
    EXPECT_EQ(s.counts, (std::vector<std::size_t>{1, 1}));
}

// The simulated radio hands out one result while its file is unchanged and a new one once it is
// rewritten, so the program's kept text follows the file.
TEST(ScanAnswerTest, SimulatedRadioSharesItsResultUntilTheFileChanges) {
    test::TempDir dir;
    const auto file = dir.path() / "radio.json";
    // Builds the radio file with one network whose RSSI is the only part that varies.
    auto environment = [&](int rssi) {
        return "{\"interface\": {\"name\": \"wlan0\", \"powerOn\": true}, \"networks\": [{\"bssid\": "
               "\"00:11:22:33:44:55\", \"ssid\": \"cafe\", \"rssi\": " + std::to_string(rssi) + "}]}";
    };
    test::writeFile(file, environment(-50));
    auto radio = wifi::makeSimulatedWiFi(file);
    auto a = radio->sharedScan();
    // The same pointer while the file is unchanged.
    EXPECT_EQ(radio->sharedScan(), a);
    ScanTextMemo memo;
    Scanner s;
    VendorTable none;
    ScanDependencies deps{*radio, s.location, none, nullptr, nullptr, nullptr, &memo};
    EXPECT_NE(scanAnswer(deps).find("\"rssi\":-50"), std::string::npos);
    test::writeFile(file, environment(-61));
    // After the rewrite a different object comes back, and the answer carries the new RSSI of -61.
    EXPECT_NE(radio->sharedScan(), a);
    EXPECT_NE(scanAnswer(deps).find("\"rssi\":-61"), std::string::npos);
}

}  // namespace
}  // namespace ferrowave
