// Random orders of everything that can happen to a recording (requests, answers, helper replies
// of every kind, lost connections, stops, quits, time) never leave the radio held: once the
// helper falls silent, every recording reaches a final state within a fixed bound. And a stop of
// a recording that is starting or running is obeyed: from then on a helper that answers truly
// gets the stop for the capture it accepted within a second, and the recording ends within a
// bound far shorter than its duration's.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

#include "tests/capture/CaptureFakes.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::test {
namespace {

using capture::Method;

// The longest a recording can stay busy after its last outside event: its duration (at most
// 30 s here), the overrun allowance (2 x 30 s), one unanswered call (15 s), the connection
// recovery (25 s), the rejoin wait (30 s), an unanswered power cycle (30 s) and its wait (20 s).
constexpr auto kBusyBound = 30s + 60s + 15s + 25s + 30s + 30s + 20s + 10s;
// After a stop, with a helper that answers: the stop and the helper's end of its capture (2 s),
// the rejoin wait (30 s), a power cycle's wait (20 s) and a few polls.
constexpr auto kStopBound = 2s + 30s + 20s + 5s;

// The helper's own capture, as the real helper runs it: it sets the radio up for two seconds,
// records until its duration, and obeys a stop within a second whatever it is doing.
struct HelperCapture {
    std::string id;  // the recording it was started for
    Time acceptedAt;
    int durationSec = 10;
    std::optional<Time> stopReceived;

    Time naturalEnd() const { return acceptedAt + 2s + std::chrono::seconds(durationSec); }
    Time end() const { return stopReceived ? std::min(naturalEnd(), *stopReceived + 1s) : naturalEnd(); }
    bool running(Time now) const { return now < end(); }
    Json status(Time now) const {
        auto secs = [](auto d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
        if (running(now) && now < acceptedAt + 2s) return Json{{"state", "starting"}, {"elapsedSec", 0}};
        if (running(now)) return Json{{"state", "recording"}, {"elapsedSec", secs(now - acceptedAt - 2s)}};
        return Json{{"state", "finished"},
                    {"elapsedSec", secs(end() - acceptedAt)},
                    {"stoppedBy", end() < naturalEnd() ? "user" : "timer"},
                    {"error", ""},
                    {"leftNetworkBy", "powerCycle"},
                    {"captureClosedAt", std::chrono::duration<double>(end().time_since_epoch()).count()}};
    }
};

struct HistoryCounts {
    int obeyedStops = 0;
    int stopsWhileSettingUp = 0;  // the helper had accepted, the status still said "starting"
};

Json randomEngine(std::mt19937& rng) {
    static const std::vector<std::string> states = {"idle", "starting", "recording", "restoring", "finished", "failed", "bogus"};
    Json e{{"state", states[rng() % states.size()]}, {"elapsedSec", static_cast<int>(rng() % 40)}};
    if (rng() % 2) e["leftNetworkBy"] = "powerCycle";
    if (rng() % 3 == 0) e["captureClosedAt"] = 1.8e9 + static_cast<double>(rng() % 100);
    if (rng() % 2) e["error"] = "";
    if (rng() % 2) e["stoppedBy"] = "duration";
    if (rng() % 10 == 0) return Json("not a dictionary");
    return e;
}

Json randomReply(Method m, std::mt19937& rng) {
    switch (m) {
        case Method::helperVersion: return Json::array({rng() % 4 == 0 ? 6 : 7});
        case Method::startCapture: return Json::array({rng() % 4 == 0 ? Json("busy") : Json(nullptr)});
        case Method::status: return Json::array({randomEngine(rng)});
        case Method::restoreWiFi: return Json::array({rng() % 2 == 0});
        default: return Json::array();
    }
}

void runOneHistory(unsigned seed, std::set<std::string>& seen, HistoryCounts& counts) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempHome home;
    ControllerRig rig;
    rig.helper->captureBytes = readFile(fixture("helper/aircrack-ng_test1.pcap"));
    std::mt19937 rng(seed);
    // What the helper really does, whatever the replies below say of it.
    std::optional<HelperCapture> capture;
    // The recording (id and duration) of each start the helper has received and not yet answered.
    std::deque<std::pair<std::string, int>> startsFor;
    auto answeredStart = [&](bool accepted) {
        if (startsFor.empty()) return;
        auto [id, duration] = startsFor.front();
        startsFor.pop_front();
        if (accepted) capture = HelperCapture{id, rig.clock->now(), duration, std::nullopt};
    };
    rig.helper->received = [&](Method m) {
        const Time now = rig.clock->now();
        if (m == Method::startCapture) {
            Json st = rig.controller->captureStatus();
            startsFor.emplace_back(st.value("id", ""), st.value("durationSec", 10));
        }
        if (m == Method::stopCapture && capture && capture->running(now) && !capture->stopReceived)
            capture->stopReceived = now;
    };
    // From the moment a busy recording is stopped, the helper answers every call truly and at once.
    auto obeyedStop = [&](const std::string& before, const std::string& id) {
        const Time stopAt = rig.clock->now();
        ++counts.obeyedStops;
        if (before == "starting" && capture && capture->id == id) ++counts.stopsWhileSettingUp;
        rig.helper->script = [&](Method m) -> std::optional<Json> {
            const Time now = rig.clock->now();
            switch (m) {
                case Method::helperVersion: return Json::array({7});
                case Method::startCapture: {
                    const bool busy = capture && capture->running(now);
                    answeredStart(!busy);
                    return Json::array({busy ? Json("busy") : Json(nullptr)});
                }
                case Method::status: return Json::array({capture ? capture->status(now) : Json{{"state", "idle"}}});
                case Method::restoreWiFi: return Json::array({true});
                default: return Json::array();
            }
        };
        while (!rig.helper->pending.empty()) {
            auto m = rig.helper->pending.front().method;
            rig.helper->answer(m, *rig.helper->script(m));
            rig.settle();
        }
        auto waited = 0ms;
        while (rig.controller->isRadioBusy() && waited < kStopBound + 30s) {
            rig.advance(1s);
            waited += 1s;
        }
        if (capture && capture->id == id) {
            // The capture this recording's start asked for, running when the stop came or
            // accepted after it: the stop reaches it within a second of both.
            const Time due = std::max(stopAt, capture->acceptedAt);
            if (capture->naturalEnd() > due + 1s) {
                ASSERT_TRUE(capture->stopReceived) << "the helper recorded on after the stop; " << before;
                EXPECT_LE(*capture->stopReceived - due, 1s) << before;
            }
        }
        EXPECT_FALSE(rig.controller->isRadioBusy()) << rig.controller->captureStatus().dump();
        EXPECT_LE(waited, kStopBound) << before;
        rig.helper->script = nullptr;
    };
    const std::set<std::string> states = {"idle", "awaitingConfirmation", "starting", "recording", "restoring",
                                          "finished", "failed", "declined"};
    // How often each quit's completion ran; a later quit replaces a waiting one.
    std::vector<int> quits;
    for (int step = 0; step < 150; ++step) {
        Json s = rig.controller->captureStatus();
        switch (rng() % 13) {
            case 0: {
                CaptureRequest r = request(10 + static_cast<int>(rng() % 21));
                rig.controller->requestWebCapture(r, "http://127.0.0.1:8765");
                break;
            }
            case 1: rig.controller->confirm(s.value("id", "")); break;
            case 2: rig.controller->decline(s.value("id", "")); break;
            case 3: {
                const std::string before = s.value("state", "");
                rig.controller->stopCapture();
                rig.settle();
                if ((before == "starting" || before == "recording") && rng() % 2 == 0) {
                    obeyedStop(before, s.value("id", ""));
                    if (::testing::Test::HasFatalFailure()) return;
                }
                break;
            }
            case 4:
            case 5:
            case 6:
                if (!rig.helper->pending.empty()) {
                    auto m = rig.helper->pending[rng() % rig.helper->pending.size()].method;
                    Json reply = randomReply(m, rng);
                    // Half the status replies about a running capture tell the truth.
                    if (m == Method::status && capture && capture->running(rig.clock->now()) && rng() % 2 == 0)
                        reply = Json::array({capture->status(rig.clock->now())});
                    if (m == Method::startCapture) answeredStart(reply[0].is_null());
                    rig.helper->answer(m, std::move(reply));
                }
                break;
            case 7:
                if (!rig.helper->pending.empty()) {
                    // A start whose answer is lost is taken as not accepted.
                    if (rig.helper->pending.front().method == Method::startCapture) answeredStart(false);
                    rig.helper->failNext(rig.helper->pending.front().method);
                }
                break;
            case 8: rig.advance(std::chrono::milliseconds(rng() % 6000)); break;
            case 9:
                quits.push_back(0);
                rig.controller->beginTermination([&quits, i = quits.size() - 1] { ++quits[i]; });
                break;
            case 10: rig.controller->reconnectWiFi(); break;
            case 11: rig.radio->ssid = rig.radio->ssid ? std::nullopt : std::optional<std::string>("Home"); break;
            case 12: rig.controller->startMenuCapture(request(10 + static_cast<int>(rng() % 21))); break;
        }
        rig.settle();
        const std::string st = rig.state();
        seen.insert(st);
        ASSERT_TRUE(states.count(st)) << st;
        const bool busy = st == "starting" || st == "recording" || st == "restoring";
        ASSERT_EQ(rig.controller->isRadioBusy(), busy);
        if (busy) {
            ASSERT_TRUE(rig.controller->captureStatus()["fileId"].is_string()) << "a busy recording always has its file";
        }
    }
    // From here on the helper never answers again.
    rig.helper->script = nullptr;
    auto waited = 0ms;
    while ((rig.controller->isRadioBusy() || rig.state() == "awaitingConfirmation") && waited < kBusyBound + 60s) {
        rig.advance(1s);
        waited += 1s;
    }
    EXPECT_FALSE(rig.controller->isRadioBusy()) << rig.controller->captureStatus().dump();
    EXPECT_LE(waited, kBusyBound);
    EXPECT_NE(rig.state(), "awaitingConfirmation");
    // The last quit was let through, and no completion ran twice.
    rig.advance(61s);
    if (!quits.empty()) {
        EXPECT_EQ(quits.back(), 1);
    }
    for (int q : quits) EXPECT_LE(q, 1);
}

TEST(CaptureControllerProperty, EveryEventOrderEndsInAFinalStateWithinTheBound) {
    std::set<std::string> seen;
    HistoryCounts counts;
    for (unsigned seed = 1; seed <= 300; ++seed) {
        runOneHistory(seed, seen, counts);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // The histories went through every state, so the bound was tested from each of them, and
    // stops came while the helper was still setting up a capture it had accepted.
    EXPECT_EQ(seen.size(), 8u) << ::testing::PrintToString(seen);
    EXPECT_GT(counts.stopsWhileSettingUp, 0) << counts.obeyedStops << " stops obeyed";
}

}  // namespace
}  // namespace ferrowave::test
