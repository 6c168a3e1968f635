// The run cycle in-process, with a scripted radio and probes and the real monitoring client
// talking HTTPS to the fake service, so that runs can be given their own clock.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "agent/SensorEngine.h"
#include "agent/UploadQueue.h"
#include "tests/agent-run/FakeService.h"

using namespace ferrowave;
using namespace ferrowave::agent;
namespace fs = std::filesystem;

namespace {

class StaticReading final : public WiFiReadingProvider {
public:
    WiFiReading read() override {
        WiFiReading r;
        r.associated = true;
        r.interfaceName = "wlan0";
        r.ssid = "Lab";
        r.rssi = -60;
        return r;
    }
};

// Probes that answer at once: no route, nothing pinged or loaded, and a speed test whose result
// is scripted.
class QuickProbes final : public Probing {
public:
    explicit QuickProbes(bool speedWorks) : speedWorks_(speedWorks) {}
    std::optional<GatewayRoute> gatewayRoute() override { return std::nullopt; }
    std::optional<PingLeg> ping(const std::string&) override { return std::nullopt; }
    std::optional<double> dnsMillis() override { return 3.5; }
    std::optional<std::pair<double, long>> load(const Target&) override { return std::nullopt; }
    std::optional<SpeedResult> speed() override {
        ++speedTests;
        if (!speedWorks_) return std::nullopt;
        return SpeedResult{1, 100.0, 20.0};
    }
    int speedTests = 0;

private:
    bool speedWorks_;
};

struct Rig {
    test::TempDir dir;
    test::FakeService service;
    QuickProbes* probes = nullptr;
    std::ostringstream out;
    std::unique_ptr<SensorEngine> engine;

    explicit Rig(bool speedWorks = true) {
        auto p = std::make_unique<QuickProbes>(speedWorks);
        probes = p.get();
        engine = std::make_unique<SensorEngine>(std::make_unique<StaticReading>(), std::move(p),
                                                std::make_unique<APIClient>(curlTransport(service.caFile().string())),
                                                LocalStore(folder()), std::vector<std::string>{"127.0.0.3", "127.0.0.4"}, out);
        engine->setLogFolder(dir.path() / "Logs");
        config(Json{{"apiBase", service.base()}, {"token", service.token()}});
    }
    fs::path folder() const { return dir.path() / "agent"; }
    fs::path log() const { return dir.path() / "Logs" / "tessaly-sensor.log"; }
    LocalStore store() const { return LocalStore(folder()); }
    void config(const Json& j) { test::writeFile(folder() / "config.json", j.dump()); }
    ReadingStatus run(std::int64_t now) {
        auto s = engine->run(now, log());
        if (!s) throw std::runtime_error("the run found the lock taken");
        return *s;
    }
};

Pending sampleAt(std::int64_t t) {
    Pending p;
    p.sample.timestamp = t;
    p.sample.associated = true;
    p.status.agent_version = "mac-0.4.0";
    return p;
}

constexpr std::int64_t kStart = 1'800'000'000'000;
constexpr std::int64_t kWeek = 604'800'000;

}  // namespace

TEST(AgentRunCycle, SpeedTestFallsDueEveryTwoHours) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> lastSpeedAgo;
        bool works;
        bool runs;
    } cases[] = {
        {"never taken", std::nullopt, true, true},   {"just under two hours", 7'199'999, true, false},
        {"two hours", 7'200'000, true, true},        {"in the future", -1000, true, false},
        {"taken but failed", std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.works);
        Json config{{"apiBase", rig.service.base()}, {"token", rig.service.token()}};
        if (c.lastSpeedAgo) config["lastSpeedAt"] = kStart - *c.lastSpeedAgo;
        rig.config(config);
        rig.run(kStart);
        EXPECT_EQ(rig.probes->speedTests, c.runs ? 1 : 0);
        const auto stored = parseJson(test::readFile(rig.folder() / "config.json")).value();
        const Json expected = (c.runs && c.works) ? Json(kStart) : (c.lastSpeedAgo ? Json(kStart - *c.lastSpeedAgo) : Json());
        EXPECT_EQ(stored.value("lastSpeedAt", Json()), expected);
    }
}

TEST(AgentRunCycle, OutcomesAcrossTheUploadLoop) {
    {
        // Eight attempts already in the last minute and two samples queued: one more is allowed.
        Rig rig;
        rig.store().saveQueue({sampleAt(kStart - 2000)});
        rig.store().saveUploadTimes(std::vector<std::int64_t>(8, kStart - 59'000));
        const auto s = rig.run(kStart);
        EXPECT_EQ(s.lastOutcome, "queued");
        EXPECT_EQ(s.message, kMsgQueued);
        EXPECT_EQ(s.pending, 1);
        EXPECT_EQ(s.lastUploadAt, kStart);
        EXPECT_EQ(rig.store().readUploadTimes().size(), 9u);
        EXPECT_EQ(rig.out.str(), "Readings queued.\n");
    }
    {
        // Accepted, then the token is refused: the refused head stays, the upload is recorded.
        Rig rig;
        rig.store().saveQueue({sampleAt(kStart - 2000)});
        rig.service.behave({{"ingest", {{"sequence", Json::array({Json::object(), {{"status", 401}}})}}}});
        const auto s = rig.run(kStart);
        EXPECT_EQ(s.lastOutcome, "token_rejected");
        EXPECT_EQ(s.lastUploadAt, kStart);
        ASSERT_EQ(rig.store().readQueue().size(), 1u);
        EXPECT_EQ(rig.store().readQueue()[0].sample.timestamp, kStart);
        // The next run carries the earlier upload time over when nothing is accepted.
        rig.service.behave({{"ingest", {{"status", 503}}}});
        const auto next = rig.run(kStart + 60'000);
        EXPECT_EQ(next.lastOutcome, "offline");
        EXPECT_EQ(next.lastUploadAt, kStart);
        EXPECT_EQ(next.pending, 2);
    }
    {
        // A queue file with one element that no longer decodes: the others survive the run, the
        // file as it was stays beside the queue, and the log says once what was left out.
        Rig rig;
        Json bad = toJson(sampleAt(kStart - 3000));
        bad["sample"].erase("timestamp");
        const std::string original = Json::array({toJson(sampleAt(kStart - 4000)), bad, toJson(sampleAt(kStart - 2000))}).dump();
        test::writeFile(rig.folder() / "queue.json", original);
        rig.service.behave({{"ingest", {{"status", 429}}}});
        const auto s = rig.run(kStart);
        EXPECT_EQ(s.lastOutcome, "rate_limited");
        EXPECT_EQ(s.pending, 3);  // the two readable ones and the new sample
        const std::string kept = "queue.json.damaged-" + std::to_string(kStart);
        EXPECT_EQ(test::readFile(rig.folder() / kept), original);
        const std::string log = test::readFile(rig.log());
        EXPECT_EQ(log, std::to_string(kStart) + " note queue.json: 1 element that could not be read was left out, the others stay queued; " +
                           "the file as it was is kept as " + kept + "\n" + std::to_string(kStart) + " rate_limited pending=3\n");
    }
}

TEST(AgentRunCycle, AWeekOfSamplesDrainsWithinTheRateLimit) {
    Rig rig;
    // A week offline: a sample every half hour, the oldest an hour inside the seven days.
    std::vector<Pending> week;
    for (std::int64_t t = kStart - kWeek + 3'600'000; t < kStart; t += 1'800'000) week.push_back(sampleAt(t));
    rig.store().saveQueue(week);
    std::set<std::int64_t> expected;
    for (const auto& p : week) expected.insert(p.sample.timestamp);

    // Along the way the service refuses for every reason that keeps a sample, refuses one sample
    // for good, and once loses its answer after storing the sample.
    const std::map<int, Json> trouble{
        {2, {{"ingest", {{"sequence", Json::array({Json::object(), {{"status", 429}}})}}}}},
        {4, {{"ingest", {{"sequence", Json::array({{{"status", 500}}})}}}}},
        {6, {{"ingest", {{"sequence", Json::array({Json::object(), Json::object(), {{"closeWithoutAnswer", true}}})}}}}},
        {8, {{"ingest", {{"sequence", Json::array({{{"status", 401}}})}}}}},
        {10, {{"ingest", {{"sequence", Json::array({{{"status", 403}}})}}}}},
        {12, {{"ingest", {{"sequence", Json::array({{{"status", 400}}})}}}}},
        {14, {{"ingest", {{"sequence", Json::array({{{"hang", false}, {"status", 502}}})}}}}},
    };
    std::vector<std::pair<std::int64_t, std::size_t>> attemptsByRun;  // (run time, ingest requests)
    std::int64_t now = kStart;
    std::size_t seen = 0;
    std::optional<std::int64_t> refusedForGood;
    for (int run = 0; run < 200; ++run) {
        if (auto t = trouble.find(run); t != trouble.end()) rig.service.behave(t->second);
        else if (trouble.count(run - 1)) rig.service.behave(Json::object());
        const auto status = rig.run(now);
        expected.insert(now);  // each run adds its own sample
        const auto ingests = rig.service.requests("ingest");
        attemptsByRun.emplace_back(now, ingests.size() - seen);
        for (std::size_t i = seen; i < ingests.size(); ++i)
            if (ingests[i]["answered"] == 400)
                refusedForGood = parseJson(ingests[i]["body"].get<std::string>()).value()["samples"][0]["timestamp"].get<std::int64_t>();
        seen = ingests.size();
        if (status.pending == 0) break;
        now += 20'000;  // runs closer together than the window: the window spans three of them
    }
    ASSERT_EQ(rig.store().readQueue().size(), 0u) << "the queue did not drain";

    // Never more than nine attempts in any rolling minute of the agent's clock.
    for (std::size_t i = 0; i < attemptsByRun.size(); ++i) {
        std::size_t inWindow = 0;
        for (std::size_t j = 0; j <= i; ++j)
            if (attemptsByRun[i].first - attemptsByRun[j].first < 60'000) inWindow += attemptsByRun[j].second;
        EXPECT_LE(inWindow, 9u) << "at run " << i;
    }

    // Everything arrived exactly once, except the sample refused for good; the only sample sent
    // twice is the one whose answer was lost after the service had stored it.
    std::map<std::int64_t, int> sent;
    std::vector<std::int64_t> duplicates;
    for (const auto& r : rig.service.requests("ingest")) {
        if (!r.contains("timestamps")) continue;  // refused before the store (401, 403, 429 ...)
        for (const auto& t : r["timestamps"]) ++sent[t.get<std::int64_t>()];
        for (const auto& t : r["duplicates"]) duplicates.push_back(t.get<std::int64_t>());
    }
    std::set<std::int64_t> stored;
    for (const auto& [t, n] : sent) stored.insert(t);
    ASSERT_TRUE(refusedForGood);
    expected.erase(*refusedForGood);
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(duplicates.size(), 1u);
    std::size_t sentTwice = 0;
    for (const auto& [t, n] : sent) sentTwice += n > 1 ? 1 : 0;
    EXPECT_EQ(sentTwice, duplicates.size());
}

TEST(AgentRunCycle, ElementsNotSentAreWrittenBackAsTheyWereRead) {
    Rig rig;
    // Twenty elements in a form the agent would not write itself: members in another order, white
    // space, an unescaped "/", a member it does not know. Only the new sample is encoded anew.
    std::vector<std::string> elements;
    for (int i = 0; i < 20; ++i)
        elements.push_back("{ \"status\": {\"network_name\": \"Lab/5G\", \"agent_version\": \"mac-0.4.0\"},\n  \"sample\": "
                           "{\"later\": [1, {\"x\": null}], \"associated\": true, \"schema\": \"wlanpi-v1\", \"timestamp\": " +
                           std::to_string(kStart - 100'000 + i * 1000) + "} }");
    std::string file = "[\n";
    for (const auto& e : elements) file += (file.size() > 2 ? ",\n" : "") + e;
    test::writeFile(rig.folder() / "queue.json", file + "\n]\n");

    const auto s = rig.run(kStart);
    EXPECT_EQ(s.lastOutcome, "queued");
    EXPECT_EQ(s.pending, 12);  // nine sent within the minute, eleven left and this run's own
    std::vector<std::int64_t> sent;
    for (const auto& r : rig.service.requests("ingest"))
        for (const auto& t : r["timestamps"]) sent.push_back(t.get<std::int64_t>());
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_EQ(sent.front(), kStart - 100'000);
    EXPECT_EQ(sent.back(), kStart - 100'000 + 8000);

    std::string untouched = "[";
    for (std::size_t i = 9; i < elements.size(); ++i) untouched += elements[i] + ",";
    const std::string written = test::readFile(rig.folder() / "queue.json");
    ASSERT_TRUE(written.starts_with(untouched)) << written;
    const auto last = parseJson(written.substr(untouched.size(), written.size() - untouched.size() - 1));
    ASSERT_TRUE(last);
    EXPECT_EQ(decodePending(*last).value().sample.timestamp, kStart);
    EXPECT_EQ(encodeRecord(*last), written.substr(untouched.size(), written.size() - untouched.size() - 1));

    // The file written back reads as it did: the next run sends the tenth element next, decoded
    // from the text kept.
    rig.run(kStart + 60'000);
    const auto ingests = rig.service.requests("ingest");
    ASSERT_GT(ingests.size(), 9u);
    const auto body = parseJson(ingests[9]["body"].get<std::string>()).value();
    EXPECT_EQ(body["samples"][0]["timestamp"], kStart - 100'000 + 9000);
    EXPECT_EQ(body["status"]["network_name"], "Lab/5G");
    EXPECT_FALSE(body["samples"][0].contains("later"));
}
