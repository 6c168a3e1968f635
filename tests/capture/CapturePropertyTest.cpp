// Random orders of everything that can happen to a recording (requests, answers, helper replies
// of every kind, lost connections, stops, quits, time) never leave the radio held: once the
// helper falls silent, every recording reaches a final state within a fixed bound.
#include <gtest/gtest.h>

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

void runOneHistory(unsigned seed, std::set<std::string>& seen) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempHome home;
    ControllerRig rig;
    rig.helper->captureBytes = readFile(fixture("helper/aircrack-ng_test1.pcap"));
    std::mt19937 rng(seed);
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
            case 3: rig.controller->stopCapture(); break;
            case 4:
            case 5:
            case 6:
                if (!rig.helper->pending.empty()) {
                    auto m = rig.helper->pending[rng() % rig.helper->pending.size()].method;
                    rig.helper->answer(m, randomReply(m, rng));
                }
                break;
            case 7:
                if (!rig.helper->pending.empty()) rig.helper->failNext(rig.helper->pending.front().method);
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
    for (unsigned seed = 1; seed <= 300; ++seed) {
        runOneHistory(seed, seen);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // The histories went through every state, so the bound was tested from each of them.
    EXPECT_EQ(seen.size(), 8u) << ::testing::PrintToString(seen);
}

}  // namespace
}  // namespace ferrowave::test
