/*
 * Checks the process-wide record of the last successful scan that StatusMenu keeps through its
 * static recordScanSuccess and lastScan, the menu's scanner line for a copy that could not take
 * its port, and the order in which StartupSequence::start runs its steps. Because the scan record
 * is shared static state, each test first records a scan of a known size and then compares against
 * that.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/bridge/StartupSequence.h"
#include "app/menu/StatusMenu.h"

namespace ferrowave {
namespace {

// A payload counts only when "supported" is the boolean true and "networks" is an array of
// objects; every other payload must leave both the count and the time of the last record as they
// were.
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
        // Comparing the time, not just the count, shows that the rejected payload did not rewrite
        // the record with the same size.
        EXPECT_EQ(now->time, first->time) << payload.dump();
    }
    // An empty network list is still a successful scan and replaces the record with a count of 0.
    StatusMenu::recordScanSuccess(Json{{"supported", true}, {"networks", Json::array()}});
    EXPECT_EQ(StatusMenu::lastScan()->networkCount, 0u);
}

// Every thread records scans of its own sizes while a reader watches: the record is always one
// that some thread wrote whole, and at the end it is the last scan of one of the threads.
TEST(StatusMenu, RecordsFromManyThreadsAtOnce) {
    // Eight writer threads each record 60 scans.
    constexpr std::size_t kThreads = 8, kScans = 60;
    // Sizes interleave across threads, so a doubled count or a stale one is never another valid size.
    auto countOf = [](std::size_t thread, std::size_t scan) { return 1 + scan * kThreads + thread; };
    std::vector<std::vector<Json>> payloads(kThreads);
    for (std::size_t t = 0; t < kThreads; ++t)
        for (std::size_t k = 0; k < kScans; ++k)
            payloads[t].push_back(Json{{"supported", true},
                                       {"networks", Json(std::vector<Json>(countOf(t, k), Json::object()))}});
    // Seeding a record first means the reader has something to see before any writer runs, so an
    // empty lastScan counts as a stray read.
    StatusMenu::recordScanSuccess(Json{{"supported", true}, {"networks", Json::array()}});

    std::atomic<bool> go{false}, done{false};
    std::atomic<int> strayReads{0};
    std::thread reader([&] {
        while (!done) {
            auto seen = StatusMenu::lastScan();
            // The largest size any thread writes is countOf(7, 59) = 480; a missing record or a
            // larger count means the reader saw something no writer wrote whole.
            if (!seen || seen->networkCount > countOf(kThreads - 1, kScans - 1)) ++strayReads;
        }
    });
    std::vector<std::thread> writers;
    for (std::size_t t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (const auto& p : payloads[t]) StatusMenu::recordScanSuccess(p);
        });
    go = true;
    for (auto& w : writers) w.join();
    // done is set only after every writer has joined, so the reader keeps watching through all the
    // writes.
    done = true;
    reader.join();

    EXPECT_EQ(strayReads, 0);
    std::set<std::size_t> lastOfEachThread;
    for (std::size_t t = 0; t < kThreads; ++t) lastOfEachThread.insert(countOf(t, kScans - 1));
    ASSERT_TRUE(StatusMenu::lastScan());
    // The last scans of the threads are sizes 473 to 480; the final record must be exactly one of
    // them.
    EXPECT_EQ(lastOfEachThread.count(StatusMenu::lastScan()->networkCount), 1u) << StatusMenu::lastScan()->networkCount;

    // One more scan from here replaces the record outright.
    StatusMenu::recordScanSuccess(payloads[3][7]);
    // countOf(3, 7) is 60, which is not any thread's last size, so this shows a new record
    // replaces the old one.
    EXPECT_EQ(StatusMenu::lastScan()->networkCount, countOf(3, 7));
}

TEST(StatusMenu, ScannerLineNamesThePortThisCopyTried) {
    // 65535 is the largest port a uint16 can hold; each port must appear in the line as written.
    for (std::uint16_t port : {7099, 18000, 65535}) {
        StatusMenu stopped(false, port, [] { return Json::object(); });
        EXPECT_EQ(stopped.scannerLine(), "Scanner: stopped - port " + std::to_string(port) + " is in use");
    }
}

// Each step appends its letter. The fourth step's bool must reach the last step and be returned by
// start, for both true and false.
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
