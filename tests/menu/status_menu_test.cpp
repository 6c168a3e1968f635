#include <gtest/gtest.h>

#include <thread>

#include "app/bridge/StartupSequence.h"
#include "app/menu/StatusMenu.h"

namespace ferrowave {
namespace {

TEST(StatusMenu, RecordsOnlySuccessfulScanPayloads) {
    StatusMenu::recordScanSuccess(Json{{"supported", true}, {"networks", Json::array({Json::object(), Json::object()})}});
    auto first = StatusMenu::lastScan();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->networkCount, 2u);

    const Json ignored[] = {
        Json{{"supported", false}, {"networks", Json::array()}, {"note", "No Wi-Fi interface is available."}},
        Json{{"networks", Json::array()}},                                    // "supported" missing
        Json{{"supported", "true"}, {"networks", Json::array()}},            // not a boolean
        Json{{"supported", 1}, {"networks", Json::array()}},                 // not a boolean
        Json{{"supported", true}},                                           // "networks" missing
        Json{{"supported", true}, {"networks", Json::object()}},             // not an array
        Json{{"supported", true}, {"networks", Json::array({1, 2})}},        // not dictionaries
        Json::array(),
    };
    for (const auto& payload : ignored) {
        StatusMenu::recordScanSuccess(payload);
        auto now = StatusMenu::lastScan();
        ASSERT_TRUE(now);
        EXPECT_EQ(now->networkCount, 2u) << payload.dump();
        EXPECT_EQ(now->time, first->time) << payload.dump();
    }
    StatusMenu::recordScanSuccess(Json{{"supported", true}, {"networks", Json::array()}});
    EXPECT_EQ(StatusMenu::lastScan()->networkCount, 0u);
}

TEST(StatusMenu, RecordsFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            for (int k = 0; k < 500; ++k)
                StatusMenu::recordScanSuccess(Json{{"supported", true}, {"networks", Json::array({Json::object()})}});
            (void)i;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(StatusMenu::lastScan()->networkCount, 1u);
}

TEST(StatusMenu, ScannerLineShowsAStoppedBridge) {
    StatusMenu stopped(false, [] { return Json::object(); });
    EXPECT_EQ(stopped.scannerLine(), "Scanner: stopped - port 7099 is in use");
}

TEST(StartupSequence, RunsTheStepsInOrderAndHandsTheBridgeResultToTheMenu) {
    for (bool owns : {true, false}) {
        std::string order;
        std::optional<bool> menuGot;
        bool result = StartupSequence::start([&] { order += "s"; }, [&] { order += "l"; }, [&] { order += "r"; },
                                             [&] {
                                                 order += "b";
                                                 return owns;
                                             },
                                             [&](bool running) {
                                                 order += "m";
                                                 menuGot = running;
                                             });
        EXPECT_EQ(order, "slrbm");
        EXPECT_EQ(menuGot, owns);
        EXPECT_EQ(result, owns);
    }
}

}  // namespace
}  // namespace ferrowave
