// The location permission object: status read afresh, request only while undecided.
#include <thread>

#include <gtest/gtest.h>

#include "app/bridge/LocationAccess.h"
#include "tests/scanner/ScanFakes.h"

namespace ferrowave {
namespace {

using test::FakeLocationManager;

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
    manager->status = LocationAuthorization::Denied;                    // changed in the settings
    EXPECT_EQ(access.status(), LocationAuthorization::Denied);
    access.request();
    EXPECT_EQ(manager->requests, 1);
}

TEST(LocationAccess, SharedInstanceIsOneAndLinuxReportsAuthorised) {
    std::vector<LocationAccess*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &LocationAccess::shared(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen.front());
    EXPECT_EQ(LocationAccess::shared().status(), LocationAuthorization::AuthorizedAlways);

    auto manager = std::make_shared<FakeLocationManager>(LocationAuthorization::Restricted);
    LocationAccess::shared().setManager(manager);
    EXPECT_EQ(LocationAccess::shared().status(), LocationAuthorization::Restricted);
    LocationAccess::shared().setManager(makeLiveLocationManager());
    EXPECT_EQ(LocationAccess::shared().status(), LocationAuthorization::AuthorizedAlways);
}

}  // namespace
}  // namespace ferrowave
