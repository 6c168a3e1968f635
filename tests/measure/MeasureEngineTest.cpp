/*
 * Unit tests for the measurement engine, driven through fakes of its clock, link sampler, gateway
 * finder and pinger. The first group runs whole measurements and checks three things: which dwell
 * lengths are accepted, when readings are taken, how pings are planned and run in parallel, and
 * when a run is refused as not on Wi-Fi or busy. The second group calls the static JSON builder
 * directly with hand-made samples and ping legs. That group checks privacy, roaming, BSSID
 * handling, rounding and the complete object layout.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/measure/MeasureEngine.h"
#include "tests/measure/MeasureFakes.h"

namespace ferrowave {
namespace {

using test::FakeClock;
using test::FakeGateway;
using test::FakePinger;
using test::FakeSampler;
using test::pingText;
using test::wifiSample;

// One fresh engine wired to its fakes. The authorisation lambda captures `this`, so a Rig must
// stay where it was built for as long as its engine is used.
struct Rig {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeSampler> sampler;
    std::shared_ptr<FakeGateway> gateway;
    std::shared_ptr<FakePinger> pinger = std::make_shared<FakePinger>();
    bool authorised = true;
    std::unique_ptr<MeasureEngine> engine;

    // By default the queue is empty, so every reading returns the fallback Wi-Fi sample, and a
    // gateway address is reported.
    explicit Rig(std::deque<std::optional<LinkSample>> samples = {}, std::optional<std::string> gw = "192.168.1.1",
                 std::optional<LinkSample> fallback = wifiSample()) {
        sampler = std::make_shared<FakeSampler>(clock, std::move(samples), std::move(fallback));
        gateway = std::make_shared<FakeGateway>(std::move(gw));
        pinger->outputs = {{"192.168.1.1", pingText(15, 15, {2, 4})},
                           {"127.0.0.2", pingText(15, 14, {20})},
                           {"127.0.0.3", pingText(15, 15, {30, 31})}};
        // The last argument names the two internet targets. These are pinged without binding to an
        // interface.
        engine = std::make_unique<MeasureEngine>(sampler, gateway, pinger, clock, std::make_shared<test::FixedDeviceID>(),
                                                 "1.2 (3)", [this] { return authorised; },
                                                 std::array<std::string, 2>{"127.0.0.2", "127.0.0.3"});
    }
};

// Accepted dwell lengths run from 3000 to 15000 ms inclusive. Anything outside that range,
// including negative values, fails.
TEST(MeasureEngine, DwellBounds) {
    const struct {
        std::int64_t dwell;
        MeasureResult::Kind kind;
    } cases[] = {{2999, MeasureResult::Kind::failed},
                 {15001, MeasureResult::Kind::failed},
                 {-1, MeasureResult::Kind::failed},
                 {3000, MeasureResult::Kind::complete},
                 {15000, MeasureResult::Kind::complete}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dwell);
        Rig rig;
        EXPECT_EQ(rig.engine->measure(c.dwell, "req").kind, c.kind);
        if (c.kind == MeasureResult::Kind::failed) {
            // A rejected dwell fails before the first reading, so the sampler records no call.
            EXPECT_TRUE(rig.sampler->times.empty());
        }
        EXPECT_FALSE(rig.engine->isBusy());
    }
}

// A reading is taken at each whole second before the dwell ends, so 3500 ms gives readings at 0 to
// 3. Each ping sends floor(dwell / 200 ms) packets, giving 15, 17 or 75. Its timeout is dwell +
// 2500 ms.
TEST(MeasureEngine, ReadingScheduleAndPingPlan) {
    const struct {
        std::int64_t dwell;
        std::vector<double> sampleAt;
        std::int64_t count;
        std::int64_t timeout;
    } cases[] = {
        {3000, {0, 1, 2}, 15, 5500},
        {3500, {0, 1, 2, 3}, 17, 6000},
        {15000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 75, 17500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dwell);
        Rig rig;
        auto result = rig.engine->measure(c.dwell, "req");
        ASSERT_EQ(result.kind, MeasureResult::Kind::complete);
        ASSERT_EQ(rig.sampler->times.size(), c.sampleAt.size());
        for (std::size_t i = 0; i < c.sampleAt.size(); ++i) EXPECT_NEAR(rig.sampler->times[i], c.sampleAt[i], 1e-6);
        // The dwell ends exactly at its length on the engine's clock.
        EXPECT_NEAR(rig.clock->uptime() - FakeClock::kStart, c.dwell / 1000.0, 1e-6);
        // The gateway is looked up once, using the interface name from the first sample.
        EXPECT_EQ(rig.gateway->asked, std::vector<std::string>{"wlan0"});
        auto calls = rig.pinger->calls();
        ASSERT_EQ(calls.size(), 3u);
        std::map<std::string, test::PingCall> byTarget;
        for (auto& call : calls) byTarget.emplace(call.target, call);
        for (auto& [target, call] : byTarget) {
            EXPECT_EQ(call.count, c.count);
            EXPECT_DOUBLE_EQ(call.interval, 0.2);
            EXPECT_EQ(call.timeoutMs, c.timeout);
        }
        // Only the gateway ping is bound to the Wi-Fi interface. The internet pings use the
        // default route.
        EXPECT_EQ(byTarget.at("192.168.1.1").interfaceName, std::optional<std::string>("wlan0"));
        EXPECT_EQ(byTarget.at("127.0.0.2").interfaceName, std::nullopt);
        EXPECT_EQ(byTarget.at("127.0.0.3").interfaceName, std::nullopt);
        EXPECT_EQ(result.json["link"]["samples"], c.sampleAt.size());
    }
}

// Deadlines come from the start time plus whole seconds. They do not come from when the previous
// reading ended, so a slow sampler catches up instead of drifting.
TEST(MeasureEngine, SlowReadingDoesNotShiftLaterDeadlines) {
    Rig rig;
    rig.sampler->slowReading = 1.5;  // every reading takes 1.5 s of the engine's clock
    ASSERT_EQ(rig.engine->measure(5000, "req").kind, MeasureResult::Kind::complete);
    // The start marks follow the first reading (1.5). One sleep to the first deadline (2.5);
    // every later deadline (3.5, 4.5, 5.5, 6.5) has passed when it comes up, so the readings
    // follow each other without sleeping.
    ASSERT_EQ(rig.sampler->times.size(), 5u);
    // The third reading, at 5.5, is not checked but follows the same pattern: each late reading
    // starts when the one before it returns.
    EXPECT_NEAR(rig.sampler->times[1], 2.5, 1e-6);
    EXPECT_NEAR(rig.sampler->times[2], 4.0, 1e-6);
    EXPECT_NEAR(rig.sampler->times[4], 7.0, 1e-6);
    EXPECT_EQ(rig.clock->sleepLog(), std::vector<std::int64_t>{1000});
}

// Only the first sample decides whether the device is on Wi-Fi. It must exist, have a non-empty
// interface name and be associated. A missing SSID is allowed.
TEST(MeasureEngine, NotOnWiFi) {
    LinkSample emptyName = wifiSample();
    emptyName.interfaceName = "";
    LinkSample notAssociated = wifiSample();
    notAssociated.associated = false;
    LinkSample noSSID = wifiSample();
    noSSID.ssid.reset();
    // An RSSI of 0 is not counted as a signal. With the fallback having no RSSI, no sample
    // supplies a negative value, and the run is refused.
    LinkSample positive = wifiSample(0);
    const struct {
        const char* name;
        std::deque<std::optional<LinkSample>> samples;
        std::optional<LinkSample> fallback;
        MeasureResult::Kind kind;
    } cases[] = {
        {"no first sample", {std::nullopt}, wifiSample(), MeasureResult::Kind::notOnWiFi},
        {"empty interface name", {emptyName}, wifiSample(), MeasureResult::Kind::notOnWiFi},
        {"not associated", {notAssociated}, wifiSample(), MeasureResult::Kind::notOnWiFi},
        {"no SSID still measures", {noSSID}, wifiSample(), MeasureResult::Kind::complete},
        {"no negative RSSI in any valid sample", {positive}, wifiSample(std::nullopt), MeasureResult::Kind::notOnWiFi},
        {"later samples missing are skipped", {wifiSample()}, std::nullopt, MeasureResult::Kind::complete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.samples, "192.168.1.1", c.fallback);
        EXPECT_EQ(rig.engine->measure(3000, "req").kind, c.kind);
        EXPECT_FALSE(rig.engine->isBusy());
    }
}

// Interface name and association are checked on the first sample only. Later samples still count
// even when their interface name is empty.
TEST(MeasureEngine, LaterSampleWithEmptyInterfaceNameCountsAsValid) {
    LinkSample later = wifiSample(-70);
    later.interfaceName = "";
    Rig rig({wifiSample(-50), later, later});
    auto r = rig.engine->measure(3000, "req");
    ASSERT_EQ(r.kind, MeasureResult::Kind::complete);
    EXPECT_EQ(r.json["link"]["samples"], 3);
    // The reported interface follows a later sample, not the first, so here it is empty.
    EXPECT_EQ(r.json["snapshot"]["interface"], "");
}

TEST(MeasureEngine, LegsFromThePings) {
    {
        Rig rig;
        auto r = rig.engine->measure(3000, "req");
        ASSERT_EQ(r.kind, MeasureResult::Kind::complete);
        EXPECT_EQ(r.json["snapshot"]["local"]["target"], "192.168.1.1");
        // 3.0 is the mean of the gateway's two reply times, 2 and 4 ms.
        EXPECT_EQ(r.json["snapshot"]["local"]["latencyMs"], 3.0);
        // 127.0.0.3 loses nothing, so it beats the faster 127.0.0.2.
        EXPECT_EQ(r.json["snapshot"]["internet"]["target"], "127.0.0.3");
    }
    {
        SCOPED_TRACE("no gateway: only the internet pings");
        Rig rig({}, std::nullopt);
        auto r = rig.engine->measure(3000, "req");
        ASSERT_EQ(r.kind, MeasureResult::Kind::complete);
        // Without a gateway address no local ping is started, and the snapshot omits "local".
        EXPECT_EQ(rig.pinger->calls().size(), 2u);
        EXPECT_FALSE(r.json["snapshot"].contains("local"));
        EXPECT_TRUE(r.json["snapshot"].contains("internet"));
    }
    {
        SCOPED_TRACE("a pinger without output");
        Rig rig;
        rig.pinger->outputs.clear();
        auto r = rig.engine->measure(3000, "req");
        ASSERT_EQ(r.kind, MeasureResult::Kind::complete);
        // A ping that returns no text produces no leg, and its key is left out rather than written
        // as null.
        EXPECT_FALSE(r.json["snapshot"].contains("local"));
        EXPECT_FALSE(r.json["snapshot"].contains("internet"));
    }
}

TEST(MeasureEngine, PingLegsRunConcurrently) {
    Rig rig;
    rig.pinger->delay = std::chrono::milliseconds(300);
    ASSERT_EQ(rig.engine->measure(3000, "req").kind, MeasureResult::Kind::complete);
    // All three pings were in flight at the same moment. With a 300 ms real delay each, that only
    // happens if they overlap.
    EXPECT_EQ(rig.pinger->maxInFlight(), 3);
}

TEST(MeasureEngine, PingBudgetRunsOnRealTime) {
    // The engine's clock does not wait at all, yet pings slower than dwell + 2.5 s of real time
    // make the measurement fail.
    Rig rig;
    rig.pinger->gated = true;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.engine->measure(3000, "req").kind, MeasureResult::Kind::failed);
    const auto took = std::chrono::steady_clock::now() - started;
    // Releasing afterwards lets the blocked fake ping threads return.
    rig.pinger->release();
    // The timeout for a 3000 ms dwell is 5500 ms of wall time. The lower bound leaves some slack
    // below that.
    EXPECT_GE(took, std::chrono::milliseconds(5400));
    EXPECT_FALSE(rig.engine->isBusy());
}

TEST(MeasureEngine, SecondMeasurementIsBusyAndLeavesTheFirstAlone) {
    Rig rig;
    rig.pinger->gated = true;
    auto first = std::async(std::launch::async, [&] { return rig.engine->measure(3000, "first"); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits, for at most 5 s, until all three pings of the first run have started, so the run is
    // surely in progress.
    while (rig.pinger->calls().size() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(rig.engine->isBusy());
    // The second request is refused at once. It must not reset or join the first run.
    EXPECT_EQ(rig.engine->measure(3000, "second").kind, MeasureResult::Kind::busy);
    rig.pinger->release();
    auto r = first.get();
    ASSERT_EQ(r.kind, MeasureResult::Kind::complete);
    EXPECT_EQ(r.json["snapshot"]["sessionId"], "first");
    EXPECT_FALSE(rig.engine->isBusy());
    // Still three calls, so the refused request started no pings of its own.
    EXPECT_EQ(rig.pinger->calls().size(), 3u);
}

// --- the measurement JSON ---

LinkSample at(const char* bssid, std::int64_t rssi = -60, const char* ssid = "Office") {
    // Builds a sample with a given BSSID, RSSI and SSID. A null pointer makes that field absent.
    return wifiSample(rssi, bssid ? std::optional<std::string>(bssid) : std::nullopt,
                      ssid ? std::optional<std::string>(ssid) : std::nullopt);
}

Json build(const std::vector<LinkSample>& samples, bool authorised, std::optional<PingLeg> local = std::nullopt,
           std::optional<PingLeg> a = std::nullopt, std::optional<PingLeg> b = std::nullopt) {
    std::vector<std::int64_t> rssi;
    for (const auto& s : samples)
        if (s.rssi && *s.rssi < 0) rssi.push_back(*s.rssi);
    // The window is 10 s long. The WholeObject test expects observedAt at its midpoint, 5 s in.
    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
    return MeasureEngine::measurementJson(samples, rssi, {start, start + std::chrono::seconds(10)}, local, a, b, "req-1",
                                          "dev", "1.2 (3)", authorised);
}

TEST(MeasureResultJson, PrivacyAndRoaming) {
    const struct {
        const char* name;
        std::vector<LinkSample> samples;
        bool authorised;
        Json ssid, bssid, seen;
        bool roamed;
    } cases[] = {
        {"not authorised hides names", {at("aa:aa:aa:aa:aa:01"), at("aa:aa:aa:aa:aa:02")}, false, nullptr, nullptr,
         Json::array(), false},
        {"A B A", {at("aa:aa:aa:aa:aa:01"), at("aa:aa:aa:aa:aa:02"), at("aa:aa:aa:aa:aa:01")}, true, "Office",
         "aa:aa:aa:aa:aa:01", Json{"aa:aa:aa:aa:aa:01", "aa:aa:aa:aa:aa:02"}, true},
        {"last without BSSID keeps the latest one", {at("aa:aa:aa:aa:aa:01"), at(nullptr)}, true, "Office",
         "aa:aa:aa:aa:aa:01", Json{"aa:aa:aa:aa:aa:01"}, false},
        {"case folds to one", {at("AA:BB:CC:DD:EE:FF"), at("aa:bb:cc:dd:ee:ff")}, true, "Office", "aa:bb:cc:dd:ee:ff",
         Json{"aa:bb:cc:dd:ee:ff"}, false},
        {"hyphens and short groups dropped", {at("aa-bb-cc-dd-ee-ff"), at("a:b:c:d:e:f")}, true, "Office", nullptr,
         Json::array(), false},
        {"last present SSID", {at("aa:aa:aa:aa:aa:01", -60, "First"), at("aa:aa:aa:aa:aa:01", -60, nullptr)}, true,
         "First", "aa:aa:aa:aa:aa:01", Json{"aa:aa:aa:aa:aa:01"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case checks the SSID in both the snapshot and link sections, plus the latest BSSID,
        // the list of BSSIDs seen, and the roaming flag.
        Json j = build(c.samples, c.authorised);
        EXPECT_EQ(j["snapshot"]["ssid"], c.ssid);
        EXPECT_EQ(j["link"]["ssid"], c.ssid);
        EXPECT_EQ(j["snapshot"]["bssid"], c.bssid);
        EXPECT_EQ(j["link"]["bssidsSeen"], c.seen);
        // Roaming means more than one distinct valid BSSID, as in A B A. It is reported false when
        // the run is not authorised, because names are hidden.
        EXPECT_EQ(j["snapshot"]["quality"]["roamed"], c.roamed);
    }
}

TEST(MeasureResultJson, NumbersAndLinkValues) {
    {
        Json j = build({at("aa:aa:aa:aa:aa:01", -60), at("aa:aa:aa:aa:aa:01", -60), at("aa:aa:aa:aa:aa:01", -60),
                        at("aa:aa:aa:aa:aa:01", -61)},
                       true);
        // The mean of -60, -60, -60 and -61 is -60.25, which rounds to -60.3. spreadDb is max
        // minus min, so -60 minus -61 gives 1.
        EXPECT_EQ(j["link"]["rssi"], (Json{{"mean", -60.3}, {"min", -61}, {"max", -60}, {"spreadDb", 1}}));
        EXPECT_EQ(j["link"]["noiseDbm"], -92);
        EXPECT_EQ(j["link"]["txRateMbps"], 866.7);
        EXPECT_EQ(j["link"]["band"], "5");
        EXPECT_EQ(j["link"]["channel"], 36);
        EXPECT_EQ(j["link"]["channelWidthMhz"], 80);
        EXPECT_EQ(j["link"]["phy"], "Wi-Fi 5");
    }
    {
        LinkSample s = at("aa:aa:aa:aa:aa:01", -70);
        // A noise of 0 and a transmit rate of 0 are treated as absent. So are the unknown band "7"
        // and a missing channel, and all four become null.
        s.noise = 0;
        s.txRate = 0.0;
        s.band = "7";
        s.channel.reset();
        Json j = build({s}, true);
        EXPECT_EQ(j["link"]["rssi"], (Json{{"mean", -70.0}, {"min", -70}, {"max", -70}, {"spreadDb", 0}}));
        EXPECT_TRUE(j["link"]["noiseDbm"].is_null());
        EXPECT_TRUE(j["link"]["txRateMbps"].is_null());
        EXPECT_TRUE(j["link"]["band"].is_null());
        EXPECT_TRUE(j["link"]["channel"].is_null());
    }
}

TEST(MeasureResultJson, WholeObject) {
    PingLeg local{15, 14, 1.23456, 0.5, "192.168.1.1"};
    PingLeg lossless{15, 15, std::nullopt, std::nullopt, "127.0.0.2"};
    // Packet loss is (15 - 14) / 15 = 6.667%, and latency rounds 1.23456 to 1.235. The lossless
    // leg has no latency and no jitter, so latency becomes null and the jitter key is dropped.
    Json j = build({at("aa:aa:aa:aa:aa:01")}, true, local, lossless, std::nullopt);
    const Json expected = Json::parse(R"J({
      "service": "ferrowave-measure", "version": 1, "app": {"version": "1.2 (3)"},
      "snapshot": {
        "supported": true, "status": "complete", "sessionId": "req-1",
        "device": {"id": "dev", "name": "Ferrowave for Linux", "kind": "walkora-computer"},
        "interface": "wlan0", "ssid": "Office", "bssid": "aa:aa:aa:aa:aa:01",
        "observedAt": "2026-01-01T00:00:05.000Z",
        "window": {"startedAt": "2026-01-01T00:00:00.000Z", "endedAt": "2026-01-01T00:00:10.000Z"},
        "speedtest": null, "quality": {"roamed": false},
        "local": {"target": "192.168.1.1", "sent": 15, "received": 14, "latencyMs": 1.235, "packetLossPct": 6.667,
                  "jitterMs": 0.5},
        "internet": {"target": "127.0.0.2", "sent": 15, "received": 15, "latencyMs": null, "packetLossPct": 0.0}
      },
      "link": {
        "samples": 1, "rssi": {"mean": -60.0, "min": -60, "max": -60, "spreadDb": 0}, "noiseDbm": -92,
        "txRateMbps": 866.7, "channel": 36, "band": "5", "channelWidthMhz": 80, "phy": "Wi-Fi 5",
        "ssid": "Office", "bssidsSeen": ["aa:aa:aa:aa:aa:01"]
      }
    })J");
    // On mismatch the actual object is printed with indentation.
    EXPECT_EQ(j, expected) << j.dump(2);
}

TEST(MeasureResultJson, RoundingHalvesAwayFromZero) {
    // -60.25 is exactly representable in binary, so this really tests a tie that rounds away from
    // zero.
    EXPECT_DOUBLE_EQ(MeasureEngine::rounded(-60.25, 1), -60.3);
    EXPECT_DOUBLE_EQ(MeasureEngine::rounded(2.5, 0), 3.0);
    EXPECT_DOUBLE_EQ(MeasureEngine::rounded(100.0 / 15.0, 3), 6.667);
}

TEST(MeasureResultJson, DateTextKeepsMilliseconds) {
    // 250 ms past a whole second must appear as ".250" in the text.
    const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600250LL));
    EXPECT_EQ(isoUtcMillis(t), "2026-01-01T00:00:00.250Z");
}

}  // namespace
}  // namespace ferrowave
