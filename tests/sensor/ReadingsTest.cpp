// The readings rules, the agent's registration with a service-manager double, systemctl's
// answers through a stand-in program, and stray agent copies as real child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <tuple>
#include <thread>

#include "app/sensor/AgentRegistration.h"
#include "app/sensor/TessalyReadings.h"
#include "app/sensor/TessalyReadingsPolicy.h"
#include "platform/executor/ManualExecutor.h"
#include "platform/process/Process.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

namespace fs = std::filesystem;
namespace P = TessalyReadingsPolicy;
using namespace std::chrono_literals;
using Status = AgentRegistrationStatus;

const std::string kPrefix = "/opt/ferrowave";
const std::string kApp = "/opt/ferrowave/bin/Ferrowave";
// What the readings judge "installed" by: the installed program itself.
const std::string kInstalled = kApp;

TEST(ReadingsPolicy, StatusLines) {
    test::ScopedEnv tz("TZ", "UTC");
    tzset();
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    const double nowMs = 1'800'000'000'000.0;
    struct Case {
        const char* name;
        std::string app;
        bool paired, sending, enabled, approval;
        Json fields;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"outside the prefix", "/home/u/bin/Ferrowave", true, true, true, false, Json::object(), "Paused: run the installed Ferrowave"},
        {"prefix itself ends in a slash", kPrefix + "/", true, true, true, false, Json::object(), "Paused: run the installed Ferrowave"},
        {"similar prefix", "/opt/ferrowave2/bin/Ferrowave", true, true, true, false, Json::object(), "Paused: run the installed Ferrowave"},
        {"a second copy below the prefix", kPrefix + "/local/bin/Ferrowave", true, true, true, false, Json::object(),
         "Paused: run the installed Ferrowave"},
        {"the installed program with a slash", kApp + "/", true, true, true, false, Json::object(), "Paused: run the installed Ferrowave"},
        {"unpaired comes first", kApp, false, false, false, true, Json::object(), "Not paired"},
        {"switched off", kApp, true, false, true, false, Json::object(), "Readings are switched off"},
        {"approval before staleness", kApp, true, true, false, true, {{"lastRunAt", nowMs - 7200e3}}, "Enable the sensor timer to send readings"},
        {"179.9 s is fresh", kApp, true, true, true, false, {{"lastRunAt", nowMs - 179900}, {"lastOutcome", "error"}}, "Could not send readings"},
        {"180 s is stale", kApp, true, true, true, false, {{"lastRunAt", nowMs - 180000}}, "No reading for 3 minutes"},
        {"two hours", kApp, true, true, true, false, {{"lastRunAt", nowMs - 7200000}}, "No reading for 120 minutes"},
        {"age beyond 64 bits skips staleness", kApp, true, true, true, false, {{"lastRunAt", -1e300}}, "Waiting for the first reading"},
        {"old run while not enabled", kApp, true, true, false, false,
         {{"lastRunAt", nowMs - 7200000}, {"lastOutcome", "uploaded"}, {"lastUploadAt", 3600000}, {"pending", 2}},
         "Sending readings \u00b7 last 01:00 \u00b7 2 waiting"},
        {"uploaded without time", kApp, true, true, true, false, {{"lastOutcome", "uploaded"}, {"lastUploadAt", nullptr}},
         "Sending readings \u00b7 last 00:00 \u00b7 0 waiting"},
        {"queued without pending", kApp, true, true, true, false, {{"lastOutcome", "queued"}}, "Waiting to send \u00b7 0 readings queued (offline)"},
        {"offline one", kApp, true, true, true, false, {{"lastOutcome", "offline"}, {"pending", 1}}, "Waiting to send \u00b7 1 readings queued (offline)"},
        {"token rejected", kApp, true, true, true, false, {{"lastOutcome", "token_rejected"}}, "Pair again: the sensor token was rejected"},
        {"agent says not paired", kApp, true, true, true, false, {{"lastOutcome", "not_paired"}}, "Not paired"},
        {"forbidden", kApp, true, true, true, false, {{"lastOutcome", "forbidden"}}, "Readings are not allowed for this sensor"},
        {"rate limited", kApp, true, true, true, false, {{"lastOutcome", "rate_limited"}, {"pending", 4}}, "Waiting to send \u00b7 4 readings queued (rate limited)"},
        {"other case", kApp, true, true, true, false, {{"lastOutcome", "Uploaded"}}, "Waiting for the first reading"},
        {"unknown, not enabled", kApp, true, true, false, false, {{"lastOutcome", "odd"}}, "Readings are not running"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(P::status(c.paired, c.app, c.sending, c.enabled, c.approval, c.fields, now, kInstalled), c.line) << c.name;

    // A timer that is not registered starts no run: the line says so, whatever the last run did,
    // and names what registers it again. Rows before it still come first.
    const std::string notScheduled = "Readings are not scheduled: switch \"Send readings\" off and on";
    const Json sent{{"lastRunAt", nowMs - 60000}, {"lastOutcome", "uploaded"}, {"lastUploadAt", nowMs - 60000}, {"pending", 0}};
    EXPECT_EQ(P::status(true, kApp, true, false, false, sent, now, kInstalled, false, true), notScheduled);
    EXPECT_EQ(P::status(true, kApp, true, false, false, Json::object(), now, kInstalled, false, true), notScheduled);
    EXPECT_EQ(P::status(true, kApp, false, false, false, sent, now, kInstalled, false, true), "Readings are switched off");
    EXPECT_EQ(P::status(false, kApp, true, false, false, sent, now, kInstalled, false, true), "Not paired");

    // A reading is as old as the end of its run where the file says when that was (a file of an
    // older agent does not), and a run under way is no missing reading at all.
    struct Late {
        const char* name;
        Json fields;
        bool underway;
        std::string line;
    };
    const std::vector<Late> late = {
        {"a 3-minute run that ended 179 s ago", {{"lastRunAt", nowMs - 359000}, {"lastRunEndedAt", nowMs - 179000}}, false,
         "Waiting for the first reading"},
        {"ended 180 s ago", {{"lastRunAt", nowMs - 359000}, {"lastRunEndedAt", nowMs - 180000}}, false, "No reading for 3 minutes"},
        {"an end before the start counts the start", {{"lastRunAt", nowMs - 100000}, {"lastRunEndedAt", nowMs - 400000}}, false,
         "Waiting for the first reading"},
        {"an end that is no number counts the start", {{"lastRunAt", nowMs - 200000}, {"lastRunEndedAt", "soon"}}, false,
         "No reading for 3 minutes"},
        {"an end without a start: no staleness test", {{"lastRunEndedAt", nowMs - 7200000}}, false, "Waiting for the first reading"},
        {"a run under way ten minutes after the last ended",
         {{"lastRunAt", nowMs - 700000}, {"lastRunEndedAt", nowMs - 600000}, {"lastOutcome", "uploaded"}, {"lastUploadAt", 0}},
         true, "Sending readings \u00b7 last 00:00 \u00b7 0 waiting"},
        // Longer than the agent's service lets a run take: a run that holds the lock so long is
        // stuck, or was started by hand and stopped.
        {"a run under way 899 s after the last ended", {{"lastRunAt", nowMs - 999000}, {"lastRunEndedAt", nowMs - 899000}}, true,
         "Waiting for the first reading"},
        {"a run under way 900 s after the last ended", {{"lastRunAt", nowMs - 1000000}, {"lastRunEndedAt", nowMs - 900000}}, true,
         "No reading for 15 minutes"},
        {"a run under way after two quiet hours", {{"lastRunAt", nowMs - 7200000}, {"lastOutcome", "uploaded"}, {"lastUploadAt", 0}},
         true, "No reading for 120 minutes"},
    };
    for (const auto& c : late)
        EXPECT_EQ(P::status(true, kApp, true, true, false, c.fields, now, kInstalled, c.underway), c.line) << c.name;
}

// A systemd time span as the unit files write it: "2min", "15s", "1min 30s", a bare number of
// seconds; nothing for a word this reader does not know.
std::optional<double> timeSpan(std::string text) {
    static const std::vector<std::pair<std::string, double>> units = {
        {"usec", 1e-6}, {"us", 1e-6}, {"msec", 1e-3}, {"ms", 1e-3}, {"seconds", 1}, {"second", 1}, {"sec", 1},
        {"s", 1}, {"minutes", 60}, {"minute", 60}, {"min", 60}, {"m", 60}, {"hours", 3600}, {"hour", 3600},
        {"hr", 3600}, {"h", 3600}};
    double total = 0;
    std::size_t i = 0;
    bool any = false;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i == text.size()) break;
        std::size_t end = i;
        while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
        if (end == i) return std::nullopt;
        const double n = std::stod(text.substr(i, end - i));
        std::size_t unitEnd = end;
        while (unitEnd < text.size() && std::isalpha(static_cast<unsigned char>(text[unitEnd]))) ++unitEnd;
        const std::string unit = text.substr(end, unitEnd - end);
        double factor = unit.empty() ? 1 : 0;
        for (const auto& [name, f] : units)
            if (unit == name) factor = f;
        if (factor == 0) return std::nullopt;
        total += n * factor;
        any = true;
        i = unitEnd;
    }
    if (!any) return std::nullopt;
    return total;
}

// The timer as installed starts runs more often than the status line calls a reading missing,
// counting the random delay and the accuracy systemd allows itself (a minute unless set).
TEST(ReadingsPolicy, TimerRunsMoreOftenThanTheStatusLineWaits) {
    auto timer = test::unitFileSettings(fs::path(FERROWAVE_BINARY_DIR) / "systemd" / "ferrowave-tessaly-sensor.timer", "[Timer]");
    ASSERT_TRUE(timer.count("OnUnitActiveSec"));
    ASSERT_TRUE(timer.count("OnBootSec") || timer.count("OnStartupSec"));  // the first run of a session
    auto span = [&](const char* key, double otherwise) {
        if (!timer.count(key)) return otherwise;
        auto v = timeSpan(timer[key]);
        EXPECT_TRUE(v) << key << "=" << timer[key];
        return v.value_or(1e9);
    };
    const double gap = span("OnUnitActiveSec", 0) + span("RandomizedDelaySec", 0) + span("AccuracySec", 60);
    EXPECT_EQ(timeSpan("1min 30s"), 90);
    EXPECT_EQ(timeSpan("5min"), 300);
    // At the longest gap between two starts the line still reads as a fresh run, with at least half
    // a minute left for the run itself before it writes its status.
    test::ScopedEnv tz("TZ", "UTC");
    tzset();
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    const Json fields{{"lastRunAt", 1'800'000'000'000.0 - (gap + 30) * 1000}, {"lastOutcome", "uploaded"}, {"lastUploadAt", 0}};
    EXPECT_EQ(P::status(true, kApp, true, true, false, fields, now, kInstalled).rfind("Sending readings", 0), 0u)
        << "the longest gap is " << gap << " s";
    // A run the timer started ends within its service's time-out: a run under way never hides a
    // missing reading for longer than that.
    auto service = test::unitFileSettings(fs::path(FERROWAVE_BINARY_DIR) / "systemd" / "ferrowave-tessaly-sensor.service", "[Service]");
    ASSERT_TRUE(service.count("TimeoutStartSec"));
    const auto longest = timeSpan(service["TimeoutStartSec"]);
    ASSERT_TRUE(longest) << service["TimeoutStartSec"];
    EXPECT_LE(*longest, P::kLongestRunSeconds);
}

TEST(ReadingsPolicy, StrayCopiesAndTheirStop) {
    const std::string mine = "/opt/ferrowave/bin/vrn-tessaly-mac";
    const std::vector<SensorProcess> all = {{10, mine}, {11, "/home/u/old/vrn-tessaly-mac"}, {12, "/usr/bin/vrn-tessaly-mac-helper"},
                                            {13, "/tmp/x/vrn-tessaly-mac/"}, {14, "/usr/bin/bash"}};
    EXPECT_EQ(P::foreign(all, mine), (std::vector<SensorProcess>{{11, "/home/u/old/vrn-tessaly-mac"}, {13, "/tmp/x/vrn-tessaly-mac/"}}));

    int listed = 0;
    std::vector<std::int32_t> signalled;
    auto current = [&] {
        ++listed;
        // 11 has exited; 13's pid now runs another program; 15 is listed twice.
        return std::vector<SensorProcess>{{13, "/usr/bin/bash"}, {15, "/a/vrn-tessaly-mac"}};
    };
    P::stop({{11, "/x/vrn-tessaly-mac"}, {13, "/tmp/x/vrn-tessaly-mac/"}, {15, "/a/vrn-tessaly-mac"}, {15, "/a/vrn-tessaly-mac"}},
            false, current, [&](std::int32_t p) { signalled.push_back(p); });
    EXPECT_EQ(listed, 0);
    P::stop({{11, "/x/vrn-tessaly-mac"}, {13, "/tmp/x/vrn-tessaly-mac/"}, {15, "/a/vrn-tessaly-mac"}, {15, "/a/vrn-tessaly-mac"}},
            true, current, [&](std::int32_t p) { signalled.push_back(p); });
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(signalled, (std::vector<std::int32_t>{15, 15}));
}

TEST(ReadingsPolicy, MigrationOfTheOldAgent) {
    test::TempDir home;
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    int bootouts = 0;
    auto bootout = [&](const std::string& label) {
        EXPECT_EQ(label, "com.quillfen.tessaly-sensor");
        ++bootouts;
    };
    EXPECT_FALSE(P::migrate(home.path(), now, bootout));
    EXPECT_EQ(bootouts, 0);
    test::writeFile(P::oldUnitFile(home.path()), "[Service]\n");
    EXPECT_THROW(P::migrate(home.path(), now, [](const std::string&) { throw std::runtime_error("busy"); }), std::runtime_error);
    EXPECT_TRUE(fs::exists(P::oldUnitFile(home.path())));
    EXPECT_TRUE(P::migrate(home.path(), now, bootout));
    EXPECT_EQ(bootouts, 1);
    EXPECT_TRUE(fs::exists(home.path() / "Library/Application Support/Ferrowave/migrated/com.quillfen.tessaly-sensor.service.1700000000"));
    EXPECT_FALSE(P::migrate(home.path(), now, bootout));
    // A second old file in the same second finds its place taken and stays.
    test::writeFile(P::oldUnitFile(home.path()), "[Service]\n");
    EXPECT_ANY_THROW(P::migrate(home.path(), now, bootout));
    EXPECT_TRUE(fs::exists(P::oldUnitFile(home.path())));
}

// A service manager played from a script of statuses and failures.
class ServiceDouble final : public AgentRegistrationService {
public:
    std::vector<Status> statuses;  // one per read; the last repeats
    int registerFailures = 0;
    std::vector<std::string> calls;
    Status registrationStatus() override {
        calls.push_back("status");
        Status s = statuses.front();
        if (statuses.size() > 1) statuses.erase(statuses.begin());
        return s;
    }
    void registerAgent() override {
        calls.push_back("register");
        if (registerFailures > 0) {
            --registerFailures;
            throw std::runtime_error("register " + std::to_string(registerFailures));
        }
    }
    void unregisterAgent() override {
        calls.push_back("unregister");
        throw std::runtime_error("not registered");  // ignored
    }
    bool isRunning = true;
    bool running() override {
        calls.push_back("running");
        return isRunning;
    }
};

TEST(AgentRegistration, Decisions) {
    namespace R = AgentRegistration;
    const AgentRegistrationMarker m{1, kApp, "1.0 (7)", "2026-01-01T00:00:00Z", std::nullopt};
    auto with = [&](auto f) {
        auto x = m;
        f(x);
        return std::optional<AgentRegistrationMarker>(x);
    };
    const std::string sensor = "/opt/ferrowave/bin/vrn-tessaly-mac";
    struct Case {
        const char* name;
        Status status;
        bool may;
        std::optional<AgentRegistrationMarker> marker;
        std::optional<std::string> program;
        std::optional<std::string> reason;  // nothing: none
    };
    const std::vector<Case> cases = {
        {"may not", Status::notFound, false, std::nullopt, std::nullopt, std::nullopt},
        {"enabled, matching", Status::enabled, true, m, std::nullopt, std::nullopt},
        {"enabled, matching program", Status::enabled, true, m, sensor, std::nullopt},
        {"no marker", Status::enabled, true, std::nullopt, std::nullopt, "missing registration marker"},
        {"moved", Status::enabled, true, with([](auto& x) { x.bundlePath = "/opt/other/bin/Ferrowave"; }), std::nullopt, "program moved"},
        {"updated", Status::enabled, true, with([](auto& x) { x.bundleVersion = "0.9 (1)"; }), std::nullopt, "program updated"},
        {"another copy's agent", Status::enabled, true, m, std::string("/home/u/b/vrn-tessaly-mac"), "stale service program"},
        {"not registered", Status::notRegistered, true, m, std::nullopt, "not registered"},
        {"not found", Status::notFound, true, m, std::nullopt, "not found"},
        {"approval, no marker", Status::requiresApproval, true, std::nullopt, std::nullopt, "approval retry"},
        {"approval retried for this version, path differs", Status::requiresApproval, true,
         with([](auto& x) { x.approvalRetryVersion = "1.0 (7)"; x.bundlePath = "/x"; }), std::nullopt, std::nullopt},
        {"approval retried for another version", Status::requiresApproval, true,
         with([](auto& x) { x.approvalRetryVersion = "0.9"; }), std::nullopt, "approval retry"},
    };
    for (const auto& c : cases) {
        auto d = R::decision(c.status, c.may, kApp, "1.0 (7)", sensor, c.marker, c.program);
        EXPECT_EQ(d, c.reason ? R::Decision::again(*c.reason) : R::Decision::none()) << c.name;
    }
    // An enabled timer that does not run is out of step as well; the other reasons come first.
    EXPECT_EQ(R::decision(Status::enabled, true, kApp, "1.0 (7)", sensor, m, sensor, false), R::Decision::again("timer not running"));
    EXPECT_EQ(R::decision(Status::enabled, true, kApp, "0.9", sensor, m, sensor, false), R::Decision::again("program updated"));
    EXPECT_EQ(R::decision(Status::enabled, false, kApp, "1.0 (7)", sensor, m, sensor, false), R::Decision::none());
    const std::vector<std::pair<std::string, std::optional<std::string>>> shows = {
        {"ExecStart={ path=/usr/bin/vrn-tessaly-mac ; argv[]=/usr/bin/vrn-tessaly-mac run ; ignore_errors=no }\n", "/usr/bin/vrn-tessaly-mac"},
        {"\tExecStart={ path=\"/opt/a b/vrn-tessaly-mac\" ; argv[]=x }", "/opt/a b/vrn-tessaly-mac"},
        {"ExecStart={ path=bin/vrn-tessaly-mac ; argv[]=x }\nExecStart={ path=/usr/bin/x ; }", std::nullopt},
        {"ExecStart=\n", std::nullopt},
        {"Id=x.service\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : shows) EXPECT_EQ(R::programPath(text), want) << text;
}

TEST(AgentRegistration, MarkersReadForgivingly) {
    test::TempDir home;
    const auto file = AgentRegistration::markerURL(home.path());
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"v":1,"bundlePath":"/a","bundleVersion":"1","registeredAt":"t","extra":3})", true},
        {R"({"v":2,"bundlePath":"/a","bundleVersion":"1","registeredAt":"t"})", false},
        {R"({"v":1,"bundlePath":"/a","registeredAt":"t"})", false},
        {R"({"v":"1","bundlePath":"/a","bundleVersion":"1","registeredAt":"t"})", false},
        {R"({"v":1,"bundlePath":"/a","bundleVersion":"1","registeredAt":"t","approvalRetryVersion":5})", false},
        {"[1]", false},
        {"{", false},
    };
    for (const auto& [text, readable] : cases) {
        test::writeFile(file, text);
        EXPECT_EQ(AgentRegistration::readMarker(home.path()).has_value(), readable) << text;
    }
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // a FIFO is refused, not waited on
    EXPECT_FALSE(AgentRegistration::readMarker(home.path()));
    fs::remove(file);
    AgentRegistration::writeMarker({1, "/a", "1", "t", std::nullopt}, home.path());
    EXPECT_FALSE(parseJson(test::readFile(file))->contains("approvalRetryVersion"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const auto& e : fs::directory_iterator(file.parent_path())) EXPECT_EQ(e.path(), file);  // no temporary left
}

TEST(AgentRegistration, ReregistrationFlows) {
    namespace R = AgentRegistration;
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    const std::string sensor = "/opt/ferrowave/bin/vrn-tessaly-mac";
    {
        SCOPED_TRACE("approval retried once per version");
        test::TempDir home;
        ServiceDouble s;
        s.statuses = {Status::requiresApproval};
        std::vector<double> waits;
        auto wait = [&](double x) { waits.push_back(x); };
        EXPECT_EQ(R::reconcile(s, true, kApp, "1.0", sensor, home.path(), std::nullopt, now, wait), R::Decision::again("approval retry"));
        EXPECT_EQ(waits, (std::vector<double>{0.2}));
        EXPECT_EQ(R::readMarker(home.path())->approvalRetryVersion, "1.0");
        EXPECT_EQ(test::readFile(R::agentLogURL(home.path())),
                  "2027-01-15T08:00:00Z Re-registered Tessaly readings agent (approval retry), status requiresApproval\n");
        EXPECT_EQ(R::reconcile(s, true, kApp, "1.0", sensor, home.path(), std::nullopt, now, wait), R::Decision::none());
        EXPECT_EQ(R::reconcile(s, true, kApp, "1.1", sensor, home.path(), std::nullopt, now, wait), R::Decision::again("approval retry"));
    }
    {
        SCOPED_TRACE("first register fails, the retry succeeds; the retry version is carried over");
        test::TempDir home;
        R::writeMarker({1, "/old", "0.9", "t", std::string("0.9")}, home.path());
        ServiceDouble s;
        s.statuses = {Status::enabled};
        s.registerFailures = 1;
        std::vector<double> waits;
        R::reconcile(s, true, kApp, "1.0", sensor, home.path(), std::nullopt, now, [&](double x) { waits.push_back(x); });
        EXPECT_EQ(waits, (std::vector<double>{0.2, 1.0}));
        EXPECT_EQ(*R::readMarker(home.path()), (AgentRegistrationMarker{1, kApp, "1.0", "2027-01-15T08:00:00Z", std::string("0.9")}));
    }
    {
        SCOPED_TRACE("both attempts fail: the second error, no marker, no log line");
        test::TempDir home;
        ServiceDouble s;
        s.statuses = {Status::notRegistered};
        s.registerFailures = 2;
        try {
            R::reconcile(s, true, kApp, "1.0", sensor, home.path(), std::nullopt, now, [](double) {});
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "register 0");
        }
        EXPECT_FALSE(R::readMarker(home.path()));
        EXPECT_FALSE(fs::exists(R::agentLogURL(home.path())));
    }
    {
        SCOPED_TRACE("registered but still not found: no marker");
        test::TempDir home;
        ServiceDouble s;
        s.statuses = {Status::notFound};
        EXPECT_THROW(R::reconcile(s, true, kApp, "1.0", sensor, home.path(), std::nullopt, now, [](double) {}), RegistrationWriteError);
        EXPECT_FALSE(R::readMarker(home.path()));
    }
    {
        SCOPED_TRACE("may not register: the service is not touched");
        test::TempDir home;
        ServiceDouble s;
        s.statuses = {Status::notFound};
        EXPECT_EQ(R::reconcile(s, false, kApp, "1.0", sensor, home.path(), std::nullopt, now, [](double) {}), R::Decision::none());
        EXPECT_TRUE(s.calls.empty());
    }
}

struct ReadingsWorld {
    test::TempDir home;
    ManualExecutor main;
    std::shared_ptr<ServiceDouble> service = std::make_shared<ServiceDouble>();
    std::vector<std::string> bootouts;
    std::string bootoutError;
    int programAsked = 0;
    bool paired = true;
    // The real process table, narrowed to a folder of the test's own: agent copies of other
    // tests and other people must never be listed, let alone signalled.
    std::optional<fs::path> onlyUnder;
    // Called at each of the registration's pauses (between unregistering and registering).
    std::function<void(double)> onWait;
    std::unique_ptr<TessalyReadings> readings;

    // `registration` replaces the double (the real SystemdAgentService on a stand-in).
    explicit ReadingsWorld(std::string app = kApp, std::shared_ptr<AgentRegistrationService> registration = nullptr) {
        service->statuses = {Status::enabled};
        ReadingsDependencies d;
        d.service = registration ? std::move(registration) : std::shared_ptr<AgentRegistrationService>(service);
        d.home = home.path();
        d.appPath = app;
        d.bundleVersion = "1.0 (7)";
        d.configFile = home.path() / ".config/vrn-tessaly-mac/config.json";
        d.paired = [this] { return paired; };
        d.programPath = [this] {
            ++programAsked;
            return std::optional<std::string>("/opt/ferrowave/bin/vrn-tessaly-mac");
        };
        d.bootout = [this](const std::string& label) {
            bootouts.push_back(label);
            if (!bootoutError.empty()) throw std::runtime_error(bootoutError);
        };
        d.processes = [this] {
            std::vector<SensorProcess> mine;
            if (!onlyUnder) return mine;
            for (auto& p : listProcesses())
                if (p.path.rfind(onlyUnder->string() + "/", 0) == 0) mine.push_back(std::move(p));
            return mine;
        };
        d.kill = [](std::int32_t pid, int sig) { ::kill(pid, sig); };
        d.postToMain = [this](std::function<void()> fn) { main.post(std::move(fn)); };
        d.installedProgram = kInstalled;
        d.wait = [this](double seconds) {
            if (onWait) onWait(seconds);
        };
        readings = std::make_unique<TessalyReadings>(std::move(d));
    }
    void reconcile() {
        readings->reconcile();
        readings->drain();
        main.runPending();
    }
    std::string log() const {
        const auto f = AgentRegistration::agentLogURL(home.path());
        return fs::exists(f) ? test::readFile(f) : "";
    }
};

// The agent's status file after a run that began `at` and sent its reading.
void writeSentReading(const ReadingsWorld& w, std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    test::writeFile(w.home.path() / ".config/vrn-tessaly-mac/status.json",
                    Json{{"lastRunAt", ms}, {"lastOutcome", "uploaded"}, {"lastUploadAt", ms}, {"pending", 0}}.dump());
}

TEST(ReadingsController, ReconcileMigratesRegistersAndReports) {
    test::ScopedEnv live("VRN_BUILD8_ACCEPTANCE", nullptr);
    {
        SCOPED_TRACE("outside the install prefix nothing happens");
        ReadingsWorld w("/home/u/build/bin/Ferrowave");
        test::writeFile(P::oldUnitFile(w.home.path()), "x");
        w.reconcile();
        EXPECT_TRUE(w.service->calls.empty());
        EXPECT_TRUE(w.bootouts.empty());
        EXPECT_EQ(w.readings->status(), "Paused: run the installed Ferrowave");
    }
    {
        SCOPED_TRACE("a second copy below the prefix is not the installed program: nothing happens at any start");
        ReadingsWorld w(kPrefix + "/local/bin/Ferrowave");
        w.reconcile();
        w.reconcile();
        EXPECT_TRUE(w.service->calls.empty());
        EXPECT_EQ(w.programAsked, 0);
        EXPECT_EQ(w.log(), "");
        EXPECT_FALSE(w.readings->inApplications());
    }
    {
        SCOPED_TRACE("acceptance mode: nothing happens");
        test::ScopedEnv acceptance("VRN_BUILD8_ACCEPTANCE", "1");
        ReadingsWorld w;
        w.reconcile();
        EXPECT_TRUE(w.service->calls.empty());
    }
    {
        SCOPED_TRACE("old agent migrated, then registered with marker and log lines");
        ReadingsWorld w;
        test::writeFile(P::oldUnitFile(w.home.path()), "x");
        w.reconcile();
        EXPECT_EQ(w.bootouts, (std::vector<std::string>{"com.quillfen.tessaly-sensor"}));
        EXPECT_EQ(w.programAsked, 1);
        EXPECT_EQ(w.readings->failure(), std::nullopt);
        const std::string log = w.log();
        EXPECT_NE(log.find(" Migrated development Tessaly sensor unit.\n"), std::string::npos) << log;
        EXPECT_NE(log.find(" Re-registered Tessaly readings agent (missing registration marker), status enabled\n"), std::string::npos) << log;
        EXPECT_EQ(AgentRegistration::readMarker(w.home.path())->bundlePath, kApp);
        EXPECT_TRUE(w.readings->enabled());
        EXPECT_EQ(w.readings->status(), "Waiting for the first reading");
        // A second launch finds everything in step.
        w.service->calls.clear();
        w.reconcile();
        EXPECT_EQ(std::count(w.service->calls.begin(), w.service->calls.end(), "register"), 0);
    }
    {
        SCOPED_TRACE("a failing bootout fails the whole reconciliation, a later success clears it");
        ReadingsWorld w;
        test::writeFile(P::oldUnitFile(w.home.path()), "x");
        w.bootoutError = "refused";
        w.reconcile();
        EXPECT_EQ(w.readings->failure(), "Could not set up Tessaly readings");
        EXPECT_EQ(w.readings->status(), "Could not set up Tessaly readings");
        EXPECT_EQ(std::count(w.service->calls.begin(), w.service->calls.end(), "register"), 0);
        w.bootoutError.clear();
        w.reconcile();
        EXPECT_EQ(w.readings->failure(), std::nullopt);
    }
    {
        SCOPED_TRACE("unpaired: systemctl is not asked for the program");
        ReadingsWorld w;
        w.paired = false;
        w.reconcile();
        EXPECT_EQ(w.programAsked, 0);
        EXPECT_EQ(std::count(w.service->calls.begin(), w.service->calls.end(), "register"), 0);
    }
    {
        SCOPED_TRACE("status file and switches read forgivingly");
        ReadingsWorld w;
        const auto status = w.home.path() / ".config/vrn-tessaly-mac/status.json";
        const std::vector<std::pair<std::string, bool>> files = {
            {R"({"networkNameAvailable":false,"associated":true})", true},
            {R"({"networkNameAvailable":false})", false},  // no network, or an older agent's run
            {R"({"networkNameAvailable":false,"associated":false})", false},
            {R"({"networkNameAvailable":true,"associated":true})", false},
            {R"({"networkNameAvailable":"false","associated":true})", false},
            {R"({"networkNameAvailable":false,"associated":"true"})", false},
            {"[1]", false},
            {"{", false}};
        for (const auto& [text, hidden] : files) {
            test::writeFile(status, text);
            EXPECT_EQ(w.readings->namesHidden(), hidden) << text;
        }
        test::writeFile(w.home.path() / ".config/vrn-tessaly-mac/config.json", R"({"sendReadings":1})");
        EXPECT_TRUE(w.readings->sending());
        w.readings->setSending(false);
        EXPECT_FALSE(w.readings->sending());
        w.readings->drain();
        EXPECT_EQ(std::count(w.service->calls.begin(), w.service->calls.end(), "unregister"), 1);
        // A FIFO in the configuration's place: readings count as on, and switching is refused at once.
        const auto config = w.home.path() / ".config/vrn-tessaly-mac/config.json";
        fs::remove(config);
        ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
        EXPECT_TRUE(w.readings->sending());
        EXPECT_THROW(w.readings->setSending(true), std::runtime_error);
    }
}

TEST(SystemdAgentService, AnswersOfSystemctl) {
    test::TempDir dir;
    const fs::path stub = dir.path() / "systemctl";
    // Prints what the answer file says for the command word, on the stream and with the status it gives.
    test::writeFile(stub,
                    "#!/bin/sh\n"
                    "echo \"$@\" >> \"$(dirname \"$0\")/calls\"\n"
                    "a=$(dirname \"$0\")/answer\n"
                    "[ -f \"$a.hang\" ] && exec sleep 30\n"
                    "cat \"$a.out\" 2>/dev/null; cat \"$a.err\" >&2 2>/dev/null\n"
                    "exit $(cat \"$a.status\")\n");
    fs::permissions(stub, fs::perms::owner_all);
    auto answer = [&](const std::string& out, const std::string& err, int status) {
        test::writeFile(dir.path() / "answer.out", out);
        test::writeFile(dir.path() / "answer.err", err);
        test::writeFile(dir.path() / "answer.status", std::to_string(status));
    };
    SystemdAgentService s(stub.string(), 2000);
    struct Case {
        std::string out, err;
        int code;
        Status status;
    };
    const std::vector<Case> cases = {
        {"enabled\n", "", 0, Status::enabled},
        {"disabled\n", "", 1, Status::notRegistered},
        {"static\n", "", 0, Status::notRegistered},
        {"masked\n", "", 1, Status::requiresApproval},
        {"", "Failed to get unit file state for x.timer: No such file or directory\n", 1, Status::notFound},
        {"", "Failed to connect to bus: No medium found\n", 1, Status::requiresApproval},
    };
    for (const auto& c : cases) {
        answer(c.out, c.err, c.code);
        EXPECT_EQ(s.registrationStatus(), c.status) << c.out << c.err;
    }
    // is-active: "active" exits 0, "inactive" and "failed" exit 3; a manager that does not answer
    // is no reason to start anything.
    const std::vector<std::tuple<std::string, std::string, int, bool>> active = {
        {"active\n", "", 0, true},
        {"inactive\n", "", 3, false},
        {"failed\n", "", 3, false},
        {"activating\n", "", 3, true},
        {"", "Failed to connect to bus: No medium found\n", 1, true},
    };
    for (const auto& [out, err, code, running] : active) {
        answer(out, err, code);
        EXPECT_EQ(s.running(), running) << out << err;
    }
    answer("masked\n", "", 1);
    EXPECT_EQ(s.reading().approvalHint, SystemdAgentService::unmaskHint());
    answer("", "Failed to connect to bus: No medium found\n", 1);
    EXPECT_EQ(s.reading().approvalHint, SystemdAgentService::sessionHint());
    EXPECT_THROW(s.unregisterAgent(), NoServiceManager);
    answer("", "Failed to enable unit: Unit file /root/.config/systemd/user/ferrowave-tessaly-sensor.timer is masked.\n", 1);
    try {
        s.registerAgent();
        ADD_FAILURE() << "no error";
    } catch (const NoServiceManager&) {
        ADD_FAILURE() << "a masked unit is not a missing manager";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "systemctl --user enable ferrowave-tessaly-sensor.timer failed: Failed to enable unit: Unit file "
                               "/root/.config/systemd/user/ferrowave-tessaly-sensor.timer is masked.");
    }
    // systemd 252's `enable --now` of a timer its manager refuses to start (as run against a user
    // manager here): the enable is done and said first, then the start's complaint and the hint
    // at the logs, exit 1. The complaint is what the person reads.
    answer("",
           "Created symlink /root/.config/systemd/user/timers.target.wants/ferrowave-tessaly-sensor.timer -> "
           "/usr/lib/systemd/user/ferrowave-tessaly-sensor.timer.\n"
           "Failed to start ferrowave-tessaly-sensor.timer: Unit ferrowave-tessaly-sensor.timer has a bad unit file setting.\n"
           "See user logs and 'systemctl --user status ferrowave-tessaly-sensor.timer' for details.\n",
           1);
    try {
        s.registerAgent();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "systemctl --user enable ferrowave-tessaly-sensor.timer failed: Failed to start "
                               "ferrowave-tessaly-sensor.timer: Unit ferrowave-tessaly-sensor.timer has a bad unit file setting.");
    }
    answer("ExecStart={ path=/usr/bin/vrn-tessaly-mac ; argv[]=/usr/bin/vrn-tessaly-mac run }\n", "", 0);
    EXPECT_EQ(s.programPath(), "/usr/bin/vrn-tessaly-mac");
    answer("", "Unit com.quillfen.tessaly-sensor.service does not exist.\n", 1);
    EXPECT_NO_THROW(s.bootout("com.quillfen.tessaly-sensor"));
    answer("", "Failed to disable unit: Permission denied\n", 1);
    EXPECT_THROW(s.bootout("com.quillfen.tessaly-sensor"), RegistrationWriteError);
    EXPECT_THROW(s.registerAgent(), std::runtime_error);
    answer("", "", 0);
    EXPECT_NO_THROW(s.registerAgent());
    // A hung service manager is cut off at the time-out, and reads as refusing.
    test::writeFile(dir.path() / "answer.hang", "");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(s.registrationStatus(), Status::requiresApproval);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    const std::string calls = test::readFile(dir.path() / "calls");
    EXPECT_NE(calls.find("--user is-enabled ferrowave-tessaly-sensor.timer\n"), std::string::npos);
    EXPECT_NE(calls.find("--user enable --now ferrowave-tessaly-sensor.timer\n"), std::string::npos);
    EXPECT_NE(calls.find("--user show -p ExecStart ferrowave-tessaly-sensor.service\n"), std::string::npos);
}

// `systemctl --user` for the agent's timer as systemd 252 answers, over a state kept in files
// beside it: "nobus" (no user manager), "masked", "enabled", "active", "failed"; the unit files
// as installed in "units/" and as the manager last read them in "loaded/". Every call is written
// to "calls", with " (offline)" where SYSTEMD_OFFLINE=1 asked for the work on the files alone.
// Where each answer comes from in systemctl 252:
//   no manager: bus_connect_user_systemd fails with ENOMEDIUM where XDG_RUNTIME_DIR is unset,
//     and acquire_bus logs "Failed to connect to bus: %m", exit 1 (as the real program answers
//     under a private /run with the booted marker);
//   offline disable and enable: install_client_side() holds under SYSTEMD_OFFLINE=1,
//     unit_file_disable() and unit_file_enable() remove or make the links below $XDG_CONFIG_HOME
//     (else ~/.config)/systemd/user and install_changes_dump() logs 'Removed "<link>".' or
//     "Created symlink <link> -> <unit file>." on standard error, exit 0, and for a masked unit
//     "Failed to enable unit: Unit file <path> is masked.", exit 1;
//   show: show_one() prints "NeedDaemonReload=yes|no" (bus_print_property, yes_no) and a blank
//     line before every unit but the first, exit 0; the property is unit_need_daemon_reload(),
//     true once a unit file differs from what the manager loaded;
//   daemon-reload: the manager's Reload, nothing printed, exit 0;
//   "Created symlink A -> B." under LC_ALL=C (special_glyph's ASCII arrow).
fs::path systemctlStandIn(const fs::path& dir) {
    const fs::path stub = dir / "systemctl";
    test::writeFile(stub, R"SH(#!/bin/sh
d=$(dirname "$0")
[ "$SYSTEMD_OFFLINE" = 1 ] && echo "$* (offline)" >> "$d/calls" || echo "$*" >> "$d/calls"
[ "$1" = --user ] && shift
unit=ferrowave-tessaly-sensor.timer
config="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user"
file="$config/$unit"
if [ "$SYSTEMD_OFFLINE" = 1 ] && [ "$1" = disable ]; then
  [ -e "$d/enabled" ] && echo "Removed \"$config/timers.target.wants/$unit\"." >&2
  rm -f "$d/enabled"; exit 0
fi
if [ "$SYSTEMD_OFFLINE" = 1 ] && [ "$1" = enable ]; then
  if [ -e "$d/masked" ]; then echo "Failed to enable unit: Unit file $file is masked." >&2; exit 1; fi
  [ -e "$d/enabled" ] || echo "Created symlink $config/timers.target.wants/$unit -> /usr/lib/systemd/user/$unit." >&2
  touch "$d/enabled"; exit 0
fi
if [ -e "$d/nobus" ]; then echo "Failed to connect to bus: No medium found" >&2; exit 1; fi
case "$1" in
show)
  [ "$2" = -p ] && [ "$3" = NeedDaemonReload ] || { echo "Unknown command verb $1." >&2; exit 1; }
  shift 3; first=1
  for u in "$@"; do
    [ $first = 1 ] || echo; first=0
    if [ ! -e "$d/units/$u" ] && [ ! -e "$d/loaded/$u" ]; then echo NeedDaemonReload=no
    elif cmp -s "$d/units/$u" "$d/loaded/$u"; then echo NeedDaemonReload=no
    else echo NeedDaemonReload=yes; fi
  done
  exit 0;;
daemon-reload)
  rm -rf "$d/loaded"; [ -d "$d/units" ] && cp -r "$d/units" "$d/loaded"; exit 0;;
is-enabled)
  if [ -e "$d/masked" ]; then echo masked; exit 1; fi
  if [ -e "$d/enabled" ]; then echo enabled; exit 0; fi
  echo disabled; exit 1;;
is-active)
  if [ -e "$d/active" ]; then echo active; exit 0; fi
  if [ -e "$d/failed" ]; then echo failed; exit 3; fi
  echo inactive; exit 3;;
enable)
  if [ -e "$d/masked" ]; then echo "Failed to enable unit: Unit file $file is masked." >&2; exit 1; fi
  [ -e "$d/enabled" ] || echo "Created symlink $config/timers.target.wants/$unit -> /usr/lib/systemd/user/$unit." >&2
  touch "$d/enabled" "$d/active"; rm -f "$d/failed"; exit 0;;
disable)
  [ -e "$d/enabled" ] && echo "Removed \"$config/timers.target.wants/$unit\"." >&2
  rm -f "$d/enabled" "$d/active" "$d/failed"; exit 0;;
mask)
  echo "Created symlink $file -> /dev/null." >&2
  touch "$d/masked"; [ "$2" = --now ] && rm -f "$d/active"; exit 0;;
esac
echo "Unknown command verb $1." >&2; exit 1
)SH");
    fs::permissions(stub, fs::perms::owner_all);
    return stub;
}

// The controller over the stand-in, as the menu reads it: the timer's state at every reading, an
// enabled timer that stopped started again, and a line that names the command to run where the
// timer cannot be enabled.
TEST(ReadingsController, FollowsTheTimerAsTheUserManagerHasIt) {
    test::ScopedEnv live("VRN_BUILD8_ACCEPTANCE", nullptr);
    const auto now = std::chrono::system_clock::now();
    auto world = [&](const test::TempDir& dir) {
        systemctlStandIn(dir.path());
        auto w = std::make_unique<ReadingsWorld>(
            kApp, std::make_shared<SystemdAgentService>((dir.path() / "systemctl").string(), 20000));
        // Ran two minutes ago, so that a timer that stopped would soon read as a missing reading.
        writeSentReading(*w, now - std::chrono::minutes(2));
        return w;
    };
    auto calls = [](const test::TempDir& dir) { return test::readFile(dir.path() / "calls"); };
    {
        SCOPED_TRACE("an enabled timer that was stopped is started again, and the reason logged");
        test::TempDir dir;
        auto w = world(dir);
        test::writeFile(dir.path() / "enabled", "");
        test::writeFile(dir.path() / "failed", "");  // "Unit to trigger vanished" after a mask and unmask
        AgentRegistration::writeMarker({1, kApp, "1.0 (7)", "2026-01-01T00:00:00Z", std::nullopt}, w->home.path());
        w->reconcile();
        EXPECT_EQ(w->readings->failure(), std::nullopt);
        EXPECT_TRUE(fs::exists(dir.path() / "active")) << calls(dir);
        EXPECT_NE(w->log().find(" Re-registered Tessaly readings agent (timer not running), status enabled\n"), std::string::npos)
            << w->log();
        // Running now: the next start changes nothing.
        const std::string before = w->log();
        w->reconcile();
        EXPECT_EQ(w->log(), before);
    }
    {
        SCOPED_TRACE("the state is read when the line is: a timer masked in a terminal shows at once");
        test::TempDir dir;
        auto w = world(dir);
        w->reconcile();
        EXPECT_TRUE(fs::exists(dir.path() / "active")) << calls(dir);
        EXPECT_TRUE(w->readings->enabled());
        EXPECT_EQ(w->readings->agentStatus(now).rfind("Sending readings", 0), 0u);
        test::writeFile(dir.path() / "masked", "");  // systemctl --user mask --now
        fs::remove(dir.path() / "active");
        EXPECT_FALSE(w->readings->enabled());
        EXPECT_TRUE(w->readings->approval());
        EXPECT_EQ(w->readings->agentStatus(now + std::chrono::minutes(10)), SystemdAgentService::unmaskHint());
        EXPECT_EQ(w->readings->status(now + std::chrono::minutes(10)), SystemdAgentService::unmaskHint());
    }
    {
        SCOPED_TRACE("a masked timer: the line names the unmask, not the failed retry");
        test::TempDir dir;
        auto w = world(dir);
        test::writeFile(dir.path() / "masked", "");
        w->reconcile();
        EXPECT_NE(calls(dir).find("--user enable --now ferrowave-tessaly-sensor.timer\n"), std::string::npos);
        EXPECT_EQ(w->readings->failure(), std::nullopt);
        EXPECT_EQ(w->readings->status(), "Run \"systemctl --user unmask ferrowave-tessaly-sensor.timer && systemctl --user "
                                         "enable --now ferrowave-tessaly-sensor.timer\"");
    }
    {
        SCOPED_TRACE("no user manager: the line names a login session; switching off disables the timer on disk at once");
        test::TempDir dir;
        auto w = world(dir);
        test::writeFile(dir.path() / "nobus", "");
        test::writeFile(dir.path() / "enabled", "");  // enabled in an earlier session
        w->reconcile();
        EXPECT_EQ(w->readings->failure(), std::nullopt);
        EXPECT_EQ(w->readings->status(),
                  "Run \"systemctl --user enable --now ferrowave-tessaly-sensor.timer\" in a login session");
        EXPECT_TRUE(fs::exists(dir.path() / "enabled")) << "a failed start leaves the timer as it was";
        auto setSending = [&](bool on) {
            std::optional<std::optional<std::string>> switched;
            w->readings->setSending(on, [&](std::optional<std::string> error) { switched = error; });
            w->readings->drain();
            w->main.runPending();
            return switched;
        };
        auto switched = setSending(false);
        ASSERT_TRUE(switched);
        EXPECT_EQ(*switched, std::nullopt);
        EXPECT_FALSE(w->readings->sending());
        EXPECT_EQ(w->readings->status(), "Readings are switched off");
        // No manager that starts later (a login, lingering) finds the timer enabled.
        EXPECT_FALSE(fs::exists(dir.path() / "enabled")) << calls(dir);
        EXPECT_NE(calls(dir).find("--user disable ferrowave-tessaly-sensor.timer (offline)\n"), std::string::npos) << calls(dir);
        // Switched on again without a manager: the choice stands, the timer is enabled on disk for
        // the manager that starts later, and until one runs it the line says what to run.
        switched = setSending(true);
        ASSERT_TRUE(switched);
        EXPECT_EQ(*switched, std::nullopt);
        EXPECT_TRUE(w->readings->sending());
        EXPECT_EQ(w->readings->status(),
                  "Run \"systemctl --user enable --now ferrowave-tessaly-sensor.timer\" in a login session");
        EXPECT_TRUE(fs::exists(dir.path() / "enabled")) << calls(dir);
        EXPECT_NE(calls(dir).find("--user enable ferrowave-tessaly-sensor.timer (offline)\n"), std::string::npos) << calls(dir);
        // A manager starts (a login, lingering) and runs the timer it finds enabled.
        fs::remove(dir.path() / "nobus");
        test::writeFile(dir.path() / "active", "");
        EXPECT_TRUE(w->readings->enabled());
        EXPECT_EQ(w->readings->status().rfind("Sending readings", 0), 0u) << w->readings->status();
        test::writeFile(dir.path() / "nobus", "");
        EXPECT_TRUE(setSending(false));
        // A manager that finds the timer enabled all the same (enabled by hand meanwhile): the
        // next start, with a manager, switches it off.
        fs::remove(dir.path() / "nobus");
        test::writeFile(dir.path() / "enabled", "");
        test::writeFile(dir.path() / "active", "");
        w->reconcile();
        EXPECT_FALSE(fs::exists(dir.path() / "enabled")) << calls(dir);
        EXPECT_FALSE(fs::exists(dir.path() / "active"));
    }
}

// The controller over the stand-in in `dir`, the timer enabled and running.
std::unique_ptr<ReadingsWorld> withRunningTimer(const fs::path& dir) {
    systemctlStandIn(dir);
    for (const char* state : {"enabled", "active"}) test::writeFile(dir / state, "");
    return std::make_unique<ReadingsWorld>(kApp, std::make_shared<SystemdAgentService>((dir / "systemctl").string(), 20000));
}

// The stand-in's units as the package installs them, and as the running manager read them.
void installUnits(const fs::path& dir) {
    for (const char* name : {"ferrowave-tessaly-sensor.timer", "ferrowave-tessaly-sensor.service"}) {
        const std::string text = test::readFile(fs::path(FERROWAVE_BINARY_DIR) / "systemd" / name);
        test::writeFile(dir / "units" / name, text);
        test::writeFile(dir / "loaded" / name, text);
    }
}

// A package upgrade that keeps the version text replaces the units on disk under a running user
// manager: the next start has the manager read them again, once, and registers nothing anew.
TEST(ReadingsController, UnitsChangedOnDiskAreReloadedAtTheNextStart) {
    test::ScopedEnv live("VRN_BUILD8_ACCEPTANCE", nullptr);
    test::TempDir dir;
    auto world = withRunningTimer(dir.path());
    ReadingsWorld& w = *world;
    AgentRegistration::writeMarker({1, kApp, "1.0 (7)", "2026-01-01T00:00:00Z", std::nullopt}, w.home.path());
    installUnits(dir.path());
    // What the manager still runs: the service of the release before.
    const fs::path service = "ferrowave-tessaly-sensor.service";
    test::writeFile(dir.path() / "loaded" / service,
                    "[Service]\nType=oneshot\nExecStart=/usr/bin/vrn-tessaly-mac run\nNoNewPrivileges=yes\n");
    auto calls = [&] { return test::readFile(dir.path() / "calls"); };
    auto count = [&](const std::string& line) {
        const std::string all = calls();
        std::size_t n = 0;
        for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
        return n;
    };

    w.reconcile();
    EXPECT_EQ(w.readings->failure(), std::nullopt);
    EXPECT_EQ(count("--user daemon-reload\n"), 1u) << calls();
    EXPECT_EQ(test::readFile(dir.path() / "loaded" / service), test::readFile(dir.path() / "units" / service));
    EXPECT_EQ(count("--user enable"), 0u) << calls();  // the registration was in step
    EXPECT_NE(w.log().find(" Reloaded the user manager: the Tessaly readings agent's units changed on disk\n"), std::string::npos)
        << w.log();
    // In step now: the next start asks, and reloads nothing.
    w.reconcile();
    EXPECT_EQ(count("--user show -p NeedDaemonReload ferrowave-tessaly-sensor.timer ferrowave-tessaly-sensor.service\n"), 2u);
    EXPECT_EQ(count("--user daemon-reload\n"), 1u) << calls();
    // A changed timer alone is found as well.
    test::writeFile(dir.path() / "units" / "ferrowave-tessaly-sensor.timer",
                    test::readFile(dir.path() / "units" / "ferrowave-tessaly-sensor.timer") + "# rebuilt\n");
    w.reconcile();
    EXPECT_EQ(count("--user daemon-reload\n"), 2u) << calls();
}

// A timer disabled outside the program while it runs (`systemctl --user disable --now` in a
// terminal): the next line says that no reading is scheduled, and switching readings off and on,
// as it says, registers the timer again.
TEST(ReadingsController, ATimerDisabledOutsideTheProgramIsNotSending) {
    test::ScopedEnv live("VRN_BUILD8_ACCEPTANCE", nullptr);
    test::TempDir dir;
    auto world = withRunningTimer(dir.path());
    ReadingsWorld& w = *world;
    const auto now = std::chrono::system_clock::now();
    writeSentReading(w, now - std::chrono::minutes(1));
    w.reconcile();
    ASSERT_EQ(w.readings->failure(), std::nullopt);
    EXPECT_EQ(w.readings->status(now).rfind("Sending readings", 0), 0u) << w.readings->status(now);

    ProcessOptions o;
    o.timeoutMs = 20000;
    o.separateErrorOutput = true;
    const auto disabled =
        runProcess((dir.path() / "systemctl").string(), {"--user", "disable", "--now", "ferrowave-tessaly-sensor.timer"}, o);
    ASSERT_TRUE(disabled.ok()) << disabled.errorOutput;
    const std::string notScheduled = "Readings are not scheduled: switch \"Send readings\" off and on";
    EXPECT_EQ(w.readings->status(now), notScheduled);
    EXPECT_EQ(w.readings->status(now + std::chrono::minutes(10)), notScheduled);

    for (bool on : {false, true}) {
        w.readings->setSending(on);
        w.readings->drain();
        w.main.runPending();
    }
    EXPECT_TRUE(fs::exists(dir.path() / "enabled"));
    EXPECT_TRUE(fs::exists(dir.path() / "active"));
    EXPECT_EQ(w.readings->status(now).rfind("Sending readings", 0), 0u) << w.readings->status(now);
}

// During a start's re-registration the timer is disabled for a moment; a line read then judges
// an old reading as every later line does.
TEST(ReadingsController, TheLineDuringAStartsReregistrationJudgesAnOldReading) {
    test::ScopedEnv live("VRN_BUILD8_ACCEPTANCE", nullptr);
    test::TempDir dir;
    auto world = withRunningTimer(dir.path());
    ReadingsWorld& w = *world;
    const auto now = std::chrono::system_clock::now();
    writeSentReading(w, now - std::chrono::minutes(10));
    // No marker: the start re-registers, and the line is read between its disable and its enable.
    std::vector<std::string> between;
    w.onWait = [&](double) {
        between.push_back(test::readFile(dir.path() / "calls"));
        between.push_back(w.readings->agentStatus(now));
    };
    w.reconcile();
    ASSERT_EQ(between.size(), 2u);
    EXPECT_NE(between[0].find("--user disable --now ferrowave-tessaly-sensor.timer\n"), std::string::npos) << between[0];
    EXPECT_EQ(between[0].find("enable --now"), std::string::npos) << between[0];
    EXPECT_EQ(between[1], "No reading for 10 minutes");
    EXPECT_EQ(w.readings->agentStatus(now), "No reading for 10 minutes");
}

// systemctl 252 itself, as on a machine booted with systemd where this user has no manager (a
// private /run with the booted marker and no user bus), on the units in the user's own
// configuration folder where XDG_CONFIG_HOME puts it, not below HOME.
struct WithoutUserManager {
    test::TempDir dir;
    fs::path systemctl = dir.path() / "systemctl";
    fs::path config = dir.path() / "xdg";
    fs::path link = config / "systemd/user/timers.target.wants/ferrowave-tessaly-sensor.timer";
    std::unique_ptr<ReadingsWorld> world;
    std::optional<test::ScopedEnv> home, xdg;

    WithoutUserManager() {
        test::writeFile(systemctl, R"(#!/bin/sh
exec /usr/bin/unshare -m --propagation private /bin/sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec env -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS /usr/bin/systemctl "$@"' systemctl "$@"
)");
        fs::permissions(systemctl, fs::perms::owner_all);
        world = std::make_unique<ReadingsWorld>(kApp, std::make_shared<SystemdAgentService>(systemctl.string(), 60000));
        home.emplace("HOME", world->home.path().c_str());
        xdg.emplace("XDG_CONFIG_HOME", config.c_str());
        for (const char* name : {"ferrowave-tessaly-sensor.timer", "ferrowave-tessaly-sensor.service"})
            test::writeFile(config / "systemd/user" / name, test::readFile(fs::path(FERROWAVE_BINARY_DIR) / "systemd" / name));
    }
    // systemctl on the unit files alone, as a manager that starts finds them.
    ProcessResult offline(const std::string& verb) {
        ProcessOptions o;
        o.timeoutMs = 60000;
        o.separateErrorOutput = true;
        o.extraEnvironment = {{"SYSTEMD_OFFLINE", "1"}, {"LC_ALL", "C"}};
        return runProcess(systemctl.string(), {"--user", verb, "ferrowave-tessaly-sensor.timer"}, o);
    }
    std::optional<std::string> setSending(bool on) {
        std::optional<std::optional<std::string>> switched;
        world->readings->setSending(on, [&](std::optional<std::string> error) { switched = error; });
        world->readings->drain();
        world->main.runPending();
        EXPECT_TRUE(switched);
        return switched.value_or("no answer");
    }
};

bool realSystemctlWithoutManager() {
    return ::geteuid() == 0 && ::access("/usr/bin/systemctl", X_OK) == 0 && ::access("/usr/bin/unshare", X_OK) == 0;
}

// Switching readings off removes the link that enabling made, at once.
TEST(ReadingsController, SwitchingOffWithoutAUserManagerRemovesTheTimersLink) {
    if (!realSystemctlWithoutManager()) GTEST_SKIP() << "needs root, systemctl and unshare";
    test::ScopedEnv live("VRN_BUILD8_ACCEPTANCE", nullptr);
    WithoutUserManager m;
    ReadingsWorld& w = *m.world;
    const auto enabled = m.offline("enable");
    ASSERT_TRUE(enabled.ok()) << enabled.errorOutput;
    ASSERT_TRUE(fs::is_symlink(m.link)) << enabled.errorOutput;
    test::writeFile(w.home.path() / ".config/vrn-tessaly-mac/config.json", R"({"sendReadings":true})");
    EXPECT_EQ(w.readings->agentStatus(),
              "Run \"systemctl --user enable --now ferrowave-tessaly-sensor.timer\" in a login session");

    EXPECT_EQ(m.setSending(false), std::nullopt);
    EXPECT_FALSE(w.readings->sending());
    EXPECT_FALSE(fs::exists(fs::symlink_status(m.link))) << "a manager that starts later would run the timer";
    EXPECT_EQ(m.offline("is-enabled").output, "disabled\n");
}

// Off, then on again, without a manager: the timer is enabled on disk, so that the manager that
// starts later runs it, and meanwhile the line never says that readings are sent.
TEST(ReadingsController, SwitchingOnWithoutAUserManagerEnablesTheTimerOnDisk) {
    if (!realSystemctlWithoutManager()) GTEST_SKIP() << "needs root, systemctl and unshare";
    test::ScopedEnv live("VRN_BUILD8_ACCEPTANCE", nullptr);
    WithoutUserManager m;
    ReadingsWorld& w = *m.world;
    ASSERT_TRUE(m.offline("enable").ok());
    // The last run, a minute ago, sent its reading.
    writeSentReading(w, std::chrono::system_clock::now() - std::chrono::minutes(1));
    const std::string hint = "Run \"systemctl --user enable --now ferrowave-tessaly-sensor.timer\" in a login session";

    EXPECT_EQ(m.setSending(false), std::nullopt);
    ASSERT_FALSE(fs::exists(fs::symlink_status(m.link)));
    EXPECT_EQ(m.setSending(true), std::nullopt);
    EXPECT_TRUE(w.readings->sending());
    EXPECT_EQ(w.readings->failure(), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(m.link)) << "a manager that starts later would run nothing";
    EXPECT_EQ(m.offline("is-enabled").output, "enabled\n");
    EXPECT_EQ(w.readings->status(), hint);
    // Switched on again at the program's next start, still without a manager: nothing changes.
    w.reconcile();
    EXPECT_TRUE(fs::is_symlink(m.link));
    EXPECT_EQ(w.readings->status(), hint);
}

// A copy of a long-sleeping program named like the agent, optionally deaf to SIGTERM.
pid_t startCopy(const fs::path& exe, bool ignoreTerm) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (ignoreTerm) ::signal(SIGTERM, SIG_IGN);
        ::execl(exe.c_str(), exe.c_str(), "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

bool listed(pid_t pid, const fs::path& exe) {
    for (const auto& p : listProcesses())
        if (p.pid == pid && p.path == exe.string()) return true;
    return false;
}

TEST(StrayCopies, RealProcessesAreFoundAndStoppedTermThenKill) {
    test::TempDir dir;
    const fs::path mine = dir.path() / "mine" / "vrn-tessaly-mac";
    const fs::path other = dir.path() / "other" / "vrn-tessaly-mac";
    const fs::path deaf = dir.path() / "deaf" / "vrn-tessaly-mac";
    for (const auto& p : {mine, other, deaf}) {
        fs::create_directories(p.parent_path());
        fs::copy_file("/bin/sleep", p);
        fs::permissions(p, fs::perms::owner_all);
    }
    const pid_t a = startCopy(mine, false), b = startCopy(other, false), c = startCopy(deaf, true);
    // Reaped as they end, so that an ended copy leaves the process table.
    std::atomic<bool> done{false};
    std::thread reaper([&] {
        while (!done) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    for (int i = 0; i < 200 && !(listed(a, mine) && listed(b, other) && listed(c, deaf)); ++i) std::this_thread::sleep_for(10ms);

    ReadingsWorld w((dir.path() / "mine" / "Ferrowave").string());
    w.onlyUnder = dir.path();
    std::vector<SensorProcess> found;
    w.readings->stray([&](std::vector<SensorProcess> s) { found = std::move(s); });
    w.readings->drain();
    w.main.runPending();
    std::sort(found.begin(), found.end(), [](auto& x, auto& y) { return x.pid < y.pid; });
    std::vector<SensorProcess> expected{{b, other.string()}, {c, deaf.string()}};
    std::sort(expected.begin(), expected.end(), [](auto& x, auto& y) { return x.pid < y.pid; });
    EXPECT_EQ(found, expected);

    // Not confirmed: nothing. A listing whose path no longer matches: nothing.
    w.readings->stopHere(found, false);
    w.readings->stopHere({{b, "/elsewhere/vrn-tessaly-mac"}}, true);
    EXPECT_TRUE(listed(b, other));
    const auto began = std::chrono::steady_clock::now();
    w.readings->stopHere(found, true);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(listed(b, other));
    // Killed after the bound; SIGKILL is delivered as kill() returns, but the copy leaves the
    // table only once the kernel has torn it down, which a loaded machine may not have done yet.
    for (int i = 0; i < 500 && listed(c, deaf); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(listed(c, deaf));
    EXPECT_GE(took, 3s);
    EXPECT_TRUE(listed(a, mine));  // this copy's own agent is left alone
    ::kill(a, SIGKILL);
    done = true;
    reaper.join();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace
}  // namespace ferrowave
