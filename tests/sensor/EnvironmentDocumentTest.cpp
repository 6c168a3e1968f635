// The environment document from tables of scan entries, at its limits, and from the simulated
// radio's full scan payload; every document is read back by Python's json.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/scanner/ScanPayload.h"
#include "app/sensor/RemoteEnvironment.h"
#include "app/scanner/ProcessValues.h"
#include "shared/capture-core/VendorTable.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

namespace RE = RemoteEnvironment;

// Builds a fully valid scan entry in the input's camelCase shape. Each override replaces or adds
// one key, so a null override stores null rather than removing the key.
Json entry(Json overrides = Json::object()) {
    Json e = {{"bssid", "A0:B1:C2:00:00:01"}, {"ssid", "Lab"},        {"band", "5"},
              {"channel", 36},                {"rssi", -50},           {"channelWidthMhz", 80},
              {"security", "WPA2 Personal"},  {"phy", "Wi-Fi 6"},      {"vendor", "Acme"},
              {"clients", 3},                 {"channelUtilPct", 20},  {"roamingR", true},
              {"roamingK", false},            {"roamingV", true},      {"basicRatesMbps", {6, 12, 24}}};
    for (auto& [k, v] : overrides.items()) e[k] = v;
    return e;
}

// The BSSID is built from the low two bytes of i, so i=1 gives 02:00:00:00:00:01 and i=500 gives
// 02:00:00:00:01:f4. Values of i below 65536 give distinct addresses.
Json bssidEntry(int i, int rssi, Json more = Json::object()) {
    // 18 bytes holds the 17 characters of six two-digit groups plus the terminator.
    char b[18];
    std::snprintf(b, sizeof b, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    more["bssid"] = b;
    more["rssi"] = rssi;
    return entry(more);
}

// Python's json must read the text back as the same value.
void expectPythonReads(const Json& doc) {
    // The document is serialized, written out, decoded by Python as strict UTF-8 and re-dumped
    // with sorted keys. Parsing that output must give back a value equal to the original, so key
    // order plays no part in the comparison.
    test::TempDir dir;
    const auto text = RE::serialize(doc);
    ASSERT_TRUE(text);
    test::writeFile(dir.path() / "doc.json", *text);
    test::ChildProcess python({"/usr/bin/python3", "-c",
                               "import json,sys\n"
                               "raw=open(sys.argv[1],'rb').read()\n"
                               "d=json.loads(raw.decode('utf-8'))\n"
                               "print(json.dumps(d,sort_keys=True,ensure_ascii=False))",
                               (dir.path() / "doc.json").string()});
    // The 120-second bound stops a hung interpreter from stalling the suite; on a non-zero exit,
    // Python's error output is shown.
    ASSERT_EQ(python.wait(std::chrono::seconds(120)), 0) << python.errors();
    auto back = parseJson(python.output());
    ASSERT_TRUE(back) << python.output();
    EXPECT_EQ(*back, doc);
}

// Each case overrides one field of the valid entry. It states whether mapNetwork keeps the entry
// and lists output keys, which are snake_case, with their wanted values.
TEST(EnvironmentRecord, EntriesFromATable) {
    struct Case {
        const char* name;
        Json overrides;
        bool kept;
        std::vector<std::pair<std::string, Json>> expect;  // null: key absent
    };
    // Kept ranges: RSSI -127..-1 as an integer only, channel 1..999, band as bare number text.
    // SSIDs lose control and format characters and are cut to 64. Vendor is cut to 120, and an
    // empty vendor gives no key. Out-of-range width, client count or utilisation drops only that
    // key. Rates are filtered, deduplicated and sorted.
    const std::vector<Case> cases = {
        {"upper-case BSSID lowered", {{"bssid", "A0:B1:C2:0D:0E:0F"}}, true, {{"bssid", "a0:b1:c2:0d:0e:0f"}}},
        {"hyphenated BSSID", {{"bssid", "a0-b1-c2-0d-0e-0f"}}, false, {}},
        {"five groups", {{"bssid", "a0:b1:c2:0d:0e"}}, false, {}},
        {"null BSSID", {{"bssid", nullptr}}, false, {}},
        {"rssi -127", {{"rssi", -127}}, true, {{"signal_dbm", -127}}},
        {"rssi -1", {{"rssi", -1}}, true, {{"signal_dbm", -1}}},
        {"rssi 0", {{"rssi", 0}}, false, {}},
        {"rssi -128", {{"rssi", -128}}, false, {}},
        {"rssi as a fraction", {{"rssi", -50.0}}, false, {}},
        {"channel 1", {{"channel", 1}}, true, {{"channel", 1}}},
        {"channel 999", {{"channel", 999}}, true, {{"channel", 999}}},
        {"channel 0", {{"channel", 0}}, false, {}},
        {"channel 1000", {{"channel", 1000}}, false, {}},
        {"band 2.4", {{"band", "2.4"}}, true, {{"band", "2.4"}}},
        {"band with a unit", {{"band", "2.4 GHz"}}, false, {}},
        {"hidden network", {{"ssid", nullptr}}, true, {{"ssid", ""}}},
        {"bell removed", {{"ssid", "Lab\a"}}, true, {{"ssid", "Lab"}}},
        {"format character removed", {{"ssid", "L\u200bab"}}, true, {{"ssid", "Lab"}}},
        {"70 letters cut to 64", {{"ssid", std::string(70, 'x')}}, true, {{"ssid", std::string(64, 'x')}}},
        {"width 60", {{"channelWidthMhz", 60}}, true, {{"channel_width_mhz", nullptr}}},
        {"width null", {{"channelWidthMhz", nullptr}}, true, {{"channel_width_mhz", nullptr}}},
        {"width 320", {{"channelWidthMhz", 320}}, true, {{"channel_width_mhz", 320}}},
        {"transition security", {{"security", "WPA2/WPA3 Personal"}}, true, {{"security", "WPA3-Transition"}}},
        {"open security", {{"security", "Open"}}, true, {{"security", "Open"}}},
        {"Wi-Fi 6E", {{"phy", "Wi-Fi 6E"}}, true, {{"wifi_generation", "Wi-Fi 6"}}},
        {"Wi-Fi 7", {{"phy", "Wi-Fi 7"}}, true, {{"wifi_generation", "Wi-Fi 7"}}},
        {"802.11a", {{"phy", "802.11a"}}, true, {{"wifi_generation", "802.11a"}}},
        {"empty vendor", {{"vendor", ""}}, true, {{"vendor", nullptr}}},
        {"vendor cut to 120", {{"vendor", std::string(130, 'v')}}, true, {{"vendor", std::string(120, 'v')}}},
        {"clients 0", {{"clients", 0}}, true, {{"station_count", 0}}},
        {"clients -1", {{"clients", -1}}, true, {{"station_count", nullptr}}},
        {"utilisation 100", {{"channelUtilPct", 100}}, true, {{"channel_utilisation_pct", 100}}},
        {"utilisation 101", {{"channelUtilPct", 101}}, true, {{"channel_utilisation_pct", nullptr}}},
        {"roamingK null drops roaming and rates",
         {{"roamingK", nullptr}},
         true,
         {{"ft_11r", nullptr}, {"rrm_11k", nullptr}, {"btm_11v", nullptr}, {"basic_rates_mbps", nullptr},
          {"min_basic_rate_mbps", nullptr}}},
        {"rates filtered and sorted",
         {{"basicRatesMbps", {11, 5.5, 1, 2, 5.5, 0.5, 54.5, 5.25}}},
         true,
         {{"basic_rates_mbps", {1, 2, 5.5, 11}}, {"min_basic_rate_mbps", 1}, {"ft_11r", true}}},
        {"no valid rates", {{"basicRatesMbps", {0.5, 60}}}, true, {{"basic_rates_mbps", nullptr}, {"min_basic_rate_mbps", nullptr}}},
        {"empty rates", {{"basicRatesMbps", Json::array()}}, true, {{"basic_rates_mbps", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Entries that mapNetwork rejects come back empty, which the kept flag checks.
        auto r = RE::mapNetwork(entry(c.overrides));
        ASSERT_EQ(r.has_value(), c.kept);
        if (!r) continue;
        for (const auto& [key, want] : c.expect) {
            // A null wanted value means the key must be missing from the record.
            if (want.is_null())
                EXPECT_FALSE(r->contains(key)) << key;
            else
                EXPECT_EQ(r->value(key, Json()), want) << key;
        }
    }
}

TEST(EnvironmentDocument, InterfaceNamesAndReasons) {
    // An empty name, a 16-character name or a name containing a space all fall back to en0.
    for (auto [name, want] : std::vector<std::pair<std::string, std::string>>{
             {"en0", "en0"}, {"wlp2s0", "wlp2s0"}, {"", "en0"}, {std::string(16, 'a'), "en0"}, {"wl an0", "en0"}})
        EXPECT_EQ(RE::validInterface(name), want) << name;
    // The first false condition, checked in order (scanning, location, Wi-Fi), names the reason;
    // all true gives none.
    EXPECT_EQ(RE::reason(false, false, false), "scan_disabled");
    EXPECT_EQ(RE::reason(true, false, false), "location_denied");
    EXPECT_EQ(RE::reason(true, true, false), "no_wifi");
    EXPECT_EQ(RE::reason(true, true, true), std::nullopt);

    // The empty document carries the given request id, a fixed agent_version, truncated false and
    // two empty arrays.
    const Json empty = RE::empty("no_wifi", "wlan0", std::string("req-1"), 1700000000000);
    EXPECT_EQ(empty, (Json{{"scanned_at", 1700000000000}, {"interface", "wlan0"}, {"agent_version", "mac-0.5.0"},
                           {"reason", "no_wifi"}, {"request_id", "req-1"}, {"truncated", false},
                           {"networks", Json::array()}, {"channels", Json::array()}}));
    expectPythonReads(empty);
}

TEST(EnvironmentDocument, ChannelSummaryAndOrder) {
    // The payload includes two entries with BSSID 4 on the same channel at different signals, plus
    // a non-object entry that must be skipped.
    Json payload = {{"supported", true},
                    {"networks",
                     {bssidEntry(1, -60, {{"band", "5"}, {"channel", 100}}), bssidEntry(2, -40, {{"band", "5"}, {"channel", 36}}),
                      bssidEntry(3, -70, {{"band", "5"}, {"channel", 36}}), bssidEntry(4, -45, {{"band", "2.4"}, {"channel", 6}}),
                      bssidEntry(4, -46, {{"band", "2.4"}, {"channel", 6}}), bssidEntry(5, -60, {{"band", "6"}, {"channel", 5}}),
                      Json("not an entry")}}};
    // Without a request id, the request_id key is left out, and a payload with networks carries no
    // reason.
    const Json doc = RE::map(payload, "wlan0", std::nullopt, 42);
    EXPECT_EQ(doc.at("truncated"), false);
    EXPECT_FALSE(doc.contains("request_id"));
    EXPECT_FALSE(doc.contains("reason"));
    // Channels sort by band, then numerically by channel, so 36 comes before 100. radios counts
    // distinct BSSIDs, so the two BSSID-4 entries on 2.4/6 count as 1, while BSSIDs 2 and 3 on
    // 5/36 count as 2.
    EXPECT_EQ(doc.at("channels"), (Json{{{"band", "2.4"}, {"channel", 6}, {"radios", 1}},
                                        {{"band", "5"}, {"channel", 36}, {"radios", 2}},
                                        {{"band", "5"}, {"channel", 100}, {"radios", 1}},
                                        {{"band", "6"}, {"channel", 5}, {"radios", 1}}}));
    std::vector<int> signals;
    for (const auto& n : doc.at("networks")) signals.push_back(n.at("signal_dbm"));
    // Networks are sorted strongest first. Both BSSID-4 entries stay, and the non-object entry is
    // dropped.
    EXPECT_EQ(signals, (std::vector<int>{-40, -45, -46, -60, -60, -70}));
    // Equal signals keep the payload's order.
    EXPECT_EQ(doc.at("networks")[3].at("bssid"), "02:00:00:00:00:01");
    expectPythonReads(doc);

    // A networks value that is not an array yields an empty list rather than an error.
    EXPECT_EQ(RE::map(Json{{"networks", "none"}}, "en0", std::nullopt, 1).at("networks"), Json::array());
}

TEST(EnvironmentDocument, CountAndByteLimits) {
    struct Case {
        const char* name;
        int valid;
        int malformed;
        bool wide;  // records of about 700 bytes each, so 80 cannot fit
        std::size_t records;
        bool truncated;
    };
    // The cap is 80 records. truncated is set only when valid records are dropped, so a malformed
    // 81st entry leaves it false.
    const std::vector<Case> cases = {
        {"exactly 80", 80, 0, false, 80, false},
        {"81 valid", 81, 0, false, 80, true},
        {"81 with one malformed", 80, 1, false, 80, false},
        {"wide records hit the byte limit", 80, 0, true, 0, true},
    };
    // Each euro sign takes three bytes in UTF-8, which widens the ssid, vendor and security texts
    // in bytes.
    std::string euro;
    for (int i = 0; i < 120; ++i) euro += "\u20ac";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json networks = Json::array();
        for (int i = 0; i < c.valid; ++i) {
            Json more = Json::object();
            if (c.wide) more = {{"ssid", euro}, {"vendor", euro}, {"security", euro}};
            // Signals run from -30 to -109 for i up to 79, so every entry stays inside the
            // accepted RSSI range.
            networks.push_back(bssidEntry(i, -30 - (i % 90), more));
        }
        // RSSI 0 makes these entries invalid. Starting at 500 keeps their BSSIDs apart from the
        // valid ones.
        for (int i = 0; i < c.malformed; ++i) networks.push_back(bssidEntry(500 + i, 0));
        const Json doc = RE::map(Json{{"supported", true}, {"networks", networks}}, "en0", std::string("r"), 1);
        const auto text = RE::serialize(doc);
        ASSERT_TRUE(text);
        EXPECT_LE(text->size(), RE::maxBytes);
        EXPECT_EQ(doc.at("truncated"), c.truncated);
        // Wide records must stop at the byte limit, neither at the count cap nor before a handful
        // fit.
        if (c.wide) {
            const std::size_t kept = doc.at("networks").size();
            ASSERT_GT(kept, 10u);
            ASSERT_LT(kept, 80u);
            // One more record would not have fitted.
            const auto record = RE::serialize(doc.at("networks").back())->size();
            // With 40 bytes of slack, adding the last kept record's size again would pass
            // maxBytes, so the cut came as late as it could.
            EXPECT_GT(text->size() + record + 40, RE::maxBytes);
        } else {
            EXPECT_EQ(doc.at("networks").size(), c.records);
        }
        expectPythonReads(doc);
    }
}

TEST(EnvironmentDocument, NothingFitsGivesNoRecords) {
    // A request id of the whole budget leaves no room even for the strongest record.
    const Json doc = RE::map(Json{{"networks", {entry()}}}, "en0", std::string(RE::maxBytes, 'r'), 1);
    // Even one valid entry is dropped, with its channel, and the loss is reported as truncation.
    EXPECT_EQ(doc.at("networks"), Json::array());
    EXPECT_EQ(doc.at("channels"), Json::array());
    EXPECT_EQ(doc.at("truncated"), true);
}

TEST(EnvironmentDocument, FromTheSimulatedRadiosFullScanPayload) {
    // The simulated radio and the vendor table are process-wide. The radio is cleared before the
    // first assertion, so a failure cannot leave it installed for later tests.
    wifi::setCurrentWiFi(wifi::makeSimulatedWiFi(test::sourceDir() / "resources" / "demo-environment.json"));
    setProcessOUI(loadVendorTable("/usr/share/ieee-data/oui.csv"));
    const Json payload = scanPayload();
    wifi::setCurrentWiFi(nullptr);
    ASSERT_EQ(payload.at("supported"), true) << payload.dump();

    const Json doc = RE::map(payload, "wlan0", std::string("req-7"), 1700000000123);
    // Usable entries are counted with the same mapNetwork the document uses, so equality shows
    // that none were truncated.
    std::size_t usable = 0;
    for (const auto& n : payload.at("networks"))
        if (RE::mapNetwork(n)) ++usable;
    ASSERT_GT(usable, 5u);
    EXPECT_EQ(doc.at("networks").size(), usable);
    EXPECT_EQ(doc.at("request_id"), "req-7");
    EXPECT_EQ(doc.at("interface"), "wlan0");
    std::size_t radios = 0;
    // Summing radios over all channels must equal the number of usable entries.
    for (const auto& c : doc.at("channels")) radios += c.at("radios").get<std::size_t>();
    EXPECT_EQ(radios, usable);
    for (const auto& n : doc.at("networks")) {
        EXPECT_TRUE(RE::validBSSID(n.at("bssid")));
        // ft_11r and btm_11v appear or vanish together, as the roamingK null case drops all
        // roaming keys at once.
        EXPECT_EQ(n.contains("ft_11r"), n.contains("btm_11v"));
    }
    expectPythonReads(doc);
}

}  // namespace
}  // namespace ferrowave
