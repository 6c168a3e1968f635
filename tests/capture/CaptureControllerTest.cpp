// The capture controller on doubles: a clock the test moves, a scripted helper, a service
// manager and a radio whose network leaves and comes back at set moments.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/capture/CaptureLog.h"
#include "platform/paths/Paths.h"
#include "tests/capture/CaptureFakes.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::test {
namespace {

using capture::Method;
namespace fs = std::filesystem;
constexpr const char* kOrigin = "http://127.0.0.1:8765";

double seconds(Time t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::ifstream in(paths::logsDir() / "capture.log");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A helper that records from its start until `endAfter`, then reports `end`.
struct ScriptedHelper {
    ControllerRig& rig;
    Time startedAt{};
    std::chrono::milliseconds endAfter = 5s;
    Json end = Json{{"state", "finished"}, {"stoppedBy", "duration"}, {"error", ""}, {"leftNetworkBy", "powerCycle"},
                    {"powerOnToRFMonMs", 850}};
    bool stopped = false;
    int version = 7;

    void install() {
        rig.helper->script = [this](Method m) -> std::optional<Json> {
            switch (m) {
                case Method::helperVersion: return Json::array({version});
                case Method::startCapture: startedAt = rig.clock->now(); return Json::array({nullptr});
                case Method::stopCapture: stopped = true; return Json::array();
                case Method::status: return Json::array({engine()});
                case Method::restoreWiFi: return Json::array({true});
                case Method::acknowledgeRecovery: return Json::array();
            }
            return std::nullopt;
        };
    }
    Json engine() {
        auto elapsed = rig.clock->now() - startedAt;
        if (elapsed < endAfter && !stopped)
            return Json{{"state", "recording"},
                        {"elapsedSec", std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()}};
        Json e = end;
        e["elapsedSec"] = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        if (stopped) e["stoppedBy"] = "user";
        e["captureClosedAt"] = seconds(startedAt + endAfter);
        return e;
    }
};

std::string requestAndConfirm(ControllerRig& rig, int duration = 10) {
    auto [code, body] = rig.controller->requestWebCapture(request(duration), kOrigin);
    EXPECT_EQ(code, 202) << body;
    std::string id = body.value("id", "");
    rig.controller->confirm(id);
    rig.settle();
    return id;
}

TEST(CaptureController, WebRecordingRunsToAFinishedCaptureWithItsMetadata) {
    TempHome home;
    ControllerRig rig;
    rig.helper->captureBytes = readFile(fixture("helper/aircrack-ng_test1.pcap"));
    ScriptedHelper helper{rig};
    helper.install();
    EXPECT_EQ(rig.controller->captureStatus(), (Json{{"state", "idle"}}));

    auto [code, body] = rig.controller->requestWebCapture(request(), kOrigin);
    ASSERT_EQ(code, 202);
    const std::string id = body["id"];
    EXPECT_EQ(body, (Json{{"id", id}, {"state", "awaitingConfirmation"}}));
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, [&] { std::string l = id; for (auto& c : l) c = static_cast<char>(std::tolower(c)); return l; }());
    // Awaiting the user holds no radio, yet no second request gets in.
    EXPECT_FALSE(rig.controller->isRadioBusy());
    EXPECT_EQ(rig.controller->requestWebCapture(request(), kOrigin), (std::pair<int, Json>{409, Json{{"error", "busy"}}}));
    ASSERT_EQ(rig.window->confirmations.size(), 1u);
    EXPECT_EQ(rig.window->confirmations[0].origin, kOrigin);

    rig.window->confirmations[0].accept();
    rig.settle();
    EXPECT_EQ(rig.state(), "recording");
    EXPECT_TRUE(rig.controller->isRadioBusy());
    // Bridge threads ask on every /scan; they get the answer while the main thread is blocked.
    bool busyElsewhere = false;
    std::thread([&] { busyElsewhere = rig.controller->isRadioBusy(); }).join();
    EXPECT_TRUE(busyElsewhere);
    EXPECT_FALSE(rig.controller->fileForID(id)) << "a capture is downloadable only once finalised";

    // The Mac is off its network from the start until 12.5 s after the helper closed the file.
    rig.radio->leftFrom = rig.clock->now();
    rig.radio->rejoinAt = helper.startedAt + helper.endAfter + 12500ms;
    rig.advance(3s);
    EXPECT_EQ(rig.controller->captureStatus()["elapsedSec"], 3);
    rig.advance(2s);
    EXPECT_EQ(rig.state(), "restoring");
    rig.advance(20s);
    Json s = rig.controller->captureStatus();
    ASSERT_EQ(s["state"], "finished") << s.dump();
    EXPECT_EQ(s.size(), 17u) << s.dump();
    EXPECT_EQ(s["error"], "");
    EXPECT_EQ(s["wifiRestored"], true);
    EXPECT_EQ(s["wifiRejoinAutomatic"], true);
    EXPECT_EQ(s["joinedSSID"], "Home");
    EXPECT_EQ(s["previousSSID"], "Home");
    EXPECT_NEAR(s["wifiRejoinSec"].get<double>(), 12.5, 0.5);
    EXPECT_EQ(rig.helper->count(Method::acknowledgeRecovery), 1u);

    auto file = rig.controller->fileForID(id);
    ASSERT_TRUE(file);
    EXPECT_FALSE(rig.controller->fileForID([&] { std::string u = id; for (auto& c : u) c = static_cast<char>(std::toupper(c)); return u; }()));
    EXPECT_EQ(readFile(*file), rig.helper->captureBytes);
    const Json summary = CaptureCore::summarize(*file).dictionary();
    EXPECT_EQ(s["summary"], summary);

    fs::path metaPath = *file;
    metaPath.replace_extension("json");
    Json meta = Json::parse(readFile(metaPath));
    const std::vector<std::string> keys = {
        "app", "appVersion", "build", "macOS", "interface", "band", "channel", "widthMhz", "durationRequestedSec",
        "durationActualSec", "startedAt", "endedAt", "stoppedBy", "initiatedBy", "file", "bytes", "linkType",
        "linkTypeName", "summary", "wifiRestored", "wifiRejoinSec", "wifiRejoinAutomatic", "leftNetworkBy",
        "powerOnToRFMonMs", "joinedSSID", "previousSSID", "previousBSSID", "rejoinedSameNetwork"};
    EXPECT_EQ(meta.size(), keys.size()) << meta.dump(2);
    for (auto& k : keys) EXPECT_TRUE(meta.contains(k)) << k;
    EXPECT_EQ(meta["initiatedBy"], std::string("web:") + kOrigin);
    EXPECT_EQ(meta["summary"], summary);
    EXPECT_EQ(meta["bytes"], static_cast<std::int64_t>(rig.helper->captureBytes.size()));
    EXPECT_EQ(meta["file"], file->filename().string());
    EXPECT_EQ(meta["stoppedBy"], "duration");
    EXPECT_EQ(meta["leftNetworkBy"], "powerCycle");
    EXPECT_EQ(meta["powerOnToRFMonMs"], 850);
    EXPECT_EQ(meta["rejoinedSameNetwork"], true);
    EXPECT_EQ(meta["previousBSSID"], "00:11:22:33:44:55");
    EXPECT_EQ(meta["linkType"], 127);
    EXPECT_EQ(meta["durationActualSec"], 5);
    EXPECT_EQ(meta["startedAt"].get<std::string>().size(), 20u);
    // The pretty, sorted form on disk.
    EXPECT_EQ(readFile(metaPath), meta.dump(2) + "\n");
    EXPECT_EQ(rig.window->updates.back(), s);
    // No power cycle was needed, so none was logged.
    EXPECT_EQ(rig.helper->count(Method::restoreWiFi), 0u);
}

TEST(CaptureController, RequestsThatCannotStartAreRefusedOrFailWithTheirText) {
    struct Case {
        const char* name;
        std::function<void(ControllerRig&)> arrange;
        int code;            // answer to the web request
        std::string state;   // after confirming (when accepted)
        std::string error;
    };
    const std::string location = CaptureController::kNoJoinedNetwork;
    const std::vector<Case> cases = {
        {"helper not approved", [](ControllerRig& r) { r.service->current = CaptureHelperSetup::Status::requiresApproval; },
         409},
        {"wifi off", [](ControllerRig& r) { r.radio->powerOn = false; }, 202, "failed", "Turn Wi-Fi on first."},
        {"no interface", [](ControllerRig& r) { r.radio->hasInterface = false; }, 202, "failed", "Turn Wi-Fi on first."},
        {"no joined network", [](ControllerRig& r) { r.radio->ssid.reset(); }, 202, "failed", location},
        {"folder unusable", [](ControllerRig&) { writeFile(paths::capturesDir(), "a file where the folder goes"); }, 202,
         "failed", ""},
        {"helper refuses", [](ControllerRig& r) {
             r.helper->script = [](Method m) -> std::optional<Json> {
                 if (m == Method::helperVersion) return Json::array({7});
                 if (m == Method::startCapture) return Json::array({"channelUnsupported"});
                 return std::nullopt;
             };
         }, 202, "failed", "channelUnsupported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        ControllerRig rig;
        c.arrange(rig);
        rig.controller->refreshHelper();
        rig.settle();
        auto [code, body] = rig.controller->requestWebCapture(request(), kOrigin);
        ASSERT_EQ(code, c.code) << body;
        if (code == 409) {
            EXPECT_EQ(body, (Json{{"error", "helperNotApproved"}}));
            EXPECT_EQ(rig.state(), "idle");
            EXPECT_GE(rig.window->shows, 1);
            ASSERT_FALSE(rig.window->helperLines.empty());
            EXPECT_EQ(rig.window->helperLines.back(),
                      (HelperLine{CaptureHelperSetup::approvalText, false, HelperLine::SetUp::offered}));
            continue;
        }
        rig.controller->confirm(body["id"]);
        rig.settle();
        Json s = rig.controller->captureStatus();
        EXPECT_EQ(s["state"], c.state);
        if (!c.error.empty()) {
            EXPECT_EQ(s["error"], c.error);
        } else {
            EXPECT_EQ(s["error"].get<std::string>().rfind("Could not save capture: ", 0), 0u) << s;
        }
        EXPECT_FALSE(rig.controller->isRadioBusy());
        EXPECT_EQ(rig.helper->count(Method::status), 0u) << "no poll for a recording that never started";
    }
}

TEST(CaptureController, AFailedWindowStartMarksThePreviousRecordingsStatusFailed) {
    TempHome home;
    ControllerRig rig;
    rig.helper->captureBytes = readFile(fixture("helper/aircrack-ng_test1.pcap"));
    ScriptedHelper helper{rig};
    helper.install();
    const std::string id = requestAndConfirm(rig);
    rig.advance(10s);
    const Json finished = rig.controller->captureStatus();
    ASSERT_EQ(finished["state"], "finished");

    // The failure reaches the status (and so /capture/status) and the window; every other key
    // of the previous recording stays.
    rig.radio->powerOn = false;
    rig.controller->startMenuCapture(request());
    rig.settle();
    Json expected = finished;
    expected["state"] = "failed";
    expected["error"] = "Turn Wi-Fi on first.";
    EXPECT_EQ(rig.controller->captureStatus(), expected);
    EXPECT_EQ(rig.window->updates.back(), expected);
    EXPECT_FALSE(rig.controller->isRadioBusy());
    EXPECT_TRUE(rig.controller->fileForID(id));

    // And a window start that works is a recording "menu" with a metadata file saying so.
    rig.radio->powerOn = true;
    rig.controller->startMenuCapture(request());
    rig.settle();
    EXPECT_EQ(rig.state(), "recording");
    rig.advance(10s);
    Json s = rig.controller->captureStatus();
    EXPECT_EQ(s["state"], "finished");
    EXPECT_EQ(s["initiatedBy"], "menu");
    auto meta = *rig.controller->fileForID(s["id"]);
    meta.replace_extension("json");
    EXPECT_EQ(Json::parse(readFile(meta))["initiatedBy"], "menu");
}

TEST(CaptureController, ConfirmationsEndByDeclineTimeoutOrStopAndOldAnswersDoNothing) {
    TempHome home;
    ControllerRig rig;
    ScriptedHelper helper{rig};
    helper.install();

    // Declined by the user.
    auto [c1, b1] = rig.controller->requestWebCapture(request(), kOrigin);
    rig.window->confirmations.back().decline();
    EXPECT_EQ(rig.state(), "declined");
    Json declined = rig.controller->captureStatus();
    EXPECT_EQ(declined.size(), 13u);
    EXPECT_FALSE(declined.contains("previousSSID"));

    // Unanswered for 60 seconds; a late "Record" starts nothing.
    auto [c2, b2] = rig.controller->requestWebCapture(request(), kOrigin);
    ASSERT_EQ(c2, 202);
    rig.advance(59s);
    EXPECT_EQ(rig.state(), "awaitingConfirmation");
    rig.advance(1s);
    EXPECT_EQ(rig.state(), "declined");
    rig.window->confirmations.back().accept();
    rig.settle();
    EXPECT_EQ(rig.state(), "declined");
    EXPECT_EQ(rig.helper->count(Method::helperVersion), 0u);

    // Stopped before the user answered: the answer is the declined status.
    auto [c3, b3] = rig.controller->requestWebCapture(request(), kOrigin);
    EXPECT_EQ(rig.controller->stopCapture()["state"], "declined");

    // A newer request is neither declined nor started by an older sheet's buttons.
    auto [c4, b4] = rig.controller->requestWebCapture(request(), kOrigin);
    rig.window->confirmations[2].decline();
    rig.window->confirmations[2].accept();
    rig.controller->decline(b3["id"]);
    rig.settle();
    EXPECT_EQ(rig.state(), "awaitingConfirmation");
    EXPECT_EQ(rig.controller->captureStatus()["id"], b4["id"]);
    // The old request's time-out was replaced by the new one's.
    rig.advance(30s);
    EXPECT_EQ(rig.state(), "awaitingConfirmation");
    rig.window->confirmations[3].accept();
    rig.settle();
    EXPECT_EQ(rig.state(), "recording");

    // Stop while recording: the helper is told and the state is restoring until the end.
    Json stopped = rig.controller->stopCapture();
    EXPECT_EQ(stopped["state"], "restoring");
    EXPECT_TRUE(helper.stopped);
    rig.advance(1s);
    EXPECT_EQ(rig.state(), "finished");
    EXPECT_EQ(rig.controller->stopCapture()["state"], "finished");
}

// A helper of another version is asked once more on a new connection; systemd is never asked to
// disable or enable it as the user (polkit refuses that), and the user is told who must do what.
TEST(CaptureController, AHelperOfTheWrongVersionIsAskedAgainOnceThenTheUserIsToldWhatToDo) {
    struct Case {
        const char* name;
        int secondVersion;
        const char* stateMeanwhile;  // the unit as an administrator left it during the retry delay
        std::string state, error;
    };
    const std::string command = "ferrowave-register-helper enable";
    const std::vector<Case> cases = {
        {"right version on the new connection", 7, "loaded enabled ask", "recording", ""},
        {"wrong version twice", 6, "loaded enabled ask", "failed", CaptureHelperSetup::versionMismatchText},
        {"turned off meanwhile", 7, "loaded disabled ask", "failed", "not turned on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        TempDir dir;
        installDebianStandIns(dir.path(), "loaded enabled ask");
        ControllerRig rig({}, systemdServiceOnStandIns(dir.path()));
        ScriptedHelper helper{rig};
        helper.version = 6;
        helper.install();
        requestAndConfirm(rig);
        EXPECT_EQ(rig.state(), "starting");
        writeFile(dir.path() / "state", std::string(c.stateMeanwhile) + "\n");
        helper.version = c.secondVersion;
        rig.advance(1s);
        Json s = rig.controller->captureStatus();
        EXPECT_EQ(s["state"], c.state);
        if (c.error == "not turned on") {
            EXPECT_EQ(s["error"], CaptureHelperSetup::notApproved((dir.path() / command).string()));
        } else if (!c.error.empty()) {
            EXPECT_EQ(s["error"], c.error);
        }
        // Asked again only when the helper is still enabled.
        EXPECT_EQ(rig.helper->count(Method::helperVersion),
                  std::string(c.stateMeanwhile).find("enabled") != std::string::npos ? 2u : 1u);
        for (const auto& line : fileLines(dir.path() / "calls"))
            EXPECT_EQ(line.rfind("--no-ask-password show ", 0), 0u) << "systemctl run as the user: " << line;
    }
}

TEST(CaptureController, AHelperLostMidRecordingEndsItAsFailedWithinTheRecoveryDeadline) {
    TempHome home;
    ControllerRig rig;
    ScriptedHelper helper{rig};
    helper.install();
    requestAndConfirm(rig, 60);
    rig.advance(3s);
    ASSERT_EQ(rig.state(), "recording");
    // From now on the helper is gone: its answers never come and new connections lead nowhere.
    rig.helper->script = nullptr;
    rig.advance(1s);
    ASSERT_TRUE(rig.helper->failNext(Method::status, "Connection reset by peer"));
    rig.settle();
    Json s = rig.controller->captureStatus();
    EXPECT_EQ(s["state"], "restoring");
    EXPECT_EQ(s["error"], "Recording helper connection failed: Connection reset by peer");
    const Time lost = rig.clock->now();
    // A second failure during the recovery changes nothing.
    rig.advance(1s);
    rig.helper->failNext(Method::status, "second");
    rig.settle();
    EXPECT_EQ(rig.controller->captureStatus()["error"], "Recording helper connection failed: Connection reset by peer");
    while (rig.state() == "restoring" && rig.clock->now() - lost < 60s) rig.advance(500ms);
    s = rig.controller->captureStatus();
    EXPECT_EQ(s["state"], "failed");
    EXPECT_EQ(s["error"], "Recording helper connection failed: Connection reset by peer");
    // The network is there, so the rejoin does not wait: the end comes at the 25 s deadline.
    EXPECT_LE(rig.clock->now() - lost, 26s);
    EXPECT_GE(rig.clock->now() - lost, 25s);
    EXPECT_TRUE(rig.controller->fileForID(s["id"]));
}

TEST(CaptureController, AStopDuringTheHandshakeIsSentOnceTheHelperAccepts) {
    TempHome home;
    ControllerRig rig;
    // Answers come only when the test gives them.
    requestAndConfirm(rig);
    ASSERT_TRUE(rig.helper->answer(Method::helperVersion, Json::array({7})));
    rig.settle();
    ASSERT_TRUE(rig.helper->hasPending(Method::startCapture));
    EXPECT_EQ(rig.controller->stopCapture()["state"], "restoring");
    EXPECT_EQ(rig.helper->count(Method::stopCapture), 0u);
    ASSERT_TRUE(rig.helper->answer(Method::startCapture, Json::array({nullptr})));
    rig.settle();
    EXPECT_EQ(rig.helper->count(Method::stopCapture), 1u);
    EXPECT_EQ(rig.state(), "restoring") << "a stopped recording does not return to recording";
    ASSERT_TRUE(rig.helper->answer(Method::stopCapture, Json::array()));
    ASSERT_TRUE(rig.helper->answer(Method::status, Json::array({Json{{"state", "finished"}, {"stoppedBy", "user"}, {"error", ""}}})));
    rig.settle();
    EXPECT_EQ(rig.state(), "finished");

    // Once the helper has accepted, a stop while it still sets the radio up (its status and so
    // ours say "starting") goes to the helper at once.
    TempHome home3;
    ControllerRig rig3;
    requestAndConfirm(rig3, 60);
    ASSERT_TRUE(rig3.helper->answer(Method::helperVersion, Json::array({7})));
    rig3.settle();
    ASSERT_TRUE(rig3.helper->answer(Method::startCapture, Json::array({nullptr})));
    rig3.settle();
    ASSERT_TRUE(rig3.helper->answer(Method::status, Json::array({Json{{"state", "starting"}, {"elapsedSec", 0}}})));
    rig3.settle();
    ASSERT_EQ(rig3.state(), "starting");
    EXPECT_EQ(rig3.controller->stopCapture()["state"], "restoring");
    rig3.settle();
    EXPECT_EQ(rig3.helper->count(Method::stopCapture), 1u);

    // A stop before the version answer abandons the start: no capture is asked for.
    TempHome home2;
    ControllerRig rig2;
    requestAndConfirm(rig2);
    rig2.controller->stopCapture();
    ASSERT_TRUE(rig2.helper->answer(Method::helperVersion, Json::array({7})));
    rig2.settle();
    EXPECT_EQ(rig2.helper->count(Method::startCapture), 0u);
    EXPECT_EQ(rig2.state(), "failed");
    EXPECT_FALSE(rig2.controller->isRadioBusy());
}

TEST(CaptureController, AQuitDuringARecordingWaitsForItsEndOrSixtySeconds) {
    for (bool helperAnswers : {true, false}) {
        SCOPED_TRACE(helperAnswers);
        TempHome home;
        ControllerRig rig;
        ScriptedHelper helper{rig};
        helper.install();
        // Idle: the quit completes at once.
        int quits = 0;
        rig.controller->beginTermination([&] { ++quits; });
        EXPECT_EQ(quits, 1);
        requestAndConfirm(rig, 600);
        rig.advance(2s);
        if (!helperAnswers) rig.helper->script = nullptr;
        rig.controller->beginTermination([&] { ++quits; });
        EXPECT_EQ(rig.state(), "restoring");
        EXPECT_EQ(quits, 1);
        rig.advance(helperAnswers ? 2s : 60s);
        EXPECT_EQ(quits, 2);
        if (helperAnswers) {
            EXPECT_EQ(rig.state(), "finished");
        }
        rig.advance(120s);
        EXPECT_EQ(quits, 2) << "the quit completes once";
        EXPECT_FALSE(rig.controller->isRadioBusy());
    }
}

TEST(CaptureController, RejoinWaitsThenPowerCyclesAndLogsWhatItSaw) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> rejoinAfterClose;  // nothing: never
        std::size_t restores;
        bool restored;
        std::string logEnd;
    };
    const std::vector<Case> cases = {
        {"rejoins within the wait", 12500ms, 0, true, ""},
        {"rejoins after the power cycle", 35s, 1, true, "Wi-Fi power cycle completed; observed SSID Home"},
        {"never rejoins", std::nullopt, 1, false, "Wi-Fi power cycle completed; observed SSID none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        ControllerRig rig;
        ScriptedHelper helper{rig};
        helper.install();
        requestAndConfirm(rig);
        rig.radio->leftFrom = rig.clock->now();
        const Time closed = helper.startedAt + helper.endAfter;
        if (c.rejoinAfterClose) rig.radio->rejoinAt = closed + *c.rejoinAfterClose;
        rig.advance(5s);
        EXPECT_EQ(rig.state(), "restoring");
        for (int i = 0; i < 200 && rig.state() == "restoring"; ++i) rig.advance(250ms);
        Json s = rig.controller->captureStatus();
        EXPECT_EQ(s["state"], "finished");
        EXPECT_EQ(s["wifiRestored"], c.restored);
        EXPECT_EQ(rig.helper->count(Method::restoreWiFi), c.restores);
        if (c.restored) {
            EXPECT_NEAR(s["wifiRejoinSec"].get<double>(), std::chrono::duration<double>(*c.rejoinAfterClose).count(), 0.6);
        } else {
            EXPECT_TRUE(s["wifiRejoinSec"].is_null());
        }
        EXPECT_EQ(rig.helper->count(Method::acknowledgeRecovery), c.restored ? 1u : 0u);
        auto lines = logLines();
        if (c.logEnd.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].substr(21), c.logEnd);
            EXPECT_EQ(lines[0][10], 'T');
            EXPECT_EQ(lines[0][19], 'Z');
        }
        // Reconnect: a user action, so the rejoin is not automatic, counted from the same moment.
        if (!c.restored) {
            rig.radio->rejoinAt = rig.clock->now() + 2s;
            rig.controller->reconnectWiFi();
            EXPECT_EQ(rig.state(), "restoring");
            rig.controller->reconnectWiFi();  // ignored while one runs
            for (int i = 0; i < 200 && rig.state() == "restoring"; ++i) rig.advance(250ms);
            s = rig.controller->captureStatus();
            EXPECT_EQ(s["state"], "finished");
            EXPECT_EQ(s["wifiRestored"], true);
            EXPECT_EQ(s["wifiRejoinAutomatic"], false);
            EXPECT_EQ(rig.helper->count(Method::restoreWiFi), 2u);
        }
    }
}

TEST(CaptureController, APowerCycleWithoutAnAnswerStillEnds) {
    TempHome home;
    ControllerRig rig;
    ScriptedHelper helper{rig};
    helper.install();
    requestAndConfirm(rig);
    rig.radio->leftFrom = rig.clock->now();
    rig.advance(5s);
    // The helper takes the power-cycle request and never answers it.
    auto script = rig.helper->script;
    rig.helper->script = [script](Method m) -> std::optional<Json> {
        if (m == Method::restoreWiFi) return std::nullopt;
        return script(m);
    };
    rig.advance(30s);
    ASSERT_TRUE(rig.helper->hasPending(Method::restoreWiFi));
    rig.advance(CaptureController::kRestoreCallTimeout + CaptureController::kPowerCycleWait + 1s);
    Json s = rig.controller->captureStatus();
    EXPECT_EQ(s["state"], "finished");
    EXPECT_EQ(s["wifiRestored"], false);
    EXPECT_EQ(logLines().back().substr(21), "Wi-Fi power cycle failed; observed SSID none");
}

// Failures other than a refusal for rights are kept and logged once per new text, and cleared by
// a registration that succeeds; a removal stands until Set Up.
TEST(CaptureController, RegistrationFollowsTheServiceAndARemovalStands) {
    TempHome home;
    ControllerRig rig;
    rig.service->current = CaptureHelperSetup::Status::notRegistered;
    rig.service->registerError = ServiceError{"systemctl", -1, "systemctl did not answer in time."};
    for (int i = 0; i < 10; ++i) {
        rig.controller->refreshHelper();
        rig.settle();
    }
    EXPECT_EQ(rig.service->registers, 10);
    EXPECT_EQ(logLines().size(), 1u);
    EXPECT_EQ(logLines()[0].substr(21), "Recording helper setup failed (systemctl -1): systemctl did not answer in time.");
    EXPECT_EQ(rig.controller->setupText(), "Recording helper setup failed (systemctl -1): systemctl did not answer in time.");
    rig.service->registerError =
        ServiceError{"systemctl", 1, "Failed to enable unit: Unit file /etc/systemd/system/ferrowave-capture-helper.socket is masked."};
    rig.controller->refreshHelper();
    rig.settle();
    EXPECT_EQ(logLines().size(), 2u);

    rig.service->registerError.reset();
    rig.controller->refreshHelper();
    rig.settle();
    EXPECT_EQ(rig.controller->helperStatus(), CaptureHelperSetup::Status::enabled);
    EXPECT_EQ(rig.controller->setupText(), "Ready to record.");
    EXPECT_EQ(rig.window->helperLines.back(), (HelperLine{"Ready to record.", true}));

    // "Remove recording helper" is not undone by the refreshes that follow it, and says so with
    // Set Up on offer.
    rig.controller->removeHelper();
    rig.settle();
    for (int i = 0; i < 3; ++i) {
        rig.controller->refreshHelper();
        rig.settle();
        EXPECT_EQ(rig.window->helperLines.back(),
                  (HelperLine{CaptureHelperSetup::removed(), false, HelperLine::SetUp::offered}));
    }
    EXPECT_EQ(rig.service->unregisters, 1);
    EXPECT_EQ(rig.controller->helperStatus(), CaptureHelperSetup::Status::notRegistered);
    rig.controller->openSetup();
    rig.settle();
    rig.controller->refreshHelper();
    rig.settle();
    EXPECT_EQ(rig.service->approvals, 1);
    EXPECT_EQ(rig.controller->helperStatus(), CaptureHelperSetup::Status::enabled);
}

using SetUp = HelperLine::SetUp;

// The lines of systemctl's calls that name `verb`.
std::size_t callsOf(const fs::path& dir, const std::string& verb) {
    auto calls = fileLines(dir / "calls");
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& l) {
        return l.find(" " + verb + " ") != std::string::npos;
    }));
}

void refreshes(ControllerRig& rig, int n) {
    for (int i = 0; i < n; ++i) {
        rig.controller->refreshHelper();
        rig.settle();
    }
}

// An ordinary user on an installed system: systemd refuses the enable, which is the wait for an
// administrator's approval, not an error. Set Up ends as pkexec says; what it said stays through
// the refreshes, also after a Remove and a new Set Up (whose refreshes register again and are
// refused), until the helper is enabled, by Set Up or by an administrator's own hand.
TEST(CaptureController, SetUpEndsAsPkexecSaysAndTheOutcomeStaysUntilTheHelperIsEnabled) {
    struct Case {
        const char* name;
        const char* answer;  // pkexec's answer to Set Up
        const char* polkit;  // polkit's verdict for the session, as pkcheck tells it
        bool socketFails;
        std::function<HelperLine(const fs::path& program)> line;  // what Set Up leaves
    };
    const std::string programFails =
        "ferrowave-register-helper: ferrowave-capture-helper.socket could not be started; the registration is unchanged";
    const auto rootCommand = [](const fs::path& p) {
        return HelperLine{CaptureHelperSetup::rootCommand(p.string() + " enable"), false, SetUp::offered};
    };
    const auto notGiven = [](const fs::path&) {
        return HelperLine{CaptureHelperSetup::approvalNotGiven(), false, SetUp::offered};
    };
    const std::vector<Case> cases = {
        {"approved", "approve", "ask", false, [](const fs::path&) { return HelperLine{"Ready to record.", true}; }},
        {"dismissed", "dismiss", "ask", false, notGiven},
        {"failed authentication", "refuse", "ask", false, notGiven},
        {"refused without asking (no seat)", "refuse", "no", false,
         [](const fs::path& p) {
             return HelperLine{CaptureHelperSetup::approvalRefusedHere(p.string() + " enable"), false, SetUp::offered};
         }},
        {"no agent", "no-agent", "ask", false, rootCommand},
        {"no agent found", "no-agent-found", "ask", false, rootCommand},
        {"failing program", "approve", "ask", true,
         [&](const fs::path&) {
             return HelperLine{CaptureHelperSetup::approvalFailed(
                                   CaptureHelperSetup::registrationError("ferrowave-register-helper", 1, programFails)),
                               false, SetUp::offered};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        TempDir dir;
        installDebianStandIns(dir.path(), "loaded disabled ask", c.answer, c.polkit);
        if (c.socketFails) writeFile(dir.path() / "socket-fails", "");
        ControllerRig rig({}, systemdServiceOnStandIns(dir.path()));
        const fs::path program = dir.path() / "ferrowave-register-helper";
        const HelperLine waiting{CaptureHelperSetup::approvalText, false, SetUp::offered};
        // Refused: waiting for approval, nothing kept or logged, not registered again.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(rig.controller->helperStatus(), CaptureHelperSetup::Status::requiresApproval);
            EXPECT_EQ(rig.window->helperLines.back(), waiting);
            refreshes(rig, 1);
        }
        EXPECT_EQ(callsOf(dir.path(), "enable"), 1u);
        EXPECT_TRUE(logLines().empty()) << logLines()[0];
        // A start from the page meets the helper not enabled.
        EXPECT_EQ(rig.controller->requestWebCapture(request(), kOrigin).first, 409);

        const HelperLine after = c.line(program);
        rig.controller->openSetup();
        rig.settle();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(rig.window->helperLines.back(), after) << "refresh " << i;
            EXPECT_EQ(rig.controller->setupText(), after.text);
            refreshes(rig, 1);
        }
        EXPECT_EQ(logLines().size(), c.socketFails ? 1u : 0u);
        if (after.ready) continue;

        // Remove: the window says so, and nothing is registered until Set Up.
        const std::size_t enables = callsOf(dir.path(), "enable");
        rig.controller->removeHelper();
        rig.settle();
        refreshes(rig, 3);
        EXPECT_EQ(rig.window->helperLines.back(), (HelperLine{CaptureHelperSetup::removed(), false, SetUp::offered}));
        EXPECT_EQ(callsOf(dir.path(), "enable"), enables);
        EXPECT_EQ(callsOf(dir.path(), "disable"), 0u) << "a helper that is not enabled is not disabled";
        // Set Up again: the same end, which the refreshes that register again do not wipe.
        rig.controller->openSetup();
        rig.settle();
        refreshes(rig, 3);
        EXPECT_EQ(rig.window->helperLines.back(), after);
        EXPECT_GT(callsOf(dir.path(), "enable"), enables);

        // The administrator enables the helper by hand: ready at the next refresh.
        writeFile(dir.path() / "state", "loaded enabled root\n");
        refreshes(rig, 1);
        EXPECT_EQ(rig.window->helperLines.back(), (HelperLine{"Ready to record.", true}));
        EXPECT_EQ(rig.controller->setupText(), "Ready to record.");
    }
}

// Units that no enable can help are not registered at each refresh, and say what an administrator
// does; an enable whose start systemd refused (exit 4 after `enable --now`) leaves an enabled unit
// that does not listen: not ready, not the wait for an approval, and Set Up starts it.
TEST(CaptureController, AMaskedOrMissingUnitIsNotRegisteredAgainAndARefusedStartIsNotReady) {
    const struct {
        const char* name;
        const char* unit;
        HelperLine line;
        std::size_t enables;
        const char* logged;
    } rows[] = {
        {"masked, ordinary user", "masked masked ask", {CaptureHelperSetup::maskedText}, 0, nullptr},
        {"masked, root", "masked masked root", {CaptureHelperSetup::maskedText}, 0, nullptr},
        {"missing unit", "not-found - ask", {HelperSetupTexts::damaged}, 0, nullptr},
        {"exit 4 after an enable", "loaded disabled files-only",
         {CaptureHelperSetup::notRunningText, false, SetUp::offered}, 1,
         "Recording helper setup failed (systemctl 4): Failed to start ferrowave-capture-helper.socket: Access denied"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempHome home;
        TempDir dir;
        installDebianStandIns(dir.path(), r.unit, "approve");
        ControllerRig rig({}, systemdServiceOnStandIns(dir.path()));
        refreshes(rig, 4);
        EXPECT_EQ(rig.window->helperLines.back(), r.line);
        EXPECT_EQ(rig.controller->setupText(), r.line.text);
        EXPECT_EQ(callsOf(dir.path(), "enable"), r.enables);
        std::vector<std::string> logged;
        for (const auto& l : logLines()) logged.push_back(l.substr(21));
        EXPECT_EQ(logged, r.logged ? std::vector<std::string>{r.logged} : std::vector<std::string>{});
        EXPECT_EQ(rig.controller->requestWebCapture(request(), kOrigin).first, 409);
        EXPECT_FALSE(rig.controller->helperReady());
        if (r.line.setUp != SetUp::offered) continue;
        rig.controller->openSetup();
        rig.settle();
        EXPECT_EQ(rig.window->helperLines.back(), (HelperLine{"Ready to record.", true}));
    }
}

// One password prompt at a time: while pkexec asks, Set Up is shown but cannot be clicked and
// the line says a password is awaited; a refresh begun before the answer shows nothing of its own
// once it is in, so an approval goes from waiting to ready without the approval text between.
TEST(CaptureController, OneApprovalAtATimeAndNoFlashBackAfterIt) {
    for (const char* answer : {"approve", "dismiss"}) {
        SCOPED_TRACE(answer);
        TempHome home;
        TempDir dir;
        installDebianStandIns(dir.path(), "loaded disabled ask", answer);
        std::deque<std::function<void()>> later;
        ControllerRig rig([&](std::function<void()> f) { later.push_back(std::move(f)); },
                          systemdServiceOnStandIns(dir.path()));
        const auto runLater = [&] {
            while (!later.empty()) {
                auto f = std::move(later.front());
                later.pop_front();
                f();
            }
            rig.settle();
        };
        runLater();
        ASSERT_EQ(rig.window->helperLines.back(), (HelperLine{CaptureHelperSetup::approvalText, false, SetUp::offered}));

        rig.controller->refreshHelper();  // under way when Set Up is clicked
        rig.settle();
        const std::size_t from = rig.window->helperLines.size();
        rig.controller->openSetup();
        rig.settle();
        EXPECT_EQ(rig.window->helperLines.back(),
                  (HelperLine{CaptureHelperSetup::approvalUnderWayText, false, SetUp::underWay}));
        const std::size_t queued = later.size();
        rig.controller->openSetup();
        rig.settle();
        EXPECT_EQ(later.size(), queued) << "a second Set Up while the first asks";
        runLater();
        EXPECT_EQ(fileLines(dir.path() / "pkexec-calls").size(), 1u);
        const HelperLine end = std::string(answer) == "approve"
                                   ? HelperLine{"Ready to record.", true}
                                   : HelperLine{CaptureHelperSetup::approvalNotGiven(), false, SetUp::offered};
        rig.controller->refreshHelper();
        runLater();
        const std::vector<HelperLine> seen(rig.window->helperLines.begin() + static_cast<long>(from),
                                           rig.window->helperLines.end());
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen.front(), (HelperLine{CaptureHelperSetup::approvalUnderWayText, false, SetUp::underWay}));
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], end) << "line " << i;
    }
}

// Nothing is registered while the person's own password prompt is open, even where a refresh
// would register: after a Remove the unit is neither enabled nor waiting for an approval, and
// Set Up ends the removal's own hold.
TEST(CaptureController, ARefreshWhilePkexecAsksRegistersNothing) {
    TempHome home;
    TempDir dir;
    installDebianStandIns(dir.path(), "loaded disabled ask", "dismiss");
    std::deque<std::function<void()>> later;
    ControllerRig rig([&](std::function<void()> f) { later.push_back(std::move(f)); },
                      systemdServiceOnStandIns(dir.path()));
    const auto runOne = [&](std::function<void()> f) {
        f();
        rig.settle();
    };
    const auto runAll = [&] {
        while (!later.empty()) {
            auto f = std::move(later.front());
            later.pop_front();
            runOne(std::move(f));
        }
    };
    runAll();
    rig.controller->removeHelper();
    runAll();
    ASSERT_EQ(rig.controller->helperStatus(), CaptureHelperSetup::Status::notRegistered);
    const std::size_t enables = callsOf(dir.path(), "enable");

    rig.controller->openSetup();
    rig.settle();
    ASSERT_EQ(later.size(), 1u);  // pkexec, asking
    auto prompt = std::move(later.front());
    later.pop_front();
    for (int i = 0; i < 3; ++i) {
        rig.controller->refreshHelper();
        rig.settle();
        runAll();
        EXPECT_EQ(rig.window->helperLines.back(),
                  (HelperLine{CaptureHelperSetup::approvalUnderWayText, false, SetUp::underWay}));
    }
    EXPECT_EQ(callsOf(dir.path(), "enable"), enables) << "registered while the prompt was open";
    runOne(std::move(prompt));
    EXPECT_EQ(rig.window->helperLines.back(), (HelperLine{CaptureHelperSetup::approvalNotGiven(), false, SetUp::offered}));
}

// An enabled unit that does not listen is not ready: what Set Up ended in (here the registration
// program could not start the socket) stays through the refreshes, as it does for a unit that is
// not enabled, and is not replaced by the line of a stopped helper.
TEST(CaptureController, WhatSetUpEndedInStaysWhileTheEnabledHelperDoesNotListen) {
    TempHome home;
    TempDir dir;
    installDebianStandIns(dir.path(), "loaded enabled ask inactive", "approve");
    writeFile(dir.path() / "socket-fails", "");
    ControllerRig rig({}, systemdServiceOnStandIns(dir.path()));
    ASSERT_EQ(rig.window->helperLines.back(), (HelperLine{CaptureHelperSetup::notRunningText, false, SetUp::offered}));
    rig.controller->openSetup();
    rig.settle();
    const HelperLine failed{
        CaptureHelperSetup::approvalFailed(CaptureHelperSetup::registrationError(
            "ferrowave-register-helper", 1,
            "ferrowave-register-helper: ferrowave-capture-helper.socket could not be started; the registration is "
            "unchanged")),
        false, SetUp::offered};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.window->helperLines.back(), failed) << "refresh " << i;
        EXPECT_FALSE(rig.controller->helperReady());
        refreshes(rig, 1);
    }
    EXPECT_EQ(rig.controller->requestWebCapture(request(), kOrigin).first, 409);
    rig.settle();
    EXPECT_EQ(rig.window->helperLines.back(), failed);
    // Listening again: ready, and the failure is over.
    writeFile(dir.path() / "state", "loaded enabled ask active\n");
    refreshes(rig, 1);
    EXPECT_EQ(rig.window->helperLines.back(), (HelperLine{"Ready to record.", true}));
}

// An enabled helper's removal by an ordinary user is refused: the line says so and who removes
// it, and stays through the refreshes while the helper stays enabled.
TEST(CaptureController, ARefusedRemovalStaysAndSaysAnAdministratorRemovesTheHelper) {
    TempHome home;
    TempDir dir;
    installDebianStandIns(dir.path(), "loaded enabled ask");
    ControllerRig rig({}, systemdServiceOnStandIns(dir.path()));
    ASSERT_EQ(rig.window->helperLines.back(), (HelperLine{"Ready to record.", true}));
    rig.controller->removeHelper();
    rig.settle();
    const std::string program = (dir.path() / "ferrowave-register-helper").string();
    const HelperLine refused{"Could not remove recording helper: Failed to disable unit: Interactive authentication "
                             "required. An administrator removes it (as root: " +
                                 program + " disable).",
                             true, SetUp::hidden, true};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.window->helperLines.back(), refused) << "refresh " << i;
        refreshes(rig, 1);
    }
    // An administrator removes it: the window follows.
    writeFile(dir.path() / "state", "loaded disabled ask\n");
    refreshes(rig, 1);
    EXPECT_EQ(rig.window->helperLines.back().text, CaptureHelperSetup::approvalText);
}

// A copy that is not the installed program cannot record, whatever the unit says: the helper
// serves only the installed one. The window says so and a web request is refused.
TEST(CaptureController, ACopyThatIsNotTheInstalledProgramIsNeverReady) {
    TempHome home;
    ControllerRig rig;
    rig.otherCopy = true;
    refreshes(rig, 1);
    EXPECT_EQ(rig.window->helperLines.back(), (HelperLine{HelperSetupTexts::notInstalled, false, SetUp::hidden, false, false}));
    EXPECT_EQ(rig.controller->setupText(), HelperSetupTexts::notInstalled);
    EXPECT_FALSE(rig.controller->helperReady());
    auto [code, body] = rig.controller->requestWebCapture(request(), kOrigin);
    EXPECT_EQ(code, 409);
    EXPECT_EQ(body, (Json{{"error", "helperNotApproved"}}));
    rig.controller->startMenuCapture(request());
    rig.settle();
    EXPECT_EQ(rig.state(), "idle");
    EXPECT_EQ(rig.helper->count(Method::helperVersion), 0u);
    EXPECT_EQ(rig.service->registers, 0);
}

// A web request accepted while the helper was enabled, confirmed after an administrator turned it
// off: the recording fails with words that say who must do what.
TEST(CaptureController, AStartWhileTheHelperIsOffSaysHowToTurnItOn) {
    TempHome home;
    TempDir dir;
    installDebianStandIns(dir.path(), "loaded enabled ask");
    ControllerRig rig({}, systemdServiceOnStandIns(dir.path()));
    auto [code, body] = rig.controller->requestWebCapture(request(), kOrigin);
    ASSERT_EQ(code, 202);
    rig.settle();
    writeFile(dir.path() / "state", "loaded disabled ask\n");
    rig.controller->refreshHelper();
    rig.settle();
    rig.controller->confirm(body["id"]);
    rig.settle();
    Json s = rig.controller->captureStatus();
    EXPECT_EQ(s["state"], "failed");
    EXPECT_EQ(s["error"], CaptureHelperSetup::notApproved((dir.path() / "ferrowave-register-helper").string() + " enable"));
    EXPECT_NE(s["error"].get<std::string>().find("as root: " + (dir.path() / "ferrowave-register-helper").string()),
              std::string::npos);
}

TEST(CaptureHelperSetup, TextsAndTheRegistrationRule) {
    using S = CaptureHelperSetup::Status;
    struct Case {
        S status;
        bool bundle, move;
        std::optional<std::string> error;
        std::string text;
        bool shouldRegister;
    };
    const std::vector<Case> cases = {
        {S::enabled, true, true, std::nullopt, HelperSetupTexts::notInstalled, false},
        {S::notFound, false, false, "boom", HelperSetupTexts::damaged, false},
        {S::notRegistered, true, false, "boom", "boom", true},
        {S::notFound, true, false, std::nullopt, "Setting up…", true},
        {S::requiresApproval, true, false, std::nullopt, CaptureHelperSetup::approvalText, false},
        {S::enabled, true, false, std::nullopt, "Ready to record.", false},
        // A ready helper says so, whatever failure was kept before it became ready.
        {S::enabled, true, false, "boom", "Ready to record.", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureHelperSetup::text(c.status, c.bundle, c.move, c.error), c.text);
        EXPECT_EQ(CaptureHelperSetup::shouldRegister(c.status, c.bundle), c.shouldRegister);
    }
    EXPECT_NE(std::string(CaptureHelperSetup::approvalText).find("one-time approval"), std::string::npos);
    EXPECT_EQ(CaptureHelperSetup::registrationError("systemctl", 4, "Access denied"),
              "Recording helper setup failed (systemctl 4): Access denied");
}

}  // namespace
}  // namespace ferrowave::test
