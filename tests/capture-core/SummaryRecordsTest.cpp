// Summary records: statistics, grouping, dictionary forms, vendor lookup and the vendor table.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shared/capture-core/CaptureCore.h"
#include "shared/capture-core/CaptureCoreDetail.h"
#include "platform/paths/Paths.h"
#include "shared/capture-core/VendorTable.h"
#include "tests/capture-core/CaptureBuilder.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

TEST(CaptureCoreSummaryStats, Median) {
    struct Case {
        std::vector<int> values;
        std::optional<int> median;
    };
    const Case cases[] = {{{}, std::nullopt},        {{-70}, -70},          {{-70, -60}, -60},
                          {{-80, -70, -60}, -70},    {{-40, -90, -60, -70}, -60}, {{-50, -50, -90, -90}, -50}};
    for (const auto& c : cases) EXPECT_EQ(CaptureSummary::median(c.values), c.median);
}

TEST(CaptureCoreSummaryStats, SignalAndNoise) {
    CaptureSummary s;
    s.signals = {-40, -90, -60, -70};
    s.noises = {-95, -92};
    EXPECT_EQ(s.signalDbm(), (CaptureSummary::SignalStats{-90, -60, -40}));
    EXPECT_EQ(s.noiseDbmMedian(), -92);
    Json d = s.dictionary();
    EXPECT_EQ(d["signalDbm"], Json::parse(R"({"count": 4, "min": -90, "median": -60, "max": -40})"));
    EXPECT_EQ(d["noiseDbm"], Json::parse(R"({"count": 2, "median": -92})"));
}

TEST(CaptureCoreDictionary, FreshSummary) {
    Json expected = Json::parse(R"({
        "frames": 0, "truncated": false,
        "frameTypes": {"management": 0, "control": 0, "data": 0},
        "beacons": 0, "probeRequests": 0, "probeResponses": 0,
        "signalDbm": {"count": 0, "min": null, "median": null, "max": null},
        "noiseDbm": {"count": 0, "median": null},
        "channelFreqMhz": null,
        "networkGroups": [], "ssidsHeard": [], "hiddenBssids": []})");
    EXPECT_EQ(CaptureSummary{}.dictionary(), expected);
    CaptureSummary withLink;
    withLink.linkType = 127;
    EXPECT_EQ(withLink.dictionary(), expected) << "linkType is not part of the dictionary";
}

CaptureNetwork net(std::string ssid, std::string bssid, std::optional<int> signal) {
    return CaptureNetwork{std::move(ssid), std::move(bssid), 1, signal, std::nullopt, std::nullopt};
}

std::vector<std::string> groupNames(const CaptureSummary& s) {
    std::vector<std::string> names;
    for (const auto& g : s.networkGroups()) names.push_back(g.ssid);
    return names;
}

TEST(CaptureCoreGroups, Order) {
    struct Case {
        const char* what;
        std::vector<CaptureNetwork> heard;
        std::vector<std::string> groups;
    };
    const Case cases[] = {
        {"stronger group first", {net("A", "00:00:00:00:00:01", -50), net("B", "00:00:00:00:00:02", -40)}, {"B", "A"}},
        {"equal signal: ascending SSID", {net("b", "00:00:00:00:00:01", -50), net("a", "00:00:00:00:00:02", -50)}, {"a", "b"}},
        {"no signal last",
         {net("Z", "00:00:00:00:00:01", std::nullopt), net("Y", "00:00:00:00:00:02", -119), net("X", "00:00:00:00:00:03", std::nullopt)},
         {"Y", "X", "Z"}},
        {"members merge", {net("N", "00:00:00:00:00:01", -55), net("M", "00:00:00:00:00:03", -60), net("N", "00:00:00:00:00:02", -70)}, {"N", "M"}},
        {"text order is bytewise", {net("b", "00:00:00:00:00:01", -50), net("\xc3\xa9", "00:00:00:00:00:02", -50), net("B", "00:00:00:00:00:03", -50)},
         {"B", "b", "\xc3\xa9"}},
    };
    for (const auto& c : cases) {
        CaptureSummary s;
        s.ssidsHeard = c.heard;
        EXPECT_EQ(groupNames(s), c.groups) << c.what;
    }
}

TEST(CaptureCoreGroups, MembersKeepHeardOrderAndDictionary) {
    CaptureSummary s;
    s.ssidsHeard = {CaptureNetwork{"Office", "00:11:22:33:44:02", 3, -55, 36, "Acme"},
                    CaptureNetwork{"Hidden network", "00:11:22:33:44:09", 1, std::nullopt, std::nullopt, std::nullopt},
                    CaptureNetwork{"Office", "00:11:22:33:44:01", 7, -70, 1, std::nullopt}};
    auto groups = s.networkGroups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].ssid, "Office");
    EXPECT_EQ(groups[0].maxSignalDbm(), -55);
    EXPECT_EQ(groups[1].maxSignalDbm(), std::nullopt);
    Json expected = Json::parse(R"([
        {"ssid": "Office", "bssids": [
            {"ssid": "Office", "bssid": "00:11:22:33:44:02", "beacons": 3, "maxSignalDbm": -55, "channel": 36, "vendor": "Acme"},
            {"ssid": "Office", "bssid": "00:11:22:33:44:01", "beacons": 7, "maxSignalDbm": -70, "channel": 1, "vendor": null}]},
        {"ssid": "Hidden network", "bssids": [
            {"ssid": "Hidden network", "bssid": "00:11:22:33:44:09", "beacons": 1, "maxSignalDbm": null, "channel": null, "vendor": null}]}
    ])");
    EXPECT_EQ(s.dictionary()["networkGroups"], expected);
    EXPECT_EQ(s.dictionary()["ssidsHeard"].size(), 3u);
    EXPECT_EQ(s.dictionary().size(), 12u);
}

TEST(CaptureCoreVendor, Lookup) {
    VendorTable oui{{"A1B2C3", "Acme Radio, Ltd"}, {"021122", "Local"}, {"001122", "Zero"}};
    struct Case {
        const char* bssid;
        std::optional<std::string> vendor;
    };
    const Case cases[] = {{"a1:b2:c3:00:11:22", "Acme Radio, Ltd"}, {"A1:B2:C3:00:11:22", "Acme Radio, Ltd"},
                          {"a1::b2:c3:00:11:22", "Acme Radio, Ltd"}, {"02:11:22:33:44:55", std::nullopt},
                          {"a2:b2:c3:00:11:22", std::nullopt},     {"a1:b2:c3:00:11", std::nullopt},
                          {"zz:b2:c3:00:11:22", std::nullopt},     {"1a2:b2:c3:00:11:22", std::nullopt},
                          {"00:11:22:33:44:55", "Zero"},            {"", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(capture_detail::vendor(c.bssid, oui), c.vendor) << c.bssid;
}

// The vendor-table file format, by the loader that every table shares.
TEST(CaptureCoreVendorTable, Lines) {
    struct Case {
        const char* what;
        std::string text;
        VendorTable expected;
    };
    const Case cases[] = {
        {"header only", "Registry,Assignment,Organization Name,Address\n", {}},
        {"quoted comma", "h\nMA-L,a1b2c3,\"Acme Radio, Ltd\",x\n", {{"A1B2C3", "Acme Radio, Ltd"}}},
        {"doubled quotes vanish", "h\nMA-L,A1B2C3,\"Acme, \"\"Air\"\" Ltd\"\n", {{"A1B2C3", "Acme, Air Ltd"}}},
        {"unbalanced quote keeps the rest", "h\nMA-L,A1B2C3,\"Acme, Air, Ltd\n", {{"A1B2C3", "Acme, Air, Ltd"}}},
        {"leading space kept", "h\nMA-L,A1B2C3, Acme\n", {{"A1B2C3", " Acme"}}},
        {"later line wins", "h\nMA-L,a1b2c3,Old\nMA-L,A1B2C3,New\n", {{"A1B2C3", "New"}}},
        {"empty lines before header", "\n\r\nh\nMA-L,A1B2C3,Acme\n", {{"A1B2C3", "Acme"}}},
        {"short line skipped", "h\nMA-L,A1B2C3\nMA-L,B1B2C3,Ok\n", {{"B1B2C3", "Ok"}}},
        {"every newline kind",
         "h\rMA-L,000001,A\vMA-L,000002,B\fMA-L,000003,C\r\nMA-L,000004,D\xc2\x85MA-L,000005,E\xe2\x80\xa8MA-L,000006,F\xe2\x80\xa9MA-L,000007,G",
         {{"000001", "A"}, {"000002", "B"}, {"000003", "C"}, {"000004", "D"}, {"000005", "E"}, {"000006", "F"}, {"000007", "G"}}},
        {"not UTF-8", "h\nMA-L,A1B2C3,Acme \xff\n", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseVendorTable(c.text), c.expected) << c.what;
        // Looking up only some prefixes finds exactly the whole table's entries for them.
        std::vector<std::string> prefixes{"FFFFFF"};
        for (const auto& [key, name] : c.expected) prefixes.push_back(key);
        EXPECT_EQ(parseVendorTable(c.text, prefixes), c.expected) << c.what;
    }
    // Neither a missing file nor a FIFO in its place (which would block a plain open) is a table.
    test::TempDir dir;
    const auto fifo = dir.path() / "fifo.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& file : {dir.path() / "missing.csv", fifo, dir.path()}) {
        EXPECT_TRUE(loadVendorTable(file).empty()) << file;
        EXPECT_TRUE(loadVendorTable(file, {"A1B2C3"}).empty()) << file;
    }
}

// The build ships the IEEE registry: a table that came out empty is a broken build or loader.
TEST(CaptureCoreBundledOUI, NamesVendorsFromTheShippedRegistry) {
    const std::string text = test::readFile(paths::resource("oui.csv"));
    const VendorTable whole = loadBundledVendorTable();
    ASSERT_GT(whole.size(), 10000u) << "the bundled oui.csv is missing or was not read";
    EXPECT_EQ(whole, parseVendorTable(text));
    EXPECT_EQ(capture_detail::vendor("00:1f:33:45:28:a0", whole), "NETGEAR");

    // The lookup of a few prefixes agrees with the whole table on every prefix it holds, and on
    // prefixes it does not hold.
    std::vector<std::string> every;
    for (const auto& [key, name] : whole) every.push_back(key);
    EXPECT_EQ(parseVendorTable(text, every), whole);
    std::vector<std::string> some{"000000", "FFFFFF", "ABCDEF"};
    for (std::size_t i = 0; i < every.size(); i += 97) some.push_back(every[i]);
    VendorTable expected;
    for (const auto& key : some)
        if (auto it = whole.find(key); it != whole.end()) expected.insert(*it);
    EXPECT_EQ(loadBundledVendorTable(some), expected);

    // A summary without a table of its own names vendors from the shipped one.
    using test::operator+;
    test::TempDir dir;
    test::PcapFile f;
    f.record(test::radiotap({.signal = -50}) +
             test::beacon(test::Mac{0x00, 0x1f, 0x33, 0x45, 0x28, 0xa0}, test::element(0, test::text("Office"))));
    test::writeFile(dir.path() / "one.pcap", f.str());
    const CaptureSummary summary = CaptureCore::summarize(dir.path() / "one.pcap");
    ASSERT_EQ(summary.ssidsHeard.size(), 1u);
    EXPECT_EQ(summary.ssidsHeard[0].vendor, "NETGEAR");
}

}  // namespace
}  // namespace ferrowave
