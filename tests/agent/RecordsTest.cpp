// The agent's records: the rules that turn a reading into a sample and a status, the target and
// time filters, and the JSON forms read back by our decoders and by Python's json.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/Records.h"
#include "shared/sensor-support/AgentVersion.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::agent {
namespace {

// Baseline associated reading with every radio value inside its accepted range, so a sample made
// from it carries all eight members; each range case below changes one field of it.
WiFiReading associatedReading() {
    WiFiReading r;
    r.associated = true;
    r.ssid = "Lab";
    r.bssid = "aa:bb:cc:00:11:22";
    r.interfaceName = "wlan0";
    r.rssi = -58;
    r.noise = -95;
    r.channel = 36;
    r.channelWidthMHz = 80;
    r.frequencyMHz = 5180;
    r.txRateMbps = 573.5;
    r.security = "WPA2 Personal";
    return r;
}

// Joins n copies of s; used to build strings whose length in characters differs from their length
// in bytes, such as 64 four-byte emoji making 256 bytes.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The reading still has an SSID, a BSSID and radio values, but comparing against the whole object
// proves that none of them reaches the sample once associated is false.
TEST(AgentSample, UnassociatedReadingKeepsOnlyTheThreeMembers) {
    WiFiReading r = associatedReading();
    r.associated = false;
    // The timestamp given to makeSample passes through unchanged, here 1700000000123 ms.
    const Json j = toJson(makeSample(r, 1700000000123));
    EXPECT_EQ(j, (Json{{"schema", "wlanpi-v1"}, {"timestamp", 1700000000123}, {"associated", false}}));
}

// Each case moves one value just inside or just outside a bound: signal -150 to -1, rate above 0
// up to 100000 and finite, frequency 2300 to 7200, channel 1 to 233, BSSID as six two-digit hex
// groups joined by colons in either case.
TEST(AgentSample, RadioMembersKeptOnlyInRange) {
    const struct {
        const char* what;
        void (*change)(WiFiReading&);
        const char* member;
        bool kept;
    } cases[] = {
        {"signal -150", [](WiFiReading& r) { r.rssi = -150; }, "signal_dbm", true},
        {"signal -1", [](WiFiReading& r) { r.rssi = -1; }, "signal_dbm", true},
        {"signal -151", [](WiFiReading& r) { r.rssi = -151; }, "signal_dbm", false},
        {"signal 0", [](WiFiReading& r) { r.rssi = 0; }, "signal_dbm", false},
        {"rate 100000", [](WiFiReading& r) { r.txRateMbps = 100000; }, "tx_rate_mbps", true},
        {"rate 100000.5", [](WiFiReading& r) { r.txRateMbps = 100000.5; }, "tx_rate_mbps", false},
        {"rate 0", [](WiFiReading& r) { r.txRateMbps = 0; }, "tx_rate_mbps", false},
        {"rate NaN", [](WiFiReading& r) { r.txRateMbps = std::nan(""); }, "tx_rate_mbps", false},
        {"rate inf", [](WiFiReading& r) { r.txRateMbps = HUGE_VAL; }, "tx_rate_mbps", false},
        {"frequency 2300", [](WiFiReading& r) { r.frequencyMHz = 2300; }, "frequency_mhz", true},
        {"frequency 7200", [](WiFiReading& r) { r.frequencyMHz = 7200; }, "frequency_mhz", true},
        {"frequency 2299", [](WiFiReading& r) { r.frequencyMHz = 2299; }, "frequency_mhz", false},
        {"frequency 7201", [](WiFiReading& r) { r.frequencyMHz = 7201; }, "frequency_mhz", false},
        {"channel 1", [](WiFiReading& r) { r.channel = 1; }, "channel", true},
        {"channel 233", [](WiFiReading& r) { r.channel = 233; }, "channel", true},
        {"channel 0", [](WiFiReading& r) { r.channel = 0; }, "channel", false},
        {"channel 234", [](WiFiReading& r) { r.channel = 234; }, "channel", false},
        {"bssid upper", [](WiFiReading& r) { r.bssid = "AA:BB:CC:0D:0E:0F"; }, "bssid", true},
        {"bssid hyphens", [](WiFiReading& r) { r.bssid = "aa-bb-cc-00-11-22"; }, "bssid", false},
        {"bssid short groups", [](WiFiReading& r) { r.bssid = "a:b:c:0:1:2"; }, "bssid", false},
    };
    // A fresh baseline per case, so each case changes exactly one value.
    for (const auto& c : cases) {
        WiFiReading r = associatedReading();
        c.change(r);
        const Json j = toJson(makeSample(r, 1));
        // The member is present exactly when its value is in range; an out-of-range value is
        // dropped, not clamped.
        EXPECT_EQ(j.contains(c.member), c.kept) << c.what;
        // A rejected radio value never turns the sample into an unassociated one.
        EXPECT_TRUE(j["associated"].get<bool>()) << c.what;
        // An invalid value leaves the rest of the sample standing.
        EXPECT_EQ(j.size(), c.kept ? 8u : 7u) << c.what << ": " << j.dump();
    }
    // An upper-case BSSID is accepted and stored lower-cased, so "AA:BB:CC:0D:0E:0F" becomes
    // "aa:bb:cc:0d:0e:0f".
    WiFiReading r = associatedReading();
    r.bssid = "AA:BB:CC:0D:0E:0F";
    EXPECT_EQ(makeSample(r, 1).bssid, "aa:bb:cc:0d:0e:0f");
}

// Limits count characters, not bytes: interface 16, network name 64, gateway 45, where one more
// drops the member; an error longer than 200 characters is cut to its first 200 instead of being
// dropped.
TEST(AgentSensorStatus, CharacterLimitsCountGraphemes) {
    const std::string emoji = "\xF0\x9F\x98\x80";              // one character, four bytes
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // one cluster
    const struct {
        const char* what;
        // Inputs for makeSensorStatus; nullopt means the value was not given.
        std::optional<std::string> interface, ssid, gateway, error;
        // Expected results; any trailing one left out of a case initializer is nullopt, so a case
        // checks only the member it changes plus the absence of the others.
        std::optional<std::string> wantInterface, wantName, wantGateway, wantError;
    } cases[] = {
        {"16-character interface", std::string(16, 'i'), {}, {}, {}, std::string(16, 'i')},
        {"17-character interface", std::string(17, 'i'), {}, {}, {}, std::nullopt},
        {"empty interface passes", std::string(), {}, {}, {}, std::string()},
        {"64-character name", {}, std::string(64, 'n'), {}, {}, {}, std::string(64, 'n')},
        {"65-character name", {}, std::string(65, 'n'), {}, {}, {}, std::nullopt},
        {"64 emoji name", {}, repeat(emoji, 64), {}, {}, {}, repeat(emoji, 64)},
        {"65 joined clusters", {}, repeat(family, 65), {}, {}, {}, std::nullopt},
        {"45-character gateway", {}, {}, std::string(45, '1'), {}, {}, {}, std::string(45, '1')},
        {"46-character gateway", {}, {}, std::string(46, '1'), {}, {}, {}, std::nullopt},
        {"250-character error cut", {}, {}, {}, std::string(250, 'e'), {}, {}, {}, std::string(200, 'e')},
        {"200 emoji error whole", {}, {}, {}, repeat(emoji, 200), {}, {}, {}, repeat(emoji, 200)},
        {"201 emoji error cut", {}, {}, {}, repeat(emoji, 201), {}, {}, {}, repeat(emoji, 200)},
        {"empty error kept", {}, {}, {}, std::string(), {}, {}, {}, std::string()},
    };
    for (const auto& c : cases) {
        WiFiReading r;
        r.interfaceName = c.interface;
        r.ssid = c.ssid;
        // Interface and network name come from the reading, while gateway and error are passed
        // separately.
        const SensorStatus s = makeSensorStatus(r, c.gateway, c.error);
        // Every status carries the running agent's version whatever the input.
        EXPECT_EQ(s.agent_version, sensor::AgentVersion::agentVersion) << c.what;
        EXPECT_EQ(s.interface, c.wantInterface) << c.what;
        EXPECT_EQ(s.network_name, c.wantName) << c.what;
        EXPECT_EQ(s.gateway_ip, c.wantGateway) << c.what;
        EXPECT_EQ(s.last_error, c.wantError) << c.what;
    }
    // Unlike the empty interface and empty error kept above, an empty SSID yields no network name
    // at all.
    WiFiReading r;
    r.ssid = "";
    EXPECT_FALSE(makeSensorStatus(r, {}, {}).network_name);
}

// makePairDevice keeps interface, gateway and name from the status but replaces the version
// "mac-0.1.0" with the running one and drops the error "boom", so its JSON has no last_error
// member.
TEST(AgentPairDevice, CarriesTheRunningVersionAndNoError) {
    SensorStatus s{"mac-0.1.0", "wlan0", "192.168.1.1", "Lab", "boom"};
    const PairDevice d = makePairDevice(s);
    EXPECT_EQ(d, (PairDevice{std::string(sensor::AgentVersion::agentVersion), "wlan0", "192.168.1.1", "Lab"}));
    EXPECT_FALSE(toJson(d).contains("last_error"));
}

// A target is valid when its id has at most 36 characters (it may be empty) and its URL is
// non-empty, at most 500 characters, http or https in any case, has a host, and has no user info
// and no space.
TEST(AgentTargets, ValidTarget) {
    const std::string longPath = "https://example.com/" + std::string(500 - 20, 'a');
    ASSERT_EQ(longPath.size(), 500u);
    const struct {
        const char* id;
        std::string url;
        bool valid;
    } cases[] = {
        {"t1", "https://example.com/x", true},
        {"", "http://example.com", true},
        {"123456789012345678901234567890123456", "https://example.com", true},
        {"1234567890123456789012345678901234567", "https://example.com", false},
        {"t", "", false},
        {"t", longPath, true},
        {"t", longPath + "b", false},
        {"t", "ftp://example.com/file", false},
        {"t", "HTTPS://EXAMPLE.COM/x", true},
        {"t", "https://user@example.com/", false},
        {"t", "https://user:pw@example.com/", false},
        {"t", "https:///nohost", false},
        {"t", "https:/nohost", false},
        {"t", "https://", false},
        {"t", "example.com/no-scheme", false},
        {"t", "mailto:someone@example.com", false},
        {"t", "http://exa mple.com/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validTarget({c.id, c.url}), c.valid) << c.id << " " << c.url;
    // Characters, not bytes: 36 emoji make a valid id.
    EXPECT_TRUE(validTarget({repeat("\xF0\x9F\x98\x80", 36), "https://example.com"}));
}

// A sample time is accepted from 7 days (604,800,000 ms) before now up to 2 minutes (120,000 ms)
// after it, both ends inclusive; one millisecond beyond either end is refused.
TEST(AgentTime, SampleWindowAndClock) {
    const std::int64_t now = 1'700'000'000'000;
    EXPECT_TRUE(validSampleTime(now - 604'800'000, now));
    EXPECT_FALSE(validSampleTime(now - 604'800'001, now));
    EXPECT_TRUE(validSampleTime(now + 120'000, now));
    EXPECT_FALSE(validSampleTime(now + 120'001, now));
    // currentMillis must read the system clock in milliseconds since the epoch: it may not precede
    // this earlier reading and must fall within one second of it.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t t = currentMillis();
    EXPECT_GE(t, before);
    EXPECT_LT(t - before, 1000);
}

// The decoders require their required members with the right JSON type, ignore unknown members,
// and reject the whole response when any one element fails.
TEST(AgentJson, DecodingRequiredOptionalAndNull) {
    const struct {
        const char* text;
        bool decodes;
    } targets[] = {
        {R"({"targets":[]})", true},
        {R"({"targets":[{"id":"a","url":"https://x"},{"url":"https://y"}]})", false},
        {R"({"targets":[{"id":"a","url":"https://x","extra":1}],"more":true})", true},
        {R"({"targets":null})", false},
        {R"({"targets":[{"id":null,"url":"https://x"}]})", false},
        {R"({"targets":[{"id":5,"url":"https://x"}]})", false},
        {R"([])", false},
    };
    // A null required member fails just like a missing one, as does a top-level array where an
    // object is expected.
    for (const auto& c : targets)
        EXPECT_EQ(decodeTargetsResponse(Json::parse(c.text)).has_value(), c.decodes) << c.text;

    // The ok flag's value does not matter to decoding, but ingest_url is required.
    EXPECT_TRUE(decodePairResponse(Json::parse(R"({"ok":false,"sensor_id":"s","name":"n","token":"t","ingest_url":"u"})")));
    EXPECT_FALSE(decodePairResponse(Json::parse(R"({"ok":true,"sensor_id":"s","name":"n","token":"t"})")));

    // Integer members must be JSON integers that fit the field: 5.5, 36.0 and a timestamp beyond
    // the signed 64-bit range all fail, and a gateway leg without a target fails.
    const struct {
        const char* text;
        bool decodes;
    } samples[] = {
        {R"({"schema":"wlanpi-v1","timestamp":5,"associated":true,"signal_dbm":null,"gateway":null})", true},
        {R"({"schema":"wlanpi-v1","timestamp":5.5,"associated":true})", false},
        {R"({"schema":"wlanpi-v1","timestamp":5,"associated":"yes"})", false},
        {R"({"schema":"wlanpi-v1","associated":true})", false},
        {R"({"schema":"wlanpi-v1","timestamp":5,"associated":true,"tx_rate_mbps":300})", true},
        {R"({"schema":"wlanpi-v1","timestamp":5,"associated":true,"channel":36.0})", false},
        {R"({"schema":"wlanpi-v1","timestamp":5,"associated":true,"gateway":{"sent":1,"received":1}})", false},
        {R"({"schema":"wlanpi-v1","timestamp":18446744073709551615,"associated":true})", false},
        {R"({"schema":"wlanpi-v1","timestamp":5,"associated":true,"http_loads":[{"url":"u","ms":1},{"ms":2}]})", false},
    };
    for (const auto& c : samples) EXPECT_EQ(decodeSample(Json::parse(c.text)).has_value(), c.decodes) << c.text;
    // For optional members, null decodes as absent rather than failing the sample.
    auto nulls = decodeSample(Json::parse(samples[0].text));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->signal_dbm || nulls->gateway);
}

// Fills every optional member with values that test number output: 0.1 + 0.2 and
// 12.000000000000002 read back equal only if written with full precision, the unanswered internet
// leg has no round-trip or jitter, and the second HTTP load has no id and takes 0 ms.
Sample fullSample() {
    Sample s = makeSample(associatedReading(), 1'700'000'000'123);
    s.gateway = PingLeg{20, 19, 1.25, 0.1, "192.168.1.1"};
    s.internet = PingLeg{20, 0, std::nullopt, std::nullopt, "1.1.1.1"};
    s.speed = SpeedResult{1'700'000'000'999, 123.456789012345, 0.1 + 0.2};
    s.dns_lookup_ms = 12.000000000000002;
    s.http_loads = std::vector<HTTPLoad>{{"t1", "https://example.com/a?b=c/d", 87.5}, {std::nullopt, "http://x/", 0}};
    return s;
}

// A Pending, a sample with its status, must encode to one line with no spaces and decode to an
// equal value, in both the full and the bare form.
TEST(AgentJson, QueueElementReadsBackAsWritten) {
    const struct {
        const char* what;
        Pending p;
    } cases[] = {
        {"full", {fullSample(), makeSensorStatus(associatedReading(), "192.168.1.1", std::string("x"))}},
        {"bare", {makeSample(WiFiReading{}, 7), makeSensorStatus(WiFiReading{}, std::nullopt, std::nullopt)}},
    };
    for (const auto& c : cases) {
        // encodeRecord gives nullopt when the JSON cannot be written.
        auto text = encodeRecord(toJson(c.p));
        ASSERT_TRUE(text) << c.what;
        EXPECT_EQ(text->find('\n'), std::string::npos);
        EXPECT_EQ(text->find(' '), std::string::npos) << *text;
        // The written text is parsed again, so both the writer and decodePending are checked.
        auto back = decodePending(Json::parse(*text));
        ASSERT_TRUE(back) << c.what;
        EXPECT_EQ(*back, c.p) << c.what;
    }
    const auto text = *encodeRecord(toJson(fullSample()));
    // Forward slashes are written escaped as "\/", which JSON readers take back as plain slashes.
    EXPECT_NE(text.find(R"(https:\/\/example.com\/a?b=c\/d)"), std::string::npos) << text;

    // A real that is not finite, or text that is not UTF-8, cannot be written at all.
    Sample bad = fullSample();
    // Infinity in any real member, here dns_lookup_ms, makes the whole record unwritable.
    bad.dns_lookup_ms = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(encodeRecord(toJson(bad)));
    EXPECT_FALSE(encodeRecord(Json{{"k", std::string("\xff")}}));
}

// The Python script compares the decoded values against a literal and also checks that integer
// members stay Python ints and the rate stays a float, so the number format matters, not only the
// values.
TEST(AgentJson, PythonReadsTheSampleAsMeant) {
    test::TempDir dir;
    const Sample s = fullSample();
    // The error text holds non-ASCII characters, a slash and quotes, all of which must survive
    // escaping.
    IngestBody body{{s}, makeSensorStatus(associatedReading(), "192.168.1.1", std::string("\xC3\xA9t\xC3\xA9 / \"q\""))};
    // The expected agent_version in the script must equal sensor::AgentVersion::agentVersion for
    // this test to pass.
    test::writeFile(dir.path() / "body.json", *encodeRecord(toJson(body)));
    // Python's json reads the text; its repr of each value is compared with what we meant.
    const std::string script = R"(
import json, sys
b = json.load(open(sys.argv[1], encoding="utf-8"))
s = b["samples"][0]
want = {
  "schema": "wlanpi-v1", "timestamp": 1700000000123, "associated": True, "signal_dbm": -58,
  "tx_rate_mbps": 573.5, "frequency_mhz": 5180, "channel": 36, "bssid": "aa:bb:cc:00:11:22",
  "gateway": {"sent": 20, "received": 19, "rtt_ms": 1.25, "jitter_ms": 0.1, "target": "192.168.1.1"},
  "internet": {"sent": 20, "received": 0, "target": "1.1.1.1"},
  "speed": {"timestamp": 1700000000999, "download_mbps": 123.456789012345, "upload_mbps": 0.1 + 0.2},
  "dns_lookup_ms": 12.000000000000002,
  "http_loads": [{"id": "t1", "url": "https://example.com/a?b=c/d", "ms": 87.5}, {"url": "http://x/", "ms": 0}],
}
assert s == want, (s, want)
assert all(type(s[k]) is int for k in ("timestamp", "signal_dbm", "frequency_mhz", "channel"))
assert type(s["tx_rate_mbps"]) is float
st = b["status"]
assert st == {"agent_version": "mac-0.5.0", "interface": "wlan0", "gateway_ip": "192.168.1.1",
              "network_name": "Lab", "last_error": "\u00e9t\u00e9 / \"q\""}, st
print("ok")
)";
    test::writeFile(dir.path() / "check.py", script);
    test::ChildProcess py({"/usr/bin/python3", (dir.path() / "check.py").string(), (dir.path() / "body.json").string()});
    // A nullopt status means the script did not finish within 120 s.
    auto status = py.wait(std::chrono::seconds(120));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << py.errors();
    // The script prints "ok" only after every assertion held.
    EXPECT_EQ(py.output(), "ok\n");
}

}  // namespace
}  // namespace ferrowave::agent
