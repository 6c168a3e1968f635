// The real vrn-tessaly-mac program, each case in a fresh temporary home against the fake
// monitoring service and the loopback peers: its output, exit status and files.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <thread>

#include "agent/LocalStore.h"
#include "platform/process/Process.h"
#include "tests/agent-run/AgentWorld.h"

using namespace ferrowave;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Expected standard output for every word the program does not treat as a command. The table
// expects it with exit status 0, even for "RUN", so command words are matched case-sensitively.
const std::string kUsage =
    "Usage: vrn-tessaly-mac <pair CODE | run | status | selftest>\n"
    "Create ~/.config/vrn-tessaly-mac/config.json with {\"apiBase\":\"https://your-api-origin\"} before pairing.\n";

// How a case prepares the fresh home before the program starts: nothing at all, an http base with
// a token, only an HTTPS base ending in "/", a full pairing, or a configuration with sendReadings
// but neither base nor token.
enum class Setup { none, httpBase, validBase, paired, appKeysOnly };

// One row of the command table: the words given to the program, the home's preparation, the fake
// service's behaviour and the exact exit status and both output streams expected.
struct Case {
    const char* name;
    std::vector<std::string> words;
    Setup setup;
    // Handed unchanged to service.behave; an empty value leaves the service's default answers.
    Json behaviour;  // the fake service's
    int status;
    std::string out;
    std::string err;
    // Null means the command must write neither status.json nor the log. When set, the message,
    // pending count, upload time and log line are checked as well.
    const char* outcome = nullptr;  // status.json's, when the run writes one
    // Expected "pending" in status.json and, for paired runs, the number of elements left in
    // queue.json.
    int pending = -1;
    // Whether lastUploadAt must equal lastRunAt rather than being null.
    bool uploadRecorded = false;
};

}  // namespace

TEST(AgentProgram, CommandsFromTheTable) {
    // A 201 answer that is complete except that ok is false, so the ok flag alone must make
    // pairing fail.
    const Json okFalse{{"status", 201}, {"json", {{"ok", false}, {"sensor_id", "s"}, {"name", "n"}, {"token", "t"}, {"ingest_url", "https://127.0.0.1/monitor/ingest"}}}};
    // Rows omit trailing members, which keep their defaults: no outcome, pending -1 and no upload
    // recorded.
    const Case cases[] = {
        {"no word", {}, Setup::none, {}, 0, kUsage, ""},
        {"unknown word", {"RUN"}, Setup::paired, {}, 0, kUsage, ""},
        {"help", {"help"}, Setup::none, {}, 0, kUsage, ""},
        {"selftest", {"selftest"}, Setup::none, {}, 0, "Selftest passed.\n", ""},
        {"pair without code", {"pair"}, Setup::validBase, {}, 1, "", "Usage: vrn-tessaly-mac pair <code>\n"},
        {"pair with two words", {"pair", "a", "b"}, Setup::validBase, {}, 1, "", "Usage: vrn-tessaly-mac pair <code>\n"},
        {"pair without configuration", {"pair", "AB12CD"}, Setup::none, {}, 1, "",
         "Set an HTTPS api_base in the local config first.\n"},
        {"pair with an http base", {"pair", "AB12CD"}, Setup::httpBase, {}, 1, "",
         "Set an HTTPS api_base in the local config first.\n"},
        {"pair accepted", {"pair", " ab 12 "}, Setup::validBase, {}, 0, "Paired sensor Lab sensor.\n", ""},
        {"pair answered 200", {"pair", "AB12CD"}, Setup::validBase, {{"pair", {{"status", 200}}}}, 1, "", "Pairing failed.\n"},
        {"pair refused ok false", {"pair", "AB12CD"}, Setup::validBase, {{"pair", okFalse}}, 1, "", "Pairing failed.\n"},
        {"pair with a bad ingest URL", {"pair", "AB12CD"}, Setup::validBase,
         {{"ingestUrl", "https://127.0.0.1:1/monitor/ingest/"}}, 1, "", "Pairing failed.\n"},
        {"pair not JSON", {"pair", "AB12CD"}, Setup::validBase, {{"pair", {{"notJson", true}}}}, 1, "", "Pairing failed.\n"},
        {"run not paired", {"run"}, Setup::none, {}, 0, "Pair the sensor first.\n", "", "not_paired", 0},
        {"run with an http base", {"run"}, Setup::httpBase, {}, 0, "Pair the sensor first.\n", "", "not_paired", 0},
        {"run with app keys only", {"run"}, Setup::appKeysOnly, {}, 0,
         "Reading failed. Check the local configuration and storage.\n", "", "error", 0},
        {"run accepted", {"run", "ignored", "words"}, Setup::paired, {}, 0, "Sample uploaded.\n", "", "uploaded", 0, true},
        {"run refused", {"run"}, Setup::paired, {{"ingest", {{"status", 400}}}}, 0, "Reading rejected by the server.\n", "",
         "error", 0},
        {"run rate-limited", {"run"}, Setup::paired, {{"ingest", {{"status", 429}}}}, 0, "Rate limited. Try again later.\n",
         "", "rate_limited", 1},
        {"run token rejected", {"run"}, Setup::paired, {{"ingest", {{"status", 401}}}}, 0,
         "Pair again (sensor token rejected).\n", "", "token_rejected", 1},
        {"run forbidden", {"run"}, Setup::paired, {{"ingest", {{"status", 403}}}}, 0, "This account cannot use Tessaly.\n",
         "", "forbidden", 1},
        {"run service error", {"run"}, Setup::paired, {{"ingest", {{"status", 503}}}}, 0,
         "Upload unavailable. Sample saved for retry.\n", "", "offline", 1},
        {"run answer lost", {"run"}, Setup::paired, {{"ingest", {{"closeWithoutAnswer", true}}}}, 0,
         "Upload unavailable. Sample saved for retry.\n", "", "offline", 1},
        {"run with targets not JSON", {"run"}, Setup::paired, {{"targets", {{"notJson", true}}}}, 0, "Sample uploaded.\n", "",
         "uploaded", 0, true},
    };
    // A fresh AgentWorld per row, so no files, service behaviour or recorded requests carry over
    // from one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::AgentWorld world;
        switch (c.setup) {
            case Setup::none: break;
            // The base points at the fake service's real port and a token is present, so only the
            // scheme is wrong; pairing and run must both still refuse it.
            case Setup::httpBase: world.config(Json{{"apiBase", "http://127.0.0.1:" + std::to_string(world.service.port())}, {"token", "t"}}); break;
            // Given with a trailing "/", which a successful pairing must drop (checked below).
            case Setup::validBase: world.config(Json{{"apiBase", world.service.base() + "/"}}); break;
            case Setup::paired: world.pair(); break;
            case Setup::appKeysOnly: world.config(Json{{"sendReadings", true}}); break;
        }
        // Taken before the program runs so that the unpaired branch can show the configuration is
        // left unchanged.
        const auto configBefore = world.json("config.json");
        world.service.behave(c.behaviour);
        const auto r = world.run(c.words);
        // Both streams are compared exactly, trailing newline included.
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);

        // Read in every case, because its mere presence must match whether the row names an
        // outcome.
        const auto status = world.json("status.json");
        if (c.outcome) {
            ASSERT_TRUE(status);
            EXPECT_EQ((*status)["lastOutcome"], c.outcome);
            // The stored message is the printed line without its newline, so the file and standard
            // output cannot drift apart.
            EXPECT_EQ((*status)["message"].get<std::string>() + "\n", c.out);
            EXPECT_EQ((*status)["pending"], c.pending);
            EXPECT_EQ((*status)["agentVersion"], "mac-0.5.0");
            // lastRunAt comes from the file rather than the clock, and it then anchors both the
            // upload time and the log line.
            const auto runAt = (*status)["lastRunAt"].get<std::int64_t>();
            EXPECT_EQ((*status)["lastUploadAt"], c.uploadRecorded ? Json(runAt) : Json(nullptr));
            // The log must hold exactly one line for the run, e.g. a rate-limited run at
            // 1700000000000 gives "1700000000000 rate_limited pending=1".
            EXPECT_EQ(test::readFile(world.log()),
                      std::to_string(runAt) + " " + c.outcome + " pending=" + std::to_string(c.pending) + "\n");
            // Only paired rows get as far as measuring; the unpaired, http-base and app-keys rows
            // stop earlier, so they report no network name and write no queue.
            const bool measured = c.setup == Setup::paired;
            EXPECT_EQ((*status)["networkNameAvailable"], measured);
            EXPECT_EQ(world.json("queue.json").has_value(), measured);
            if (measured) {
                // An uploaded or refused sample leaves the queue empty. A rate-limited, rejected
                // or offline one stays in it, so the queue length equals pending.
                EXPECT_EQ(world.json("queue.json")->size(), static_cast<std::size_t>(c.pending));
            }
        } else {
            // Usage, selftest and every pair row must leave neither a status file nor a log.
            EXPECT_FALSE(status);
            EXPECT_FALSE(fs::exists(world.log()));
        }

        const auto seen = world.service.requests();
        // True only for the "pair accepted" row: exactly two words and exit status 0.
        const bool pairing = c.words.size() == 2 && c.words[0] == "pair" && c.status == 0;
        if (pairing) {
            const auto config = world.json("config.json");
            ASSERT_TRUE(config);
            EXPECT_EQ((*config)["apiBase"], world.service.base());  // the ingest origin, no trailing "/"
            EXPECT_EQ((*config)["token"], world.service.token());
            EXPECT_EQ((*config)["sendReadings"], true);
            ASSERT_EQ(seen.size(), 1u);
            const auto body = parseJson(seen[0]["body"].get<std::string>()).value();
            // The code reaches the service as typed, with its spaces and lower case (" ab 12 "),
            // not normalised.
            EXPECT_EQ(body["code"], c.words[1]);  // exactly as typed
            EXPECT_EQ(body["device"]["interface"], "wlan0");
            EXPECT_EQ(body["device"]["gateway_ip"], "127.0.0.2");
            EXPECT_EQ(body["device"]["network_name"], "Lab");
            // No token exists before pairing, so the pair request must carry no authorization
            // header.
            EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
        } else {
            // Nothing else changes the configuration, whether pairing failed or a run went on.
            const auto after = world.json("config.json");
            // A run may add or change lastSpeedAt and nothing else, so that key is erased from the
            // later copy only. When either file is missing, both must be missing.
            if (configBefore && after) {
                Json a = *after, b = *configBefore;
                a.erase("lastSpeedAt");
                EXPECT_EQ(a, b);
            } else {
                EXPECT_EQ(after.has_value(), configBefore.has_value());
            }
        }
        // Only paired runs and pairings with a usable base talk to the service.
        const bool runs = !c.words.empty() && c.words[0] == "run";
        // Exactly these rows may send a request: paired runs, and two-word pairings with an HTTPS
        // base.
        const bool talks = (runs && c.setup == Setup::paired) ||
                           (c.words.size() == 2 && c.words[0] == "pair" && c.setup == Setup::validBase);
        // Any request at all counts, so a refusing row must make none.
        EXPECT_EQ(!seen.empty(), talks);
        if (runs && c.setup == Setup::paired) {
            // Each paired run makes exactly one ingest request, whatever answer it gets, including
            // 503 and a lost answer.
            const auto ingests = world.service.requests("ingest");
            ASSERT_EQ(ingests.size(), 1u);
            const auto body = parseJson(ingests[0]["body"].get<std::string>()).value();
            const Json& sample = body["samples"][0];
            EXPECT_EQ(sample["bssid"], "aa:bb:cc:00:11:22");
            EXPECT_EQ(sample["gateway"]["target"], "127.0.0.2");
            // The internet target may be either loopback peer, so both are accepted.
            EXPECT_TRUE(sample["internet"]["target"] == "127.0.0.3" || sample["internet"]["target"] == "127.0.0.4");
            EXPECT_TRUE(sample.contains("dns_lookup_ms"));
            EXPECT_TRUE(sample.contains("speed"));  // due: no earlier speed test
            EXPECT_EQ(body["status"]["network_name"], "Lab");
        }
    }
}

// The report is checked twice: once in a home where nothing is known, and once after a
// rate-limited run has left one sample pending.
TEST(AgentProgram, StatusReport) {
    {
        // Nothing known: no Wi-Fi source, no route, no earlier run.
        test::AgentWorld world(false);
        // Route table and ip tool point at paths that do not exist, so no gateway can be found.
        test::writeFile(world.home() / "settings.json",
                        Json{{"procNetRoute", "/nonexistent/route"}, {"ipTool", "/nonexistent/ip"}}.dump());
        // Started directly with only these two variables set, rather than with the world's own
        // environment.
        test::ChildProcess child(world.command({"status"}), {{"FERROWAVE_HOME", world.home().string()},
                                                             {"FERROWAVE_AGENT_SETTINGS", (world.home() / "settings.json").string()}});
        ASSERT_EQ(child.wait(seconds(30)), 0);
        EXPECT_EQ(child.output(), "Wi-Fi: not associated\nPending samples: 0\n");
        // Even the agent folder must not be created by a status report.
        EXPECT_FALSE(fs::exists(world.folder()));  // the report changes nothing
    }
    test::AgentWorld world;
    world.pair();
    // One target answers with no content; the other is port 9 on loopback, where the test expects
    // the connection to be refused.
    const std::string answered = world.http.base() + "/no-content";
    const std::string refused = "http://127.0.0.1:9/refused";
    // The ids are listed out of order, and 429 on ingest keeps the run's sample pending, so the
    // report shows 1.
    world.service.behave({{"targetList", Json::array({{{"id", "z"}, {"url", answered}}, {{"id", "a"}, {"url", refused}}})},
                          {"ingest", {{"status", 429}}}});
    ASSERT_EQ(world.run({"run"}).out, "Rate limited. Try again later.\n");
    // Words after "status" are ignored.
    const auto r = world.run({"status", "extra"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::pair<std::string, std::string>> http{{answered, "204"}, {refused, "unavailable"}};
    // The report lists HTTP results ordered by URL, not by id or list order; sorting the pairs
    // here gives that order whatever port the HTTP peer has.
    std::sort(http.begin(), http.end());
    std::string expected =
        "Wi-Fi: associated\nInterface: wlan0\nNetwork: Lab\nBSSID: aa:bb:cc:00:11:22\nRSSI: -58 dBm\nNoise: -95 dBm\n"
        "Channel: 36\nChannel width: 80 MHz\nSecurity: WPA2 Personal\nGateway: 127.0.0.2\n";
    // "204" for the no-content answer, "unavailable" for the refused connection.
    for (const auto& [url, result] : http) expected += "HTTP " + url + ": " + result + "\n";
    expected += "Pending samples: 1\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

TEST(AgentProgram, RunFailuresThatEndTheCommand) {
    test::AgentWorld world;
    world.pair();
    // The log cannot be written (a folder stands in its place): the status holds the outcome,
    // nothing is printed on standard output, the error goes to standard error, exit status 1.
    fs::create_directories(world.log());
    auto r = world.run({"run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
    ASSERT_TRUE(world.json("status.json"));
    EXPECT_EQ((*world.json("status.json"))["lastOutcome"], "uploaded");
    // Frees the log path again, since this world is reused below.
    fs::remove(world.log());

    // The agent folder cannot be made: the run lock fails, nothing is written.
    test::AgentWorld blocked;
    // A regular file named .config blocks creating the agent folder beneath it, and the error must
    // name that path.
    test::writeFile(blocked.home() / ".config", "not a folder");
    r = blocked.run({"run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(".config"), std::string::npos) << r.err;

    // A settings file that cannot be used stops the program before it reaches anything.
    test::writeFile(world.home() / "bad-settings.json", "{\"internetTargets\": \"1.1.1.1\"}");
    // The settings file gives internetTargets as a string rather than a list. The program must
    // exit with 1 and name that key.
    test::ChildProcess child(world.command({"run"}), {{"FERROWAVE_HOME", world.home().string()},
                                                      {"FERROWAVE_AGENT_SETTINGS", (world.home() / "bad-settings.json").string()}});
    ASSERT_EQ(child.wait(seconds(30)), 1);
    EXPECT_NE(child.errors().find("internetTargets"), std::string::npos);
}

TEST(AgentProgram, TwoRunsAtOnce) {
    test::AgentWorld world;
    world.pair();
    // The first run holds the lock while its upload waits on a slow service.
    world.service.behave({{"ingest", {{"delayMs", 2000}}}});
    test::ChildProcess first(world.command({"run"}), world.environment());
    const auto deadline = steady_clock::now() + seconds(30);
    // Its targets request shows it is inside the lock; its upload is still to come.
    while (world.service.requests("targets").empty() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    ASSERT_FALSE(world.service.requests("targets").empty());
    // Snapshot of status.json, or "" when absent, taken while the first run holds the lock.
    const auto statusBefore = fs::exists(world.file("status.json")) ? test::readFile(world.file("status.json")) : "";

    // The second run must neither wait nor fail. It reports the busy lock with exit 0 and leaves
    // status.json as it was.
    const auto second = world.run({"run"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "Another reading is in progress.\n");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(fs::exists(world.file("status.json")) ? test::readFile(world.file("status.json")) : "", statusBefore);

    ASSERT_EQ(first.wait(seconds(30)), 0);
    EXPECT_EQ(first.output(), "Sample uploaded.\n");
    // Only the first run uploaded.
    EXPECT_EQ(world.service.requests("ingest").size(), 1u);
}

TEST(AgentProgram, NoChildKeepsTheRunLock) {
    test::AgentWorld world;
    world.pair();
    // A ping tool that leaves a daemon of its own behind (a new session, out of reach of the
    // time-out's group kill) and then hangs until it is killed.
    // Every tool started appends its own pid and its daemon's to `pids`, then marks that it is
    // hanging.
    const fs::path pids = world.home() / "stray.pids";
    const fs::path mark = world.home() / "hanging";
    const fs::path tool = world.home() / "ping";
    // setsid starts a shell in a new session that appends its own pid ($$, with the pids path
    // passed as $0) and sleeps. The tool then appends its own pid, touches the mark and execs
    // sleep, so the recorded pid stays the hanging process.
    test::writeFile(tool, "#!/bin/sh\n"
                          "setsid sh -c 'echo $$ >> \"$0\"; exec sleep 60' '" + pids.string() +
                              "' </dev/null >/dev/null 2>&1 &\n"
                              "echo $$ >> '" + pids.string() + "'\n"
                              "touch '" + mark.string() + "'\nexec sleep 60\n");
    // Owner-only permissions, which include execute, so the program can start the script.
    fs::permissions(tool, fs::perms::owner_all);
    // A copy of the world's settings with the script as ping tool and a 1-second time-out, written
    // to its own file and used only through env.
    auto settings = parseJson(test::readFile(world.environment().at("FERROWAVE_AGENT_SETTINGS"))).value();
    settings["pingTool"] = tool.string();
    settings["pingTimeoutSeconds"] = 1;
    test::writeFile(world.home() / "slow-ping.json", settings.dump());
    auto env = world.environment();
    env["FERROWAVE_AGENT_SETTINGS"] = (world.home() / "slow-ping.json").string();
    // Every pid recorded so far, or none when the file does not exist yet.
    auto strays = [&] {
        std::vector<pid_t> out;
        std::istringstream in(fs::exists(pids) ? test::readFile(pids) : "");
        for (pid_t p; in >> p;) out.push_back(p);
        return out;
    };
    auto killStrays = [&] {
        for (pid_t p : strays()) ::kill(p, SIGKILL);
    };

    {
        // A run that ends by itself: each hanging tool is killed at its time-out and reaped,
        // but the daemons it left live on.
        test::ChildProcess run(world.command({"run"}), env);
        // Every ping hangs until its 1-second time-out, so this run is given up to 60 s.
        ASSERT_EQ(run.wait(seconds(60)), 0);
        EXPECT_EQ(run.output(), "Sample uploaded.\n");
    }
    auto alive = strays();
    // Signal 0 only tests whether a process exists; failing pids are dropped, leaving the living
    // ones.
    std::erase_if(alive, [](pid_t p) { return ::kill(p, 0) != 0; });
    EXPECT_FALSE(alive.empty());
    // A later run must still get the lock while those daemons live on.
    EXPECT_EQ(world.run({"run"}).out, "Sample uploaded.\n");

    // A run killed while its tool hangs: neither the orphaned tool nor its daemon may keep the
    // lock of the dead run.
    fs::remove(mark);
    {
        // This run uses env, so its ping tool is the hanging script.
        test::ChildProcess run(world.command({"run"}), env);
        const auto deadline = steady_clock::now() + seconds(30);
        while (!fs::exists(mark) && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
        // The mark shows that a tool is hanging at the moment of the kill.
        EXPECT_TRUE(fs::exists(mark));
        ::kill(run.pid(), SIGKILL);
        run.wait(seconds(10));
    }
    alive = strays();
    std::erase_if(alive, [](pid_t p) { return ::kill(p, 0) != 0; });
    // At least the tool orphaned by the kill and its daemon are still alive.
    EXPECT_GE(alive.size(), 2u);  // the orphaned tool and at least its daemon
    // The lock of the killed run must not stay held by its survivors.
    EXPECT_EQ(world.run({"run"}).out, "Sample uploaded.\n");
    // Kills every pid ever recorded; ones already gone simply fail.
    killStrays();
}

TEST(AgentProgram, KilledAtRandomPointsLeavesReadableFiles) {
    test::AgentWorld world;
    world.pair();
    // A queue with some history, so that every kill has files to tear.
    {
        // Seeds 200 old-version elements, one second apart, starting an hour back, so each round
        // has a large queue to rewrite.
        agent::LocalStore store(world.folder());
        std::vector<agent::Pending> queue;
        const std::int64_t now = agent::currentMillis();
        for (int i = 0; i < 200; ++i) {
            agent::Pending p;
            p.sample.timestamp = now - 3'600'000 + i * 1000;
            p.sample.associated = true;
            p.status.agent_version = "mac-0.4.0";
            queue.push_back(p);
        }
        store.saveQueue(queue);
    }
    // A 30 ms delay per ingest widens the window in which a kill can land mid-upload.
    world.service.behave({{"ingest", {{"delayMs", 30}}}});
    // A random seed each time, traced so that a failing sequence of kill times can be replayed.
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int i = 0; i < 12; ++i) {
        test::ChildProcess run(world.command({"run"}), world.environment());
        // Each kill lands 0 to 900 ms after the start, at a random point in the run.
        std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(0, 900)(random)));
        run.signal(SIGKILL);
        run.wait(seconds(10));
        // Each file that exists after a kill must still parse as JSON; a half-written file would
        // not.
        for (const char* name : {"config.json", "queue.json", "upload-times.json", "http-status.json", "status.json"}) {
            SCOPED_TRACE(name);
            if (!fs::exists(world.file(name))) continue;
            const auto j = world.json(name);
            ASSERT_TRUE(j) << test::readFile(world.file(name));
        }
        agent::LocalStore store(world.folder());
        std::size_t dropped = 0;
        // The callback reports elements dropped while reading, and a kill must never cause any.
        const auto queue = store.readQueue([&](std::size_t n) { dropped += n; });
        EXPECT_EQ(dropped, 0u);
        // The ingest count is cumulative over rounds, so each seeded sample is either still queued
        // or has been sent at least once.
        EXPECT_GE(queue.size() + world.service.requests("ingest").size(), 200u);
    }
    // The next run, undisturbed, succeeds and sweeps away what the kills left half-made.
    const auto r = world.run({"run"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == "Readings queued.\n" || r.out == "Sample uploaded.\n") << r.out;
    // No ".tmp-" file may remain in the agent folder after an undisturbed run.
    for (const auto& e : fs::directory_iterator(world.folder())) {
        const auto name = e.path().filename().string();
        EXPECT_FALSE(name.starts_with(".tmp-")) << name;
    }
    EXPECT_TRUE(world.json("status.json"));
}

TEST(AgentUnits, SystemdAcceptsTheServiceAndTimer) {
    // The test is skipped, not failed, where systemd-analyze is absent.
    const auto analyze = findExecutable({"/usr/bin/systemd-analyze", "/bin/systemd-analyze"});
    if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
    test::TempDir dir;
    for (const char* unit : {"ferrowave-tessaly-sensor.service", "ferrowave-tessaly-sensor.timer"}) {
        std::string text = test::readFile(fs::path(FERROWAVE_BINARY_DIR) / "systemd" / unit);
        // The installed path does not exist here: point the service at the built program.
        const auto exec = text.find("ExecStart=");
        if (exec != std::string::npos) {
            const auto end = text.find(" run\n", exec);
            ASSERT_NE(end, std::string::npos);
            text.replace(exec, end - exec, "ExecStart=" + (test::binDir() / "vrn-tessaly-mac").string());
        }
        test::writeFile(dir.path() / unit, text);
    }
    // An owner-only runtime folder set as XDG_RUNTIME_DIR for the --user verification.
    fs::create_directories(dir.path() / "runtime");
    fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
    ProcessOptions options;
    options.timeoutMs = 60000;
    options.extraEnvironment = {{"XDG_RUNTIME_DIR", (dir.path() / "runtime").string()}};
    const auto r = runProcess(*analyze,
                              {"verify", "--user", (dir.path() / "ferrowave-tessaly-sensor.timer").string(),
                               (dir.path() / "ferrowave-tessaly-sensor.service").string()},
                              options);
    EXPECT_TRUE(r.ok()) << r.output;
    // Verification must print nothing, so warnings fail the test as well.
    EXPECT_EQ(r.output, "");
}

// What the loader maps when the agent starts: ICU (redaction, long texts) and libsystemd
// (NetworkManager scans, which the agent never asks for) are loaded only when used, so a run
// that uses neither does not pay for mapping and binding them.
TEST(AgentProgram, StartMapsNeitherIcuNorLibsystemd) {
    ProcessOptions options;
    options.timeoutMs = 60000;
    // With this variable the glibc loader lists the libraries it maps and exits instead of running
    // the program.
    options.extraEnvironment = {{"LD_TRACE_LOADED_OBJECTS", "1"}};
    const auto r = runProcess((test::binDir() / "vrn-tessaly-mac").string(), {"selftest"}, options);
    ASSERT_TRUE(r.ok()) << r.output;
    // libcurl in the output shows this is the loader's list, not selftest output.
    ASSERT_NE(r.output.find("libcurl"), std::string::npos) << r.output;  // the list is the loader's
    // Neither library may appear among those mapped at start.
    for (const char* library : {"libicu", "libsystemd"}) EXPECT_EQ(r.output.find(library), std::string::npos) << r.output;
}
