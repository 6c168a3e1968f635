// Fresh scans through NetworkManager, against a stand-in for it on a private bus of the test's
// own (dbus-run-session): what is asked over D-Bus, how long a scan is waited for, and how the
// client falls back to the kernel's trigger and then to the kernel's cached list.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/wifi/nl80211/NetworkManagerScan.h"
#include "tests/support/TestSupport.h"
#include "tests/wifi-nl80211/KernelMessages.h"

namespace ferrowave {
namespace {

namespace fs = std::filesystem;
using namespace test::kernel;
using namespace std::chrono_literals;
using nl80211::FreshScanOutcome;
using Clock = std::chrono::steady_clock;

class NetworkManagerBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/dbus-run-session")) GTEST_SKIP() << "no dbus-run-session";
        nm = std::make_unique<test::ChildProcess>(std::vector<std::string>{
            "/usr/bin/dbus-run-session", "--", (test::binDir() / "fake_networkmanager").string(), ready.string(), record.string()});
        const auto deadline = Clock::now() + 30s;
        while (!fs::exists(ready) && Clock::now() < deadline && nm->running()) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(fs::exists(ready)) << nm->errors();
        address = test::readFile(ready);
    }
    void TearDown() override {
        if (!nm) return;
        nm->signalGroup(SIGTERM);
        (void)nm->wait(10s);
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        if (!fs::exists(record)) return lines;
        std::istringstream in(test::readFile(record));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    test::TempDir dir;
    fs::path ready = dir.path() / "address";
    fs::path record = dir.path() / "calls";
    std::unique_ptr<test::ChildProcess> nm;
    std::string address;
};

TEST_F(NetworkManagerBus, ARequestIsDoneOnceLastScanMoves) {
    auto requester = nl80211::makeNetworkManagerScan(address);
    const std::pair<const char*, FreshScanOutcome> cases[] = {
        {"wlan0", FreshScanOutcome::Done},       {"wlan1", FreshScanOutcome::Refused},
        {"wlan2", FreshScanOutcome::TimedOut},   {"wlan3", FreshScanOutcome::TimedOut},
        // Its first scan, which moves "LastScan" at its start too, and then an ordinary one.
        {"wlan4", FreshScanOutcome::Done},       {"wlan4", FreshScanOutcome::Done},
        {"eth9", FreshScanOutcome::Unavailable},
    };
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        const auto start = Clock::now();
        EXPECT_EQ(requester->requestScan(name, 1500ms), want);
        // Bounded by the wait given, with room for a loaded machine.
        EXPECT_LT(Clock::now() - start, 1500ms + 10s);
        // Done means the scan has ended, not merely begun.
        if (want == FreshScanOutcome::Done) {
            EXPECT_EQ(calls().back(), std::string("ScanFinished ") + name);
        }
    }
    const std::vector<std::string> want{
        "GetDeviceByIpIface wlan0", "RequestScan wlan0", "ScanFinished wlan0", "GetDeviceByIpIface wlan1",
        "RequestScan wlan1",        "GetDeviceByIpIface wlan2", "RequestScan wlan2", "GetDeviceByIpIface wlan3",
        "RequestScan wlan3",        "GetDeviceByIpIface wlan4", "RequestScan wlan4", "ScanFinished wlan4",
        "GetDeviceByIpIface wlan4", "RequestScan wlan4", "ScanFinished wlan4", "GetDeviceByIpIface eth9"};
    EXPECT_EQ(calls(), want);

    // A bus without NetworkManager on it, and no bus at all.
    const std::string elsewhere = "unix:path=" + (dir.path() / "no-bus").string();
    EXPECT_EQ(nl80211::makeNetworkManagerScan(elsewhere)->requestScan("wlan0", 1500ms), FreshScanOutcome::Unavailable);
}

std::vector<Attr> stationInterface(const std::string& name) {
    return {u32(NL80211_ATTR_IFINDEX, 3), str(NL80211_ATTR_IFNAME, name), u32(NL80211_ATTR_WIPHY, 0),
            u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION), u64(NL80211_ATTR_WDEV, 3)};
}

// The client as an ordinary user runs it: the kernel refuses its trigger (EPERM), so the scan
// is fresh only through NetworkManager, and the list is read after NetworkManager's scan ended.
TEST_F(NetworkManagerBus, AnOrdinaryUsersScanIsFreshThroughNetworkManager) {
    struct Case {
        const char* interface;
        ScanAnswer trigger;
        bool triggered;
        int triggers;
    };
    const Case cases[] = {
        {"wlan0", {-EPERM, false}, true, 0},   // NetworkManager scanned; no trigger needed
        {"wlan4", {-EPERM, false}, true, 0},   // the first scan of a device just found
        {"wlan1", {-EPERM, false}, false, 1},  // refused, and no right to trigger: the cached list
        {"wlan1", {0, true}, true, 1},         // refused, but the program may trigger
        {"eth5", {0, true}, true, 1},          // a device NetworkManager does not manage
        {"wlan2", {0, true}, false, 0},        // the whole wait spent on a scan that never ended
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.interface) + " trigger " + std::to_string(c.trigger.triggerError));
        auto kernel = std::make_shared<ScriptedTransport>();
        kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {stationInterface(c.interface)});
        kernel->scanWait = c.trigger;
        std::vector<std::string> seenBeforeDump;
        kernel->scripts[NL80211_CMD_GET_SCAN] = [&](const ScriptedTransport::Request&, std::uint32_t seq) {
            seenBeforeDump = calls();
            const Octets ies{0, 4, 'h', 'o', 'm', 'e'};
            return dumpAnswer(NL80211_CMD_NEW_SCAN_RESULTS, seq,
                              {{u32(NL80211_ATTR_IFINDEX, 3),
                                nest(NL80211_ATTR_BSS, {bytes(NL80211_BSS_BSSID, mac("02:00:00:00:00:01")), u32(NL80211_BSS_FREQUENCY, 2412),
                                                        bytes(NL80211_BSS_INFORMATION_ELEMENTS, ies), s32(NL80211_BSS_SIGNAL_MBM, -5000)})}});
        };
        nl80211::ClientSettings settings;
        settings.scanWait = 1500ms;
        settings.freshScan = nl80211::makeNetworkManagerScan(address);
        const auto start = Clock::now();
        const wifi::ScanResult r = nl80211::makeNl80211WiFi(kernel, settings)->scan();
        EXPECT_LT(Clock::now() - start, 1500ms + 10s);
        ASSERT_FALSE(r.error) << *r.error;
        ASSERT_EQ(r.networks.size(), 1u);
        EXPECT_EQ(r.triggered, c.triggered);
        EXPECT_EQ(kernel->triggers, c.triggers);
        // The list is read once NetworkManager's scan has ended, not while it runs.
        if (c.triggered && c.triggers == 0) {
            ASSERT_FALSE(seenBeforeDump.empty());
            EXPECT_EQ(seenBeforeDump.back(), std::string("ScanFinished ") + c.interface);
        }
    }
}

}  // namespace
}  // namespace ferrowave
