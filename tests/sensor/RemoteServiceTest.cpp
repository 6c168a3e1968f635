// The application's monitoring client and remote-scan poller against the fake monitoring service
// over HTTPS on 127.0.0.1, with an injected clock, radio and location; pairing from the
// application followed by a real agent run.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/ApiClient.h"
#include "app/sensor/RemoteEnvironment.h"
#include "app/sensor/RemoteScopelle.h"
#include "app/sensor/RemoteScopelleConfig.h"
#include "app/sensor/TessalyReadings.h"
#include "platform/executor/ManualExecutor.h"
#include "shared/sensor-support/SensorLogPoll.h"
#include "tests/agent-run/AgentWorld.h"
#include "tests/agent-run/FakeService.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starting value of the injected clock in every PollerWorld and the scan time expected in the
// first upload. The clock counts milliseconds: a five-minute interval falls due at kStart +
// 300000.
constexpr std::int64_t kStart = 1'800'000'000'000;

// Builds one scan entry whose BSSID ends in i as two hex digits and whose SSID is "Net" plus i, so
// i = 2 gives "...:02" and "Net2". The optional fields are present but null.
Json network(int i, int rssi) {
    // Holds the 17 characters of a BSSID for i from 0 to 255, plus the terminator.
    char b[18];
    std::snprintf(b, sizeof b, "02:00:00:00:00:%02x", i);
    return {{"bssid", b},     {"ssid", "Net" + std::to_string(i)}, {"band", "5"}, {"channel", 36}, {"rssi", rssi},
            {"channelWidthMhz", 80}, {"security", "WPA2 Personal"}, {"phy", "Wi-Fi 6"}, {"vendor", nullptr},
            {"clients", nullptr}, {"channelUtilPct", nullptr}, {"roamingR", nullptr}, {"roamingK", nullptr},
            {"roamingV", nullptr}, {"basicRatesMbps", Json::array()}};
}

// Collects the log lines of the client and the poller.
struct LogLines {
    // The sink can be called off the test's thread, so appends and take share this lock.
    std::mutex mutex;
    std::vector<std::string> lines;
    // The sink is process-wide, so only one LogLines should be live at a time. A second one
    // replaces the first's sink, and either destructor clears it for both.
    LogLines() {
        setSensorLogSink([this](const std::string& l) {
            std::lock_guard lock(mutex);
            lines.push_back(l);
        });
    }
    // Clears the sink so that no later log line reaches a destroyed object.
    ~LogLines() { setSensorLogSink({}); }
    // Returns every line since the previous take and empties the buffer, so each assertion sees
    // only the lines of the steps since then.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

// A RemoteScopelle wired to the fake service, a temporary home, a manual main queue and atomics.
// Tests change these between polls to move time, switch the radio or change location access.
class PollerWorld {
public:
    // Unset for the world's lifetime; the pairing test shows that with it set, pair sends nothing.
    // As the first member it is set before the service and poller exist and is restored after they
    // are gone.
    test::ScopedEnv live{"VRN_BUILD8_ACCEPTANCE", nullptr};
    test::FakeService service;
    test::TempDir home;
    // Collects what the poller posts to the main queue. Nothing posted runs until runPending, so
    // the note must be read through note() to be current.
    ManualExecutor main;
    // The poller's callbacks read these while the test assigns them between polls, hence atomics.
    std::atomic<std::int64_t> clock{kStart};
    std::atomic<bool> busy{false};
    std::atomic<int> location{kLocationAuthorizedAlways};
    std::atomic<bool> wifi{true};
    // Counts calls to the scan callback, so a test can tell a real scan from an answer that
    // carries only a reason.
    std::atomic<int> scans{0};
    // Counts reconcileReadings calls; the pairing tests expect exactly one after a pairing that is
    // saved, and none otherwise.
    std::atomic<int> reconciles{0};
    std::optional<std::string> ssid = "Lab";  // set before the poller runs
    // A supported scan with two networks; cases replace it to make the scan fail or come back
    // malformed.
    Json scanResult = {{"supported", true}, {"networks", {network(1, -40), network(2, -70)}}};
    std::unique_ptr<RemoteScopelle> poller;

    // Where the poller reads its pairing and schedule fields, and where configure and pairWith
    // write.
    fs::path config() const { return home.path() / ".config" / "vrn-tessaly-mac" / "config.json"; }
    fs::path logs() const { return home.path() / "Library" / "Logs" / "Ferrowave"; }

    // Without a default origin, pairing with no stored base goes to the fake service.
    explicit PollerWorld(std::optional<std::string> defaultOrigin = std::nullopt) {
        ScopelleDependencies d;
        d.transport = agent::curlTransport(service.caFile().string());
        d.configFile = config();
        d.logFolder = logs();
        d.statusFile = home.path() / ".config" / "vrn-tessaly-mac" / "status.json";
        // Reads the atomic clock, so assigning w.clock moves the poller's time.
        d.now = [this] { return clock.load(); };
        d.isRadioBusy = [this] { return busy.load(); };
        d.locationStatus = [this] { return location.load(); };
        d.wifiInterface = [this]() -> std::optional<wifi::InterfaceState> {
            wifi::InterfaceState s;
            s.name = "wlan0";
            s.powerOn = wifi.load();
            s.ssid = ssid;
            return s;
        };
        // Queues on the manual executor instead of running at once; see note().
        d.postToMain = [this](std::function<void()> fn) { main.post(std::move(fn)); };
        d.reconcileReadings = [this] { ++reconciles; };
        d.defaultOrigin = defaultOrigin.value_or(service.base());
        // Polls in these tests come from start and tick, never from waiting out this interval.
        d.interval = 1h;
        poller = std::make_unique<RemoteScopelle>(std::move(d));
        // The log-bundle test writes a log into this folder and has another process open its lock
        // file there, which needs the folder to exist.
        fs::create_directories(logs());
    }
    // Replaces the whole config file, so any field from earlier calls is gone.
    void configure(Json fields) { test::writeFile(config(), fields.dump()); }
    // Writes the fake's base and token, then the extra fields; a key given in more overrides the
    // same key, e.g. {"scanIntervalMinutes", 0}.
    void pairWith(Json more = Json::object()) {
        Json f = {{"apiBase", service.base()}, {"token", service.token()}};
        for (auto& [k, v] : more.items()) f[k] = v;
        configure(f);
    }
    // The scan callback counts calls and returns scanResult; the other two callbacks do nothing.
    // drain waits for the first poll, which start runs at once.
    void start() {
        poller->start([this] {
            ++scans;
            return scanResult;
        }, [] {}, [](const std::string&) {});
        poller->drain();
    }
    // One tick, then drain, so the test sees the requests of exactly that poll.
    void poll() {
        poller->tick();
        poller->drain();
    }
    // Route names of every request the fake saw, in arrival order; a request without a string
    // route shows as "none".
    std::vector<std::string> routes() const {
        std::vector<std::string> out;
        for (const auto& r : service.requests()) out.push_back(r.value("route", Json("none")).is_string() ? r["route"].get<std::string>() : "none");
        return out;
    }
    // Parsed bodies of the env-upload requests, oldest first.
    std::vector<Json> uploads() const {
        std::vector<Json> out;
        for (const auto& r : service.requests("env-upload")) out.push_back(*parseJson(r.at("body").get<std::string>()));
        return out;
    }
    // Runs queued main-queue work first, because the poller publishes its note there.
    std::string note() {
        main.runPending();
        return poller->note();
    }
    // Dereferences the read, so the config file must exist and parse when this is called.
    std::optional<std::int64_t> lastScan() const { return RemoteScopelleConfig::read(config())->lastEnvScanAt(); }
};

using Routes = std::vector<std::string>;

// Each case builds a fresh world and runs a start and one tick; not even the log-bundle poll may
// reach the service.
TEST(RemotePoller, NothingIsSentUnlessPairedWithAnHttpsBase) {
    struct Case {
        const char* name;
        std::function<Json(const test::FakeService&)> config;
    };
    // "no file" writes nothing; "not an object" has no builder and gets a JSON array written
    // below.
    const std::vector<Case> cases = {
        {"no file", nullptr},
        {"no token", [](const auto& s) { return Json{{"apiBase", s.base()}}; }},
        {"empty token", [](const auto& s) { return Json{{"apiBase", s.base()}, {"token", ""}}; }},
        {"plain http base",
         [](const auto& s) { return Json{{"apiBase", "http://127.0.0.1:" + std::to_string(s.port())}, {"token", s.token()}}; }},
        {"not an object", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PollerWorld w;
        if (c.config) w.configure(c.config(w.service));
        // An array where the config object is expected.
        if (std::string(c.name) == "not an object") test::writeFile(w.config(), "[1]");
        w.start();
        w.poll();
        EXPECT_TRUE(w.service.requests().empty());
        // Paired means a token, whatever the base.
        EXPECT_EQ(w.poller->paired(), std::string(c.name) == "plain http base");
    }
}

// A pending request is answered at start; a periodic scan follows once the interval from the
// config is over.
TEST(RemotePoller, AnswersARequestThenScansOnSchedule) {
    LogLines log;
    PollerWorld w;
    w.pairWith({{"scanIntervalMinutes", 5}});
    // The fake's env-pending answer now carries request id "req-1".
    w.service.behave({{"envRequest", {{"id", "req-1"}}}});
    w.start();  // the first poll runs at once
    // Order of one poll: the log-bundle poll, then the pending-request fetch, then the upload
    // answering it.
    ASSERT_EQ(w.routes(), (Routes{"logs-pending", "env-pending", "env-upload"}));
    auto up = w.uploads();
    EXPECT_EQ(up[0].at("request_id"), "req-1");
    EXPECT_EQ(up[0].at("scanned_at"), kStart);
    EXPECT_EQ(up[0].at("interface"), "wlan0");
    EXPECT_EQ(up[0].at("networks").size(), 2u);
    EXPECT_EQ(w.service.requests("env-upload")[0].at("headers").at("authorization"), "Bearer " + w.service.token());
    // Answering the request also restarts the interval. That is why start made one upload, not a
    // second periodic one at kStart.
    EXPECT_EQ(w.lastScan(), kStart);
    EXPECT_EQ(w.note(), "Ferrowave scanned nearby networks");

    // Nothing pending, interval not over: no scan. One millisecond short, then exactly due.
    w.service.behave({{"envRequest", nullptr}});
    // Five minutes is 300000 ms; 299999 ms after the last scan the interval is not over, so no
    // upload.
    w.clock = kStart + 5 * 60000 - 1;
    w.poll();
    EXPECT_EQ(w.uploads().size(), 1u);
    w.clock = kStart + 5 * 60000;
    w.poll();
    ASSERT_EQ(w.uploads().size(), 2u);
    // A periodic scan answers no request, so its body has no request_id key.
    EXPECT_FALSE(w.uploads()[1].contains("request_id"));
    EXPECT_EQ(w.lastScan(), kStart + 5 * 60000);
    // Two scans: one for req-1 and one periodic.
    EXPECT_EQ(w.scans.load(), 2);
    // Successful polls log nothing.
    EXPECT_TRUE(log.take().empty());
}

// Each case builds a world with no request pending and runs only start's first poll at c.now. It
// then counts whether the stored last-scan time made a periodic scan due.
TEST(RemotePoller, ScheduleEdgesFromTheConfiguration) {
    struct Case {
        const char* name;
        Json more;
        std::int64_t now;
        bool uploads;
    };
    // The overflow cases: with the last scan at INT64_MIN, now minus last does not fit 64 bits but
    // must still count as due. With the last scan at INT64_MAX and now at INT64_MIN + 1, the last
    // scan must count as later than now. 1e30 cannot be held at all and reads as never scanned. In
    // "fraction cut" the 0.9 is dropped, so the last scan reads as exactly 600000 ms before
    // kStart.
    const std::vector<Case> cases = {
        {"never scanned", Json::object(), kStart, true},
        {"interval 0 switches periodic scans off", {{"scanIntervalMinutes", 0}}, kStart, false},
        {"remote scans off", {{"allowRemoteScans", false}}, kStart, false},
        {"last scan in the future", {{"lastEnvScanAt", kStart + 1000}}, kStart, false},
        {"last scan beyond 64 bits counts as absent", {{"lastEnvScanAt", 1e30}}, kStart, true},
        {"far past", {{"lastEnvScanAt", INT64_MIN}}, kStart, true},
        {"far future, clock at the bottom", {{"lastEnvScanAt", INT64_MAX}}, INT64_MIN + 1, false},
        {"fraction cut", {{"lastEnvScanAt", kStart - 600000 + 0.9}}, kStart, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PollerWorld w;
        w.pairWith(c.more);
        // Set before start, because the first poll runs inside start.
        w.clock = c.now;
        w.start();
        EXPECT_EQ(w.uploads().size(), c.uploads ? 1u : 0u);
    }
}

TEST(RemotePoller, RadioBusyLocationAndReasons) {
    {
        // While the radio is busy only the log-bundle poll runs; the pending request is not even
        // fetched.
        SCOPED_TRACE("recording: only the log-bundle poll");
        PollerWorld w;
        w.pairWith();
        w.busy = true;
        w.service.behave({{"envRequest", {{"id", "r"}}}});
        w.start();
        EXPECT_EQ(w.routes(), (Routes{"logs-pending"}));
        w.busy = false;
        // Once the radio is free, the next poll fetches and answers the request.
        w.poll();
        EXPECT_EQ(w.uploads().size(), 1u);
    }
    {
        // With location access undecided and scans allowed, the pending request is not fetched;
        // compare "scans off" below, which answers with a reason.
        SCOPED_TRACE("location undecided, scans allowed: only the log-bundle poll");
        PollerWorld w;
        w.pairWith();
        w.location = kLocationNotDetermined;
        w.start();
        EXPECT_EQ(w.routes(), (Routes{"logs-pending"}));
    }
    struct Case {
        const char* name;
        Json more;
        int location;
        bool wifiOn;
        Json scan;
        std::string reason;
    };
    // Each case answers req-9 with empty networks and a reason. The first three reasons come from
    // state checked before scanning. The last three come from a scan that ran and failed or
    // returned a non-boolean "supported".
    const std::vector<Case> cases = {
        {"scans off", {{"allowRemoteScans", false}}, kLocationNotDetermined, true, nullptr, "scan_disabled"},
        {"when in use is not enough", Json::object(), 4, true, nullptr, "location_denied"},
        {"radio off", Json::object(), kLocationAuthorizedAlways, false, nullptr, "no_wifi"},
        {"scan mentions location",
         Json::object(),
         kLocationAuthorizedAlways,
         true,
         {{"supported", false}, {"note", "Wi-Fi scan failed. Check Location Services access and try again."}, {"networks", Json::array()}},
         "permission"},
        {"no interface note", Json::object(), kLocationAuthorizedAlways, true,
         {{"supported", false}, {"note", "No Wi-Fi interface is available."}}, "error"},
        {"supported not a boolean", Json::object(), kLocationAuthorizedAlways, true, {{"supported", "yes"}}, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        PollerWorld w;
        w.pairWith(c.more);
        w.location = c.location;
        w.wifi = c.wifiOn;
        // Null keeps the default scanResult; those cases never scan, so it is never used.
        if (!c.scan.is_null()) w.scanResult = c.scan;
        w.service.behave({{"envRequest", {{"id", "req-9"}}}});
        w.start();
        auto up = w.uploads();
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].at("reason"), c.reason);
        EXPECT_EQ(up[0].at("request_id"), "req-9");
        EXPECT_EQ(up[0].at("networks"), Json::array());
        // The scan callback runs only in the three cases that script a scan result.
        EXPECT_EQ(w.scans.load(), c.scan.is_null() ? 0 : 1);
        // An accepted "scan_disabled" answer never restarts the interval; the others do.
        EXPECT_EQ(w.lastScan().has_value(), c.reason != "scan_disabled");
        const auto lines = log.take();
        // The unavailable-scan line is logged once exactly when a scan ran and failed.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Remote Scopelle: local Wi-Fi scan unavailable"),
                  c.scan.is_null() ? 0 : 1);
    }
}

// A refused upload logs one line with its status and keeps the request id for the next poll. A 204
// counts as refused, and a dropped connection logs status 0.
TEST(RemotePoller, RefusedUploadKeepsTheRequestForTheNextPoll) {
    struct Case {
        Json script;
        std::string line;
    };
    for (const auto& c : std::vector<Case>{{{{"status", 500}}, "Remote Scopelle: environment upload failed (500)"},
                                           {{{"status", 204}}, "Remote Scopelle: environment upload failed (204)"},
                                           {{{"closeWithoutAnswer", true}}, "Remote Scopelle: environment upload failed (0)"}}) {
        SCOPED_TRACE(c.line);
        LogLines log;
        PollerWorld w;
        // Interval 0, so only the request drives uploads.
        w.pairWith({{"scanIntervalMinutes", 0}});
        w.service.behave({{"envRequest", {{"id", "keep"}}}, {"env-upload", c.script}});
        w.start();
        EXPECT_EQ(log.take(), (std::vector<std::string>{c.line}));
        EXPECT_EQ(w.note(), "Ferrowave scanned nearby networks");  // posted before the upload
        // The next poll uploads a fresh answer to the same request without asking again.
        w.service.behave({{"envRequest", nullptr}});
        // 30 seconds later. With nothing pending at the service, the kept request is what makes
        // this poll upload.
        w.clock = kStart + 30000;
        w.poll();
        // The second poll has no env-pending: the kept id is answered without fetching again.
        EXPECT_EQ(w.routes(), (Routes{"logs-pending", "env-pending", "env-upload", "logs-pending", "env-upload"}));
        EXPECT_EQ(w.uploads().back().at("request_id"), "keep");
        EXPECT_EQ(w.uploads().back().at("scanned_at"), kStart + 30000);
        EXPECT_FALSE(w.lastScan());  // interval 0: the time is never saved
    }
}

// A pending request whose id no answer could carry is dropped with one line; the poll goes on
// with its periodic scan, and the next request is fetched and answered.
TEST(RemotePoller, ARequestIdTooLongToAnswerIsDropped) {
    LogLines log;
    PollerWorld w;
    w.pairWith();
    // 60000 bytes, more than an answer can hold.
    w.service.behave({{"envRequest", {{"id", std::string(60000, 'r')}}}});
    w.start();
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "Remote Scopelle: pending request id of 60000 bytes cannot be answered; dropped"}));
    ASSERT_EQ(w.uploads().size(), 1u);  // the periodic scan, due at once
    EXPECT_FALSE(w.uploads()[0].contains("request_id"));
    EXPECT_EQ(w.uploads()[0].at("networks").size(), 2u);

    // A normal request on the next poll is fetched and answered as usual.
    w.service.behave({{"envRequest", {{"id", "req-2"}}}});
    w.clock = kStart + 30000;
    w.poll();
    ASSERT_EQ(w.uploads().size(), 2u);
    EXPECT_EQ(w.uploads()[1].at("request_id"), "req-2");
    EXPECT_TRUE(log.take().empty());

    // The longest id that fits is kept and answered.
    std::string longest(RemoteEnvironment::maxBytes, 'q');
    while (!RemoteEnvironment::requestIDFits(longest)) longest.pop_back();
    // The rest of the answer leaves room for an id of more than 48000 bytes.
    EXPECT_GT(longest.size(), 48000u);
    w.service.behave({{"envRequest", {{"id", longest}}}});
    w.clock = kStart + 60000;
    w.poll();
    ASSERT_EQ(w.uploads().size(), 3u);
    EXPECT_EQ(w.uploads()[2].at("request_id"), longest);
    EXPECT_TRUE(log.take().empty());
}

// Only a string id inside a "request" object counts; a numeric id or a non-object request yields
// nothing and logs nothing. A 200 whose body is not an object, or is not JSON, logs the status. So
// do 401 and 204. A connection closed without an answer logs "unavailable".
TEST(RemoteClient, PendingAnswersFromAHostilePeer) {
    struct Case {
        const char* name;
        Json script;
        std::optional<std::string> id;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"nothing pending", {{"json", {{"request", nullptr}}}}, std::nullopt, {}},
        {"an id", {{"json", {{"request", {{"id", "abc"}}}}}}, "abc", {}},
        {"a numeric id", {{"json", {{"request", {{"id", 7}}}}}}, std::nullopt, {}},
        {"request not an object", {{"json", {{"request", "abc"}}}}, std::nullopt, {}},
        {"an array", {{"json", {1, 2}}}, std::nullopt, {"Remote Scopelle: pending poll returned 200"}},
        {"not JSON", {{"notJson", true}}, std::nullopt, {"Remote Scopelle: pending poll returned 200"}},
        {"refused token", {{"status", 401}}, std::nullopt, {"Remote Scopelle: pending poll returned 401"}},
        {"connection closed", {{"closeWithoutAnswer", true}}, std::nullopt, {"Remote Scopelle: pending poll unavailable"}},
        {"204", {{"status", 204}}, std::nullopt, {"Remote Scopelle: pending poll returned 204"}},
    };
    // One service and one client serve every case; behave re-scripts env-pending before each.
    test::FakeService service;
    RemoteEnvironmentAPI api(agent::curlTransport(service.caFile().string()));
    LogLines log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.behave({{"env-pending", c.script}});
        // The base is given with a trailing slash; "an id" shows the request still reaches
        // env-pending.
        EXPECT_EQ(api.pending(service.base() + "/", service.token()), c.id);
        EXPECT_EQ(log.take(), c.lines);
    }
    // A service whose certificate is not trusted gives no answer: verification is never off.
    RemoteEnvironmentAPI untrusted(agent::curlTransport(std::nullopt));
    EXPECT_EQ(untrusted.pending(service.base(), service.token()), std::nullopt);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"Remote Scopelle: pending poll unavailable"}));
}

// Checks the byte limit on a serialized upload and which statuses come back from the client.
TEST(RemoteClient, UploadSizeLimitAndStatuses) {
    test::FakeService service;
    RemoteEnvironmentAPI api(agent::curlTransport(service.caFile().string()));
    // Pad the document to exactly the limit, then one byte more.
    Json doc = RemoteEnvironment::empty("error", "en0", std::string("x"), 1);
    const std::size_t base = RemoteEnvironment::serialize(doc)->size();
    // The one-character id "x" grows to maxBytes - base + 1 characters, adding maxBytes - base
    // bytes; the next line checks this lands exactly on maxBytes.
    doc["request_id"] = std::string(RemoteEnvironment::maxBytes - base + 1, 'x');
    ASSERT_EQ(RemoteEnvironment::serialize(doc)->size(), RemoteEnvironment::maxBytes);
    // A document of exactly maxBytes is sent and accepted with 202.
    EXPECT_EQ(api.upload(service.base(), service.token(), doc), 202);
    doc["request_id"] = doc["request_id"].get<std::string>() + "x";
    // One byte over and nothing is sent: the client returns no status, and the service still
    // counts one upload.
    EXPECT_EQ(api.upload(service.base(), service.token(), doc), std::nullopt);
    EXPECT_EQ(service.requests("env-upload").size(), 1u);
    service.behave({{"env-upload", {{"status", 500}}}});
    // A refused upload returns the service's status.
    EXPECT_EQ(api.upload(service.base(), service.token(), RemoteEnvironment::empty("error")), 500);
}

// A pairing answer is taken only as status 201 with a non-empty token free of control characters.
// Its ingest_url must be https with a host and the path /monitor/ingest, and no user, password,
// query or fragment. The returned apiBase is that URL's origin, port included.
TEST(RemoteClient, PairingAnswersAreCheckedWhole) {
    test::FakeService service;
    RemoteEnvironmentAPI api(agent::curlTransport(service.caFile().string()));
    const std::string ok = "https://127.0.0.1:" + std::to_string(service.port()) + "/monitor/ingest";
    struct Case {
        const char* name;
        Json script;
        std::optional<std::string> base;  // nothing: refused
    };
    // A scripted pairing answer with status 201 and the given token and ingest_url.
    auto body = [&](const std::string& token, const std::string& ingest) {
        return Json{{"json", {{"token", token}, {"ingest_url", ingest}}}, {"status", 201}};
    };
    // "accepted" uses the fake's own answer; its base is the ingest URL without the path.
    const std::vector<Case> cases = {
        {"accepted", Json::object(), "https://127.0.0.1:" + std::to_string(service.port())},
        {"200 is not 201", {{"status", 200}, {"json", {{"token", "t"}, {"ingest_url", ok}}}}, std::nullopt},
        {"empty token", body("", ok), std::nullopt},
        {"line break in token", body("t\r\nX-Injected: 1", ok), std::nullopt},
        {"delete in token", body("t\x7f", ok), std::nullopt},
        {"plain http", body("t", "http://127.0.0.1/monitor/ingest"), std::nullopt},
        {"path prefix", body("t", "https://h.example/api/monitor/ingest"), std::nullopt},
        {"query", body("t", "https://h.example/monitor/ingest?x=1"), std::nullopt},
        {"fragment", body("t", "https://h.example/monitor/ingest#f"), std::nullopt},
        {"user", body("t", "https://u@h.example/monitor/ingest"), std::nullopt},
        {"password", body("t", "https://u:p@h.example/monitor/ingest"), std::nullopt},
        {"no host", body("t", "https:///monitor/ingest"), std::nullopt},
        {"other port kept", body("t", "https://h.example:8443/monitor/ingest"), "https://h.example:8443"},
        {"not JSON", {{"notJson", true}, {"status", 201}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.behave({{"pair", c.script}});
        // Pairs with code "ABC-123", interface "wlan0" and network name "Lab".
        auto r = api.pair(service.base(), "ABC-123", "wlan0", std::string("Lab"));
        EXPECT_EQ(r ? std::optional<std::string>(r->apiBase) : std::nullopt, c.base);
    }
    const auto sent = service.requests("pair");
    // Pairing requests carry no bearer token.
    for (const auto& r : sent) EXPECT_FALSE(r.at("headers").contains("authorization"));
    const Json first = *parseJson(sent[0].at("body").get<std::string>());
    EXPECT_EQ(first, (Json{{"code", "ABC-123"}, {"device", {{"agent_version", "mac-0.5.0"}, {"interface", "wlan0"}, {"network_name", "Lab"}}}}));

    // Network names: 64 characters are sent whole, 65 or none leave the key out.
    service.behave(Json::object());
    for (auto [name, sentWhole] : std::vector<std::pair<std::string, bool>>{
             {std::string(64, 'n'), true}, {std::string(65, 'n'), false}, {"", false}}) {
        // Each pair call appends a request; back() is the one just sent.
        api.pair(service.base(), "ABC-123", "wlan0", name);
        const Json device = parseJson(service.requests("pair").back().at("body").get<std::string>())->at("device");
        // Prints the name's length on failure.
        EXPECT_EQ(device.contains("network_name"), sentWhole) << name.size();
    }
}

// A pending poll that never answers holds back every tick made meanwhile, and drain waits it out
// once.
TEST(RemotePoller, AHangingServiceQueuesNoPollsBehindIt) {
    PollerWorld w;
    w.pairWith();
    w.service.behave({{"env-pending", {{"hang", true}}}});
    const auto began = std::chrono::steady_clock::now();
    // start directly, without drain, so the ticks below land while the first poll hangs.
    w.poller->start([] { return Json::object(); }, [] {}, [](const std::string&) {});
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 20; ++i) w.poller->tick();  // ticks while the poll hangs are dropped
    w.poller->drain();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 20s);  // the request's own time-out...
    EXPECT_LT(took, 40s);  // ...plus its margin, once
    // One env-pending and one log-bundle poll in all: none of the 20 ticks queued another.
    EXPECT_EQ(w.service.requests("env-pending").size(), 1u);
    EXPECT_EQ(w.service.requests("logs-pending").size(), 1u);
}

// While another process holds the exclusive lock on the log-bundle lock file, the application
// skips the log-bundle poll but keeps the rest of the poll. Once the lock is gone, the next poll
// answers the log request.
TEST(RemotePoller, LogBundlesAreAnsweredByOneProcessAtATime) {
    PollerWorld w;
    w.pairWith({{"scanIntervalMinutes", 0}});
    w.service.behave({{"logRequest", {{"id", "2b7c0e2a-1111-4222-8333-444455556666"}}}});
    // A log file for the bundle to carry.
    test::writeFile(w.logs() / "tessaly-sensor.log", "2026-01-01T00:00:00Z run uploaded\n");
    // Another process (the agent's place) holds the claim: the application's poll leaves it.
    test::ChildProcess holder({"/usr/bin/python3", "-c",
                               "import fcntl,sys,time\n"
                               "f=open(sys.argv[1],'a')\n"
                               "fcntl.flock(f,fcntl.LOCK_EX)\n"
                               "print('held',flush=True)\n"
                               "time.sleep(60)",
                               (w.logs() / sensor::SensorLogPollLock::fileName).string()});
    // Waits up to 200 × 20 ms = 4 s for the holder to report that it has the lock.
    for (int i = 0; i < 200 && holder.output().find("held") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_NE(holder.output().find("held"), std::string::npos);
    w.start();
    EXPECT_TRUE(w.service.requests("logs-pending").empty());
    EXPECT_EQ(w.service.requests("env-pending").size(), 1u);  // the rest of the poll went on
    // Killing the holder releases its lock, since the lock belongs to its open file.
    holder.signal(SIGKILL);
    holder.wait(5s);
    w.poll();
    EXPECT_EQ(w.service.requests("logs-pending").size(), 1u);
    ASSERT_EQ(w.service.requests("logs-upload").size(), 1u);
    // The bundle goes to the path named by the request id.
    EXPECT_EQ(w.service.requests("logs-upload")[0].at("path"), "/monitor/logs/2b7c0e2a-1111-4222-8333-444455556666");
}

TEST(RemotePairing, CodesNotesAndSwitches) {
    struct Case {
        const char* typed;
        std::optional<std::string> sent;
    };
    // Spaces and hyphens are dropped, letters are upper-cased and a hyphen goes after the third
    // character, so "abc-123" is sent as "ABC-123". Characters count, not bytes: "äbc123" is six.
    // Five, seven or no characters are refused.
    const std::vector<Case> cases = {
        {"abc123", "ABC-123"}, {"abc-123", "ABC-123"}, {" a b c 1 2 3 ", "ABC-123"}, {"äbc123", "ÄBC-123"},
        {"abc12", std::nullopt}, {"abc-1234", std::nullopt}, {"--- ---", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        PollerWorld w;
        int asked = 0;
        // The callback runs once for each code that is sent and never for a refused one.
        w.poller->pair(c.typed, [&] { ++asked; });
        w.poller->drain();
        if (!c.sent) {
            EXPECT_EQ(w.note(), "Enter the six-character Tessaly pairing code");
            EXPECT_TRUE(w.service.requests().empty());
            EXPECT_EQ(asked, 0);
            continue;
        }
        EXPECT_EQ(asked, 1);
        const Json body = *parseJson(w.service.requests("pair").at(0).at("body").get<std::string>());
        EXPECT_EQ(body.at("code"), *c.sent);
        EXPECT_EQ(body.at("device").at("interface"), "wlan0");
        // The note is published before the agent's registration runs, both on the main queue.
        std::vector<std::string> order;
        // Runs the queued note and the registration in order; the note is checked first, then the
        // reconcile count.
        w.main.runPending();
        EXPECT_EQ(w.poller->note(), "Tessaly sensor paired");
        EXPECT_EQ(w.reconciles.load(), 1);
        // Pairing stores the fake's token and base and turns remote scans and readings on.
        const auto stored = RemoteScopelleConfig::read(w.config());
        EXPECT_EQ(stored->token(), w.service.token());
        EXPECT_EQ(stored->base(), w.service.base());
        EXPECT_EQ(stored->fields().at("allowRemoteScans"), true);
        EXPECT_EQ(stored->fields().at("sendReadings"), true);
        EXPECT_TRUE(w.poller->paired());

        // Switching scans off while paired sets the note and reads back as not allowed.
        w.poller->setAllowed(false);
        EXPECT_EQ(w.note(), "Remote scans are off");
        EXPECT_FALSE(w.poller->allowed());
    }
    {
        SCOPED_TRACE("refused code, unpaired switch, acceptance mode");
        PollerWorld w;
        // The fake refuses the code with 404.
        w.service.behave({{"pair", {{"status", 404}}}});
        w.poller->pair("abc123", [] {});
        w.poller->drain();
        EXPECT_EQ(w.note(), "Tessaly pairing failed. Check the code and connection");
        EXPECT_EQ(w.reconciles.load(), 0);
        EXPECT_FALSE(fs::exists(w.config()));
        // Switching scans on while unpaired writes no config and leaves the failure note in place.
        w.poller->setAllowed(true);
        w.main.runPending();
        EXPECT_EQ(w.poller->note(), "Tessaly pairing failed. Check the code and connection");
        EXPECT_FALSE(fs::exists(w.config()));

        // With this variable set, pair sends nothing to the service.
        test::ScopedEnv acceptance("VRN_BUILD8_ACCEPTANCE", "1");
        const auto before = w.service.requests().size();
        w.poller->pair("xyz789", [] {});
        w.poller->drain();
        EXPECT_EQ(w.service.requests().size(), before);
    }
    {
        SCOPED_TRACE("settings that cannot be saved");
        PollerWorld w;
        // A folder at the config path makes the save fail after the service accepted the code.
        fs::create_directories(w.config());  // a folder where the file should be
        w.poller->pair("abc123", [] {});
        w.poller->drain();
        EXPECT_EQ(w.note(), "Pairing succeeded, but the local settings could not be saved");
        EXPECT_EQ(w.reconciles.load(), 0);
    }
}

// Network names are raw bytes: one that is not UTF-8 pairs as a network without a name.
TEST(RemotePairing, ANetworkNameThatIsNotTextIsSentAsAbsent) {
    // A lone high byte and three invalid bytes are not UTF-8 and are left out; the same name with
    // a valid two-byte sequence is sent. Pairing succeeds either way.
    for (const auto& [name, sent] : std::vector<std::pair<std::string, bool>>{
             {"Caf\xe9", false}, {"\xff\xfe\xfd", false}, {"Caf\xc3\xa9", true}}) {
        SCOPED_TRACE(name);
        PollerWorld w;
        w.ssid = name;
        w.poller->pair("abc123", [] {});
        w.poller->drain();
        EXPECT_EQ(w.note(), "Tessaly sensor paired");
        const Json device =
            parseJson(w.service.requests("pair").at(0).at("body").get<std::string>())->at("device");
        EXPECT_EQ(device.contains("network_name"), sent);
        // Braces keep the assertion macro out of an if without an else.
        if (sent) { EXPECT_EQ(device.at("network_name"), name); }
    }
}

// Pairing without a configured service goes to the build's default origin, a placeholder that
// never resolves unless the build names a real one.
TEST(RemotePairing, TheDefaultOriginIsABuildSetting) {
    // With the variable unset, the build's macro is the origin.
    test::ScopedEnv unset("FERROWAVE_MONITORING_ORIGIN", nullptr);
    EXPECT_EQ(defaultMonitoringOrigin(), FERROWAVE_MONITORING_ORIGIN);
    // The build's origin must parse as an https URL with no path beyond "/".
    const auto facts = urlFacts(defaultMonitoringOrigin());
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->scheme, "https");
    EXPECT_TRUE(facts->path.empty() || facts->path == "/");
    // The variable, when set, overrides the build's origin.
    test::ScopedEnv given("FERROWAVE_MONITORING_ORIGIN", "https://127.0.0.1:9");
    EXPECT_EQ(defaultMonitoringOrigin(), "https://127.0.0.1:9");
}

// Reports the agent as enabled and does nothing on register or unregister, so TessalyReadings runs
// without touching a real service.
struct IdleService final : AgentRegistrationService {
    AgentRegistrationStatus registrationStatus() override { return AgentRegistrationStatus::enabled; }
    void registerAgent() override {}
    void unregisterAgent() override {}
};

// The real agent's run on a radio that names its network, hides the name, or is not associated:
// the menu's hint that the name is hidden follows only the second.
TEST(ReadingsOfTheRealAgent, TheNameHintNeedsAnAssociatedRunWithoutAName) {
    struct Case {
        const char* name;
        bool associated;
        Json ssid;
        bool hint;
    };
    for (const auto& c : std::vector<Case>{{"named network", true, "Lab", false},
                                           {"name unreadable", true, nullptr, true},
                                           {"no network", false, nullptr, false}}) {
        SCOPED_TRACE(c.name);
        test::AgentWorld world;
        world.pair();
        test::TempDir setup;
        // Every case has power on, an RSSI and the given SSID; only an associated interface gets a
        // BSSID and a channel.
        Json interface{{"name", "wlan0"}, {"powerOn", true}, {"ssid", c.ssid}, {"rssi", -58}, {"activePhyMode", 6}};
        if (c.associated) {
            interface["bssid"] = "aa:bb:cc:00:11:22";
            interface["channel"] = {{"number", 36}, {"band", 2}, {"width", 3}};
        } else {
            interface["activePhyMode"] = 0;
        }
        // The radio state the agent reads instead of a real interface.
        test::writeFile(setup.path() / "radio.json", Json{{"interface", interface}, {"networks", Json::array()}}.dump());
        auto env = world.environment();
        // The agent's settings are copied with wifiEnvironment added and the environment pointed
        // at the copy, so the world's own settings file is untouched.
        Json settings = *parseJson(test::readFile(env.at("FERROWAVE_AGENT_SETTINGS")));
        settings["wifiEnvironment"] = (setup.path() / "radio.json").string();
        test::writeFile(setup.path() / "settings.json", settings.dump());
        env["FERROWAVE_AGENT_SETTINGS"] = (setup.path() / "settings.json").string();
        test::ChildProcess agent(world.command({"run"}), env);
        // The run must exit with 0 within 60 s; its error output is printed otherwise.
        ASSERT_EQ(agent.wait(60s), 0) << agent.errors();
        const Json status = *world.json("status.json");
        // The agent records whether it saw a name and whether it was associated; namesHidden reads
        // these back.
        EXPECT_EQ(status.at("networkNameAvailable"), c.ssid.is_string());
        EXPECT_EQ(status.at("associated"), c.associated);

        ReadingsDependencies d;
        d.service = std::make_shared<IdleService>();
        d.home = world.home();
        d.configFile = world.file("config.json");
        TessalyReadings readings(d);
        EXPECT_EQ(readings.namesHidden(), c.hint);
    }
}

// A real agent run held up by a target that the service lists and that does not answer: the line
// never calls the sensor missing while the run is under way, up to the longest run the agent's
// service allows after the last one ended; a run that holds the lock longer is stuck and hides
// nothing. A reading is as fresh as the end of the run that sent it.
TEST(ReadingsOfTheRealAgent, ARunUnderWayIsNoMissingReading) {
    test::AgentWorld world;
    world.pair();
    // A first run sets the lastRunEndedAt that the stuck bound below is counted from.
    ASSERT_EQ(world.run({"run"}).out, "Sample uploaded.\n");
    const auto lastEnded = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(world.json("status.json")->at("lastRunEndedAt").get<std::int64_t>()));

    // The target waits for its answer up to two minutes; the test lets it go.
    auto slow = std::make_unique<test::HttpPeer>();
    slow->script("/slow", test::HttpScript{200, 0, {}, true});
    // The service lists one target, the peer that holds its answer.
    world.service.behave({{"targetList", Json::array({{{"id", "slow"}, {"url", slow->base() + "/slow"}}})}});
    test::TempDir setup;
    auto env = world.environment();
    Json settings = *parseJson(test::readFile(env.at("FERROWAVE_AGENT_SETTINGS")));
    // The target's load time-out is raised to two minutes.
    settings["loadTimeoutMs"] = 120000;
    test::writeFile(setup.path() / "settings.json", settings.dump());
    env["FERROWAVE_AGENT_SETTINGS"] = (setup.path() / "settings.json").string();

    ReadingsDependencies d;
    d.service = std::make_shared<IdleService>();
    d.home = world.home();
    d.appPath = "/opt/ferrowave/bin/Ferrowave";
    d.installedProgram = d.appPath;
    d.configFile = world.file("config.json");
    // Paired, so the line reports readings instead of asking to pair.
    d.paired = [] { return true; };
    TessalyReadings readings(d);
    // The line as it reads `after` from now: later than the bound for the last run before.
    auto line = [&](std::chrono::seconds after) { return readings.agentStatus(std::chrono::system_clock::now() + after); };
    // With no run under way, ten minutes ahead reads as ten minutes without a reading.
    EXPECT_EQ(line(10min), "No reading for 10 minutes");

    test::ChildProcess agent(world.command({"run"}), env);
    const auto began = std::chrono::steady_clock::now();
    // The first run made one targets request, so a second means the new run has fetched its list.
    // The wait gives up after 60 s or if the agent exits.
    while (world.service.requests("targets").size() < 2) {
        ASSERT_TRUE(agent.running()) << agent.errors();
        ASSERT_LT(std::chrono::steady_clock::now() - began, 60s);
        std::this_thread::sleep_for(20ms);
    }
    // The run holds its lock until the target answers: twenty seconds of it, read again and again
    // (counted from the agent's start, which comes later than `began` on a loaded machine).
    int read = 0;
    // Samples the line every 200 ms for 22 s after launch, ten minutes ahead of now. It must read
    // "Sending readings" throughout, because the run holds its lock.
    while (std::chrono::steady_clock::now() - began < 22s) {
        ASSERT_TRUE(agent.running()) << agent.errors();
        const std::string now = line(10min);
        EXPECT_EQ(now.rfind("Sending readings", 0), 0u) << now;
        ++read;
        std::this_thread::sleep_for(200ms);
    }
    // Makes sure the loop sampled more than ten times before the run ended.
    EXPECT_GT(read, 10);
    // Still holding the lock 15 minutes after the last run ended, the run would be stuck.
    EXPECT_EQ(readings.agentStatus(lastEnded + 15min + 30s), "No reading for 15 minutes");
    ASSERT_TRUE(agent.running()) << agent.errors();
    // Destroying the peer ends the held request, so the run can finish.
    slow.reset();
    ASSERT_EQ(agent.wait(60s), 0) << agent.errors();
    const auto ended = std::chrono::system_clock::now();
    const Json status = *world.json("status.json");
    EXPECT_EQ(status.at("lastOutcome"), "uploaded");
    ASSERT_TRUE(status.contains("lastRunEndedAt")) << status.dump();
    // The run recorded at least 20000 ms between its start and its end.
    EXPECT_GE(status.at("lastRunEndedAt").get<std::int64_t>() - status.at("lastRunAt").get<std::int64_t>(), 20000);
    // Counted from the end of the run that sent it, the reading is fresh for three minutes more.
    auto at = [&](std::chrono::seconds after) { return readings.agentStatus(ended + after); };
    // 165 s after the run ended is under three minutes; 200 s is over, and the line reads 3
    // minutes.
    EXPECT_EQ(at(165s).rfind("Sending readings", 0), 0u) << at(165s);
    EXPECT_EQ(at(200s), "No reading for 3 minutes");
}

// Pairing through the application writes the config file the real agent then runs with, token
// included.
TEST(RemotePairing, TheRealAgentRunsWithWhatPairingStored) {
    test::AgentWorld world;
    test::ScopedEnv live("VRN_BUILD8_ACCEPTANCE", nullptr);
    ManualExecutor main;
    ScopelleDependencies d;
    d.transport = agent::curlTransport(world.service.caFile().string());
    d.configFile = world.file("config.json");
    d.logFolder = world.home() / "Library" / "Logs" / "Ferrowave";
    // A fixed clock; nothing here depends on the time moving.
    d.now = [] { return kStart; };
    d.isRadioBusy = [] { return false; };
    d.locationStatus = [] { return kLocationAuthorizedAlways; };
    // No Wi-Fi interface at all.
    d.wifiInterface = [] { return std::optional<wifi::InterfaceState>(); };
    d.postToMain = [&](std::function<void()> fn) { main.post(std::move(fn)); };
    d.defaultOrigin = world.service.base();
    d.interval = 1h;
    RemoteScopelle poller(std::move(d));
    // A code already in the hyphenated form is accepted; the pairing note below confirms it.
    poller.pair("q1w-2e3", [] {});
    poller.drain();
    main.runPending();
    ASSERT_EQ(poller.note(), "Tessaly sensor paired");
    const Json device = parseJson(world.service.requests("pair").at(0).at("body").get<std::string>())->at("device");
    EXPECT_EQ(device, (Json{{"agent_version", "mac-0.5.0"}, {"interface", "en0"}}));  // no interface: en0, no name

    const auto run = world.run({"run"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Sample uploaded.\n");
    EXPECT_EQ((*world.json("status.json"))["lastOutcome"], "uploaded");
    // The agent's ingest upload carries the token that pairing stored.
    EXPECT_EQ(world.service.requests("ingest").at(0).at("headers").at("authorization"), "Bearer " + world.service.token());
}

}  // namespace
}  // namespace ferrowave
