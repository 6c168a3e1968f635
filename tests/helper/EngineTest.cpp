// The capture engine against doubles of the radio, the capture source and the clock: status,
// start refusals, the run's ways out, power operations and the crash marker. Files are real and
// read back with the capture core's own pcap reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "helper/CaptureEngine.h"
#include "helper/client/Wire.h"
#include "platform/wifi/SimulatedRadio.h"
#include "tests/helper/EngineFakes.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::helper {
namespace {

using namespace std::chrono_literals;
using capture::UniqueFd;
using test::FakeClock;
using test::FakeHandoff;
using test::FakeInhibitor;
using test::FakeLink;
using test::FakeSource;
namespace fs = std::filesystem;

CaptureRequest goodRequest() { return {"2.4", 6, 20, 10, 209715200}; }

struct Rig {
    ferrowave::test::TempDir dir;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<wifi::SimulatedRadio> radio;
    std::shared_ptr<FakeSource> source;
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    std::shared_ptr<FakeHandoff> handoff = std::make_shared<FakeHandoff>();
    std::shared_ptr<FakeInhibitor> inhibitor = std::make_shared<FakeInhibitor>();
    fs::path marker = dir.path() / "system" / "capture-active";
    fs::path file = dir.path() / "capture.pcap";
    std::unique_ptr<CaptureEngine> engine;

    explicit Rig(wifi::SimulatedRadioBehaviour b = {}, bool withMarker = true) {
        radio = std::make_shared<wifi::SimulatedRadio>(b);
        source = std::make_shared<FakeSource>(clock, test::framesOf(ferrowave::test::fixture("helper/aircrack-ng_test1.pcap")));
        engine = std::make_unique<CaptureEngine>(
            EngineServices{radio, source, clock, link, handoff, inhibitor, withMarker ? marker : fs::path()});
    }
    // Starts on a new empty file as the application would hand it over, closing our copy at once.
    std::optional<std::string> start(CaptureRequest r = goodRequest(), int flags = O_RDWR) {
        UniqueFd fd(::open(file.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        return engine->start(r, fd.get(), "Home", "00:11:22:33:44:55");
    }
    Json finish() {
        engine->waitForRun();
        return engine->status();
    }
    std::uintmax_t fileSize() { return fs::file_size(file); }
};

TEST(CaptureEngine, FirstStatusBeforeAnyStart) {
    Rig rig;
    Json expected = {{"state", "idle"},      {"elapsedSec", 0},       {"frames", 0},
                     {"bytes", 0},           {"stoppedBy", ""},       {"error", ""},
                     {"powerCycled", false}, {"leftNetworkBy", nullptr}, {"captureClosedAt", nullptr},
                     {"powerOnToRFMonMs", nullptr}};
    EXPECT_EQ(rig.engine->status(), expected);
    EXPECT_FALSE(rig.engine->isRunning());
}

TEST(CaptureEngine, RecordingToTheTimerWritesTheFramesAsRadiotapPcap) {
    Rig rig;
    ASSERT_EQ(rig.start(), std::nullopt);
    Json s = rig.finish();
    EXPECT_EQ(s["state"], "finished");
    EXPECT_EQ(s["stoppedBy"], "timer");
    EXPECT_EQ(s["error"], "");
    EXPECT_EQ(s["powerCycled"], true);
    EXPECT_EQ(s["leftNetworkBy"], "powerCycle");
    // The source takes 120 ms to open after the power came back on.
    EXPECT_DOUBLE_EQ(s["powerOnToRFMonMs"].get<double>(), 120.0);
    EXPECT_TRUE(s["captureClosedAt"].is_number());
    // 10 s at 250 ms a pass, 10 frames a pass: every one of the 192 frames.
    EXPECT_EQ(s["frames"], 192);
    EXPECT_EQ(s["bytes"].get<std::int64_t>(), static_cast<std::int64_t>(rig.fileSize()));

    auto summary = CaptureCore::summarize(rig.file);
    EXPECT_EQ(summary.frames, 192);
    EXPECT_EQ(summary.linkType, 127);
    EXPECT_FALSE(summary.truncated);
    std::string head = ferrowave::test::readFile(rig.file).substr(0, 24);
    EXPECT_EQ(static_cast<unsigned char>(head[16]) | static_cast<unsigned char>(head[17]) << 8, 65535);

    // Monitor mode came from the radio, on the requested channel, and was left at the end; the
    // sleep lock and NetworkManager's hold lasted exactly the run.
    auto calls = rig.radio->calls();
    std::vector<std::string> tail(calls.end() - 1, calls.end());
    EXPECT_EQ(tail, std::vector<std::string>{"monitor off"});
    EXPECT_NE(std::find(calls.begin(), calls.end(), "setChannel 6/1/1"), calls.end());
    EXPECT_FALSE(rig.radio->inMonitorMode());
    EXPECT_EQ(rig.source->lastName(), "wlan0");
    EXPECT_EQ(rig.source->opened(), rig.source->closed());
    EXPECT_EQ(rig.inhibitor->acquired, 1);
    EXPECT_EQ(rig.inhibitor->held, 0);
    EXPECT_EQ(rig.handoff->calls(), (std::vector<std::string>{"release wlan0", "giveBack wlan0"}));

    // The crash marker: written, 0600, naming what to restore, and still there after the run.
    EXPECT_EQ(ferrowave::test::readFile(rig.marker), "active\ninterface=wlan0\ntype=station\nmanaged=yes\n");
    EXPECT_EQ(fs::status(rig.marker).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    rig.engine->acknowledgeRecovery();
    EXPECT_FALSE(fs::exists(rig.marker));
    rig.engine->acknowledgeRecovery();
}

// A pass waits for frames at most 250 ms and never past the deadline, so the deadline and a
// stop are seen in time on a channel where no frame comes.
TEST(CaptureEngine, EachPassWaitsAtMostAQuarterSecondAndNeverPastTheDeadline) {
    Rig rig;
    // The first pass also spends 100 ms on its frames, so the deadline falls inside a wait.
    rig.source->onPass = [&](int pass) {
        if (pass == 0) rig.clock->advance(100ms);
    };
    ASSERT_EQ(rig.start(), std::nullopt);
    Json s = rig.finish();
    EXPECT_EQ(s["stoppedBy"], "timer");
    const auto waits = rig.source->waits();
    ASSERT_FALSE(waits.empty());
    std::chrono::milliseconds total = 100ms;
    for (auto w : waits) {
        EXPECT_GT(w, 0ms);
        EXPECT_LE(w, 250ms);
        total += w;
    }
    EXPECT_EQ(total, 10s);
    EXPECT_EQ(waits.back(), 150ms);
}

TEST(CaptureEngine, StopReasons) {
    const struct {
        const char* name;
        CaptureRequest request;
        std::function<void(CaptureEngine&, int pass)> onPass;
        const char* stoppedBy;
    } cases[] = {
        {"user stop", goodRequest(), [](CaptureEngine& e, int pass) { if (pass == 2) e.stop(false); }, "user"},
        {"client gone, then a plain stop",
         goodRequest(),
         [](CaptureEngine& e, int pass) {
             if (pass == 2) {
                 e.stop(true);
                 e.stop(false);
             }
         },
         "clientGone"},
        {"size limit", {"5", 36, 80, 10, 4000}, nullptr, "sizeLimit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.onPass) rig.source->onPass = [&, f = c.onPass](int pass) { f(*rig.engine, pass); };
        ASSERT_EQ(rig.start(c.request), std::nullopt);
        Json s = rig.finish();
        EXPECT_EQ(s["state"], "finished");
        EXPECT_EQ(s["stoppedBy"], c.stoppedBy);
        auto summary = CaptureCore::summarize(rig.file);
        EXPECT_EQ(summary.frames, s["frames"].get<std::int64_t>());
        EXPECT_FALSE(summary.truncated);
        if (c.request.maxBytes < 209715200) {
            EXPECT_GE(rig.fileSize(), static_cast<std::uintmax_t>(c.request.maxBytes));
        }
    }
}

TEST(CaptureEngine, StartRefusals) {
    const struct {
        const char* name;
        wifi::SimulatedRadioBehaviour radio;
        CaptureRequest request;
        const char* answer;
        bool touchesEngine;
    } cases[] = {
        {"size limit above 200 MiB", {}, {"2.4", 6, 20, 10, 209715201}, "invalidRequest", false},
        {"duration too short", {}, {"2.4", 6, 20, 9}, "invalidRequest", false},
        {"no Wi-Fi interface", {.hasInterface = false}, goodRequest(), "invalidRequest", true},
        {"not a Wi-Fi interface", {.name = "eth0"}, goodRequest(), "invalidRequest", true},
        {"name a shell would read", {.name = "wlan0;reboot"}, goodRequest(), "invalidRequest", true},
        {"Wi-Fi off", {.powerOn = false}, goodRequest(), "wifiOff", true},
        {"channel the radio lacks", {.supported = {{6, 1, 1}}}, {"5", 36, 20, 10}, "channelUnsupported", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.radio);
        Json before = rig.engine->status();
        if (!c.touchesEngine) {
            // A finished capture's fields, which a refused request must leave as they are.
            rig.source->onPass = [&](int) { rig.engine->stop(); };
            ASSERT_EQ(rig.start(), std::nullopt);
            before = rig.finish();
        }
        rig.clock->advance(5s);
        EXPECT_EQ(rig.start(c.request), std::optional<std::string>(c.answer));
        Json s = rig.engine->status();
        if (!c.touchesEngine) {
            s.erase("elapsedSec");
            before.erase("elapsedSec");
            EXPECT_EQ(s, before);
            continue;
        }
        EXPECT_EQ(s["state"], "failed");
        EXPECT_EQ(s["stoppedBy"], "error");
        EXPECT_EQ(s["error"], c.answer);
        EXPECT_EQ(s["elapsedSec"], 0);
        EXPECT_EQ(s["powerCycled"], false);
        EXPECT_TRUE(s["leftNetworkBy"].is_null());
        EXPECT_TRUE(s["captureClosedAt"].is_null());
        EXPECT_EQ(rig.source->opened(), 0);
        EXPECT_EQ(rig.fileSize(), 0u);
    }
}

TEST(CaptureEngine, BusyWhileRunningAndInvalidBeforeBusy) {
    Rig rig;
    std::optional<std::string> busy, invalid;
    rig.source->onPass = [&](int pass) {
        if (pass != 1) return;
        UniqueFd other(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        busy = rig.engine->start(goodRequest(), other.get(), std::nullopt, std::nullopt);
        invalid = rig.engine->start({"2.4", 6, 20, 10, 0}, other.get(), std::nullopt, std::nullopt);
        rig.engine->stop();
    };
    ASSERT_EQ(rig.start(), std::nullopt);
    Json s = rig.finish();
    EXPECT_EQ(busy, std::optional<std::string>("busy"));
    EXPECT_EQ(invalid, std::optional<std::string>("invalidRequest"));
    EXPECT_EQ(s["stoppedBy"], "user");
    // The pass that asked went on reading its buffer; the next one saw the stop.
    EXPECT_EQ(s["frames"], 20);
}

// Every row of the run's failure table: the code, the file left behind, and what became of the
// capture handle, monitor mode and Wi-Fi power.
TEST(CaptureEngine, RunFailures) {
    const struct {
        const char* name;
        std::function<void(Rig&)> arrange;
        const char* error;
        bool poweredCycle;
        bool fileEmpty;
    } cases[] = {
        {"marker cannot be written",
         [](Rig& r) { ferrowave::test::writeFile(r.dir.path() / "system", "a file where the folder goes"); },
         "monitorModeFailed", false, true},
        {"power does not go off", [](Rig& r) { r.radio->change([](auto& b) { b.powerOffFails = true; }); },
         "couldNotLeaveNetwork", false, true},
        {"monitor mode refused", [](Rig& r) { r.radio->change([](auto& b) { b.monitorModeFails = true; }); },
         "monitorModeFailed", true, true},
        {"monitor mode on but the link stays down", [](Rig& r) { r.radio->change([](auto& b) { b.monitorModeFailsHalfway = true; }); },
         "monitorModeFailed", true, true},
        {"capture cannot be opened", [](Rig& r) { r.source->openFails = true; }, "monitorModeFailed", true, true},
        {"no radiotap link type", [](Rig& r) { r.source->radiotapFails = true; }, "linkTypeUnavailable", true, true},
        {"rejoins after every power cycle", [](Rig& r) { r.radio->change([](auto& b) { b.rejoinsAfterPowerOn = true; }); },
         "couldNotLeaveNetwork", true, true},
        {"channel never reads back", [](Rig& r) { r.radio->change([](auto& b) { b.stuckChannel = wifi::Channel{1, 1, 1}; }); },
         "couldNotLeaveNetwork", true, true},
        {"read pass fails", [](Rig& r) { r.source->failOnPass = 3; }, "monitorModeFailed", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig);
        ASSERT_EQ(rig.start(), std::nullopt);
        Json s = rig.finish();
        EXPECT_EQ(s["state"], "failed");
        EXPECT_EQ(s["stoppedBy"], "error");
        EXPECT_EQ(s["error"], c.error);
        EXPECT_EQ(s["powerCycled"], c.poweredCycle);
        EXPECT_EQ(s["leftNetworkBy"].is_null(), !c.poweredCycle);
        // Only a run that confirmed the radiotap link type knows its time to monitor mode.
        EXPECT_EQ(s["powerOnToRFMonMs"].is_null(), c.fileEmpty);
        EXPECT_TRUE(s["captureClosedAt"].is_number());
        EXPECT_EQ(rig.source->opened(), rig.source->closed());
        EXPECT_FALSE(rig.radio->inMonitorMode());
        EXPECT_TRUE(rig.radio->poweredOn());
        EXPECT_EQ(rig.inhibitor->held, 0);
        if (c.fileEmpty) {
            EXPECT_EQ(rig.fileSize(), 0u);
        } else {
            // Everything written before the failure is flushed and readable.
            auto summary = CaptureCore::summarize(rig.file);
            EXPECT_EQ(summary.frames, 30);
            EXPECT_EQ(s["frames"], 30);
        }
    }
}

TEST(CaptureEngine, OutputThatCannotTakeTheCapture) {
    const struct {
        const char* name;
        std::function<UniqueFd(Rig&)> open;
    } cases[] = {
        {"read-only descriptor", [](Rig& r) {
             ferrowave::test::writeFile(r.file, "");
             return UniqueFd(::open(r.file.c_str(), O_RDONLY | O_CLOEXEC));
         }},
        {"a pipe that nobody reads", [](Rig&) {
             int p[2];
             EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
             ::close(p[0]);
             return UniqueFd(p[1]);
         }},
        {"no descriptor", [](Rig&) { return UniqueFd(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        UniqueFd fd = c.open(rig);
        ASSERT_EQ(rig.engine->start(goodRequest(), fd.get(), std::nullopt, std::nullopt), std::nullopt);
        Json s = rig.finish();
        EXPECT_EQ(s["state"], "failed");
        EXPECT_EQ(s["error"], "invalidRequest");
        EXPECT_EQ(rig.source->opened(), rig.source->closed());
    }
}

// A stop that meets the start of a set-up attempt ends the capture as finished, and the file is
// then a valid capture of no frames rather than an empty file no reader accepts.
TEST(CaptureEngine, StopDuringSetUpLeavesAValidEmptyCapture) {
    Rig rig;
    // The first attempt cannot tune; the client leaves during its power cycle.
    rig.radio->change([](auto& b) { b.setChannelFailures = 2; });
    bool once = false;
    rig.clock->onSleep = [&](std::chrono::milliseconds d) {
        if (d == 1000ms && !once) {
            once = true;
            rig.engine->stop(true);
        }
    };
    ASSERT_EQ(rig.start(), std::nullopt);
    Json s = rig.finish();
    EXPECT_EQ(s["state"], "finished");
    EXPECT_EQ(s["stoppedBy"], "user");
    EXPECT_EQ(s["error"], "");
    EXPECT_EQ(s["frames"], 0);
    EXPECT_EQ(s["bytes"], 0);
    EXPECT_EQ(rig.fileSize(), 24u);
    auto summary = CaptureCore::summarize(rig.file);
    EXPECT_EQ(summary.frames, 0);
    EXPECT_EQ(summary.linkType, 127);
    EXPECT_EQ(rig.source->opened(), 0);
}

TEST(CaptureEngine, StopDuringTheFirstPowerCycleOfASucceedingAttempt) {
    Rig rig;
    rig.clock->onSleep = [&](std::chrono::milliseconds d) {
        if (d == 1000ms) rig.engine->stop(true);
    };
    ASSERT_EQ(rig.start(), std::nullopt);
    Json s = rig.finish();
    EXPECT_EQ(s["state"], "finished");
    EXPECT_EQ(s["stoppedBy"], "clientGone");
    EXPECT_EQ(s["frames"], 0);
    EXPECT_EQ(rig.fileSize(), 24u);
}

TEST(CaptureEngine, NextStartAfterAnEndResetsTheFields) {
    Rig rig;
    rig.source->radiotapFails = true;
    ASSERT_EQ(rig.start(), std::nullopt);
    EXPECT_EQ(rig.finish()["state"], "failed");
    rig.source->radiotapFails = false;
    rig.engine->stop();  // no capture runs: only the flag is set, and the next start clears it
    ASSERT_EQ(rig.start(), std::nullopt);
    Json s = rig.finish();
    EXPECT_EQ(s["state"], "finished");
    EXPECT_EQ(s["stoppedBy"], "timer");
    EXPECT_EQ(s["error"], "");
}

TEST(CaptureEngine, ElapsedSecondsGoOnAfterTheEnd) {
    Rig rig;
    ASSERT_EQ(rig.start(), std::nullopt);
    rig.finish();
    rig.clock->advance(30s);
    // 10 s of recording, the 1 s power pause, 120 ms to open, then 30 s more.
    EXPECT_EQ(rig.engine->status()["elapsedSec"], 41);
}

TEST(CaptureEngine, RestoreWiFi) {
    const struct {
        const char* name;
        wifi::SimulatedRadioBehaviour radio;
        bool linkOff, linkOn;
        bool answer;
        std::vector<std::string> linkCalls;
        std::vector<std::chrono::milliseconds> pauses;
    } cases[] = {
        {"radio cycles power", {}, true, true, true, {}, {2000ms}},
        {"radio cannot switch off: ip link", {.powerOffFails = true}, true, true, true, {"down wlan0", "up wlan0"}, {2000ms}},
        {"ip link down fails: no pause, up still runs", {.powerOffFails = true}, false, true, false,
         {"down wlan0", "up wlan0"}, {}},
        {"no interface and none known", {.hasInterface = false}, true, true, false, {}, {}},
        {"not a Wi-Fi interface", {.name = "br0"}, true, true, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.radio);
        rig.link->offWorks = c.linkOff;
        rig.link->onWorks = c.linkOn;
        std::string seenDuring;
        rig.clock->onSleep = [&](auto) { seenDuring = rig.engine->status()["state"]; };
        EXPECT_EQ(rig.engine->restoreWiFi(), c.answer);
        EXPECT_EQ(rig.link->calls(), c.linkCalls);
        EXPECT_EQ(rig.clock->slept(), c.pauses);
        if (!c.pauses.empty()) {
            EXPECT_EQ(seenDuring, "restoring");
        }
        Json s = rig.engine->status();
        EXPECT_EQ(s["state"], "idle");
        EXPECT_EQ(s["powerCycled"], c.answer);
    }
}

// Restoring Wi-Fi during a recording is done all the same; the state then reads "restoring"
// until the run sets its next one.
TEST(CaptureEngine, RestoreWiFiDuringARecording) {
    Rig rig;
    std::optional<bool> restored;
    std::string stateAfter;
    rig.source->onPass = [&](int pass) {
        if (pass == 2) restored = rig.engine->restoreWiFi();
        if (pass == 3) {
            stateAfter = rig.engine->status()["state"];
            rig.engine->stop();
        }
    };
    ASSERT_EQ(rig.start(), std::nullopt);
    Json s = rig.finish();
    EXPECT_EQ(restored, std::optional<bool>(true));
    EXPECT_EQ(stateAfter, "restoring");
    EXPECT_EQ(s["state"], "finished");
    EXPECT_EQ(s["stoppedBy"], "user");
    EXPECT_EQ(s["powerCycled"], true);
}

TEST(CaptureEngine, RestoreWiFiFallsBackToTheLastInterfaceName) {
    Rig rig;
    ASSERT_EQ(rig.start(), std::nullopt);
    rig.finish();
    rig.radio->change([](auto& b) { b.hasInterface = false; });
    EXPECT_TRUE(rig.engine->restoreWiFi());
    EXPECT_EQ(rig.link->calls(), (std::vector<std::string>{"down wlan0", "up wlan0"}));
    EXPECT_EQ(rig.engine->status()["state"], "finished");
}

TEST(CaptureEngine, PowerOnAfterACrash) {
    {
        Rig rig({.powerOn = false});
        ferrowave::test::writeFile(rig.marker, "active\n");
        rig.engine->restoreAfterCrashIfNeeded();
        EXPECT_TRUE(rig.radio->poweredOn());
        EXPECT_TRUE(fs::exists(rig.marker));
    }
    {
        // Power already on: nothing is switched and no tool runs.
        Rig rig;
        ferrowave::test::writeFile(rig.marker, "active\n");
        rig.engine->restoreAfterCrashIfNeeded();
        EXPECT_EQ(rig.radio->calls(), std::vector<std::string>{"power? on"});
        EXPECT_TRUE(rig.link->calls().empty());
    }
    {
        // No marker: the radio is not even asked.
        Rig rig({.powerOn = false});
        rig.engine->restoreAfterCrashIfNeeded();
        EXPECT_TRUE(rig.radio->calls().empty());
    }
    {
        // The radio cannot switch power on: the link is brought up instead.
        Rig rig({.powerOn = false, .powerOnFails = true});
        EXPECT_TRUE(rig.engine->ensurePowerOn());
        EXPECT_EQ(rig.link->calls(), std::vector<std::string>{"up wlan0"});
    }
}

TEST(CaptureEngine, WithoutAMarkerPathNoMarkerIsTouched) {
    Rig rig({}, false);
    ASSERT_EQ(rig.start(), std::nullopt);
    EXPECT_EQ(rig.finish()["state"], "finished");
    EXPECT_FALSE(fs::exists(rig.marker));
    EXPECT_FALSE(fs::exists(rig.marker.parent_path()));
}

// A replayed capture goes through libpcap's offline reader and the same read loop; a file of
// another link type cannot give radiotap frames.
TEST(CaptureEngine, ReplaySources) {
    const struct {
        const char* file;
        const char* state;
        const char* error;
        std::int64_t frames;
    } cases[] = {
        {"helper/aircrack-ng_test1.pcap", "finished", "", 192},
        {"helper/aircrack-ng_wps2.0.pcap", "failed", "linkTypeUnavailable", 0},
        {"helper/no-such-file.pcap", "failed", "monitorModeFailed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Rig rig;
        auto replay = makeReplayCaptureSource(ferrowave::test::fixture(c.file), 0);
        CaptureEngine engine(EngineServices{rig.radio, replay, rig.clock, rig.link, rig.handoff, rig.inhibitor, rig.marker});
        UniqueFd fd(::open(rig.file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_EQ(engine.start(goodRequest(), fd.get(), std::nullopt, std::nullopt), std::nullopt);
        // The replay's passes take real time while this clock stands still: stop once the whole
        // file went through.
        for (int i = 0; c.frames > 0 && i < 250 && engine.status()["frames"] != c.frames; ++i)
            std::this_thread::sleep_for(20ms);
        if (c.frames > 0) engine.stop();
        engine.waitForRun();
        Json s = engine.status();
        EXPECT_EQ(s["state"], c.state);
        EXPECT_EQ(s["error"], c.error);
        EXPECT_EQ(s["frames"], c.frames);
        if (c.frames > 0) {
            EXPECT_EQ(CaptureCore::summarize(rig.file).frames, c.frames);
        }
    }
}

}  // namespace
}  // namespace ferrowave::helper
