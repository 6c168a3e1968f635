// The location permission object: status read afresh, request only while undecided.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/scanner/LocationAccess.h"
#include "tests/scanner/ScanFakes.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

using test::FakeLocationManager;

// Each row pairs an authorization state with how many times one call to request() must reach the
// manager; only NotDetermined is forwarded, once.
TEST(LocationAccess, RequestAsksOnlyWhileUndecided) {
    struct Case {
        LocationAuthorization status;
        int requests;
    };
    const Case cases[] = {
        {LocationAuthorization::NotDetermined, 1},       {LocationAuthorization::Restricted, 0},
        {LocationAuthorization::Denied, 0},              {LocationAuthorization::AuthorizedAlways, 0},
        {LocationAuthorization::AuthorizedWhenInUse, 0},
    };
    for (const auto& c : cases) {
        auto manager = std::make_shared<FakeLocationManager>(c.status);
        LocationAccess access(manager);
        access.request();
        EXPECT_EQ(manager->requests, c.requests) << static_cast<int>(c.status);
        // For every decided state, two more calls must still leave the fake's counter at zero, so
        // repetition never turns into a request.
        if (c.status != LocationAuthorization::NotDetermined) {
            access.request();
            access.request();
            EXPECT_EQ(manager->requests, 0);
        }
    }
}

TEST(LocationAccess, StatusIsReadAfreshAtEveryAccess) {
    auto manager = std::make_shared<FakeLocationManager>(LocationAuthorization::NotDetermined);
    LocationAccess access(manager);
    access.request();
    EXPECT_EQ(access.status(), LocationAuthorization::NotDetermined);  // until the user answers
    // Writing the fake's atomic status stands in for the user answering or changing settings; the
    // same LocationAccess must report it without being rebuilt.
    manager->status = LocationAuthorization::Denied;                    // changed in the settings
    EXPECT_EQ(access.status(), LocationAuthorization::Denied);
    // Now Denied, so this call adds nothing and the count stays at the one request made while
    // undecided.
    access.request();
    EXPECT_EQ(manager->requests, 1);
}

// Only a process that has never touched the shared instance can show its first use, so the test
// runs itself again in fresh child processes, where eight threads released at once make it.
TEST(LocationAccess, FirstUseFromEightThreadsAtOnceMakesOneInstance) {
    // The variable marks a child run. The parent re-runs its own binary through /proc/self/exe,
    // filtered to this test, five times, and each child must exit 0 within 30 seconds or its
    // output is printed.
    constexpr const char* kInChild = "FERROWAVE_LOCATION_FIRST_USE";
    if (std::getenv(kInChild) == nullptr) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        for (int round = 0; round < 5; ++round) {
            test::ChildProcess child({self, "--gtest_filter=LocationAccess.FirstUseFromEightThreadsAtOnceMakesOneInstance"},
                                     {{kInChild, "1"}});
            EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0) << child.output() << child.errors();
        }
        return;
    }
    // Each thread writes the address it got into its own slot. The ready counter lets the main
    // thread wait until all eight are spinning, and then go releases them together so their first
    // calls to shared() overlap.
    std::vector<LocationAccess*> seen(8);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&] {
            ++ready;
            while (!go) std::this_thread::yield();
            slot = &LocationAccess::shared();
        });
    while (ready < 8) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
    // Equal addresses in all eight slots mean the concurrent first use built a single instance.
    for (auto* p : seen) EXPECT_EQ(p, seen.front());
    EXPECT_EQ(seen.front()->status(), LocationAuthorization::AuthorizedAlways);
}

TEST(LocationAccess, SharedInstanceReportsAuthorisedOnLinux) {
    EXPECT_EQ(LocationAccess::shared().status(), LocationAuthorization::AuthorizedAlways);

    auto manager = std::make_shared<FakeLocationManager>(LocationAuthorization::Restricted);
    // setManager swaps the manager behind the process-wide instance; the live manager is put back
    // so later tests in this process again read AuthorizedAlways.
    LocationAccess::shared().setManager(manager);
    EXPECT_EQ(LocationAccess::shared().status(), LocationAuthorization::Restricted);
    LocationAccess::shared().setManager(makeLiveLocationManager());
    EXPECT_EQ(LocationAccess::shared().status(), LocationAuthorization::AuthorizedAlways);
}

}  // namespace
}  // namespace ferrowave
