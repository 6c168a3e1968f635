// The tools the engine starts as child processes, played by small scripts that note their
// arguments: `ip link` for the power fallback, nmcli for the NetworkManager hand-off. Only names
// that pass the interface rule ever reach them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "helper/EngineServices.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::helper {
namespace {

namespace fs = std::filesystem;

// A script that appends its arguments to `log` as one line and then runs `then`.
fs::path script(const fs::path& dir, const std::string& name, const fs::path& log, const std::string& then) {
    fs::path p = dir / name;
    test::writeFile(p, "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\n" + then + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

std::string logged(const fs::path& log) { return fs::exists(log) ? test::readFile(log) : ""; }

TEST(LinkTools, InterfaceNameRuleAndIpLink) {
    test::TempDir dir;
    fs::path sys = dir.path() / "sys";
    fs::create_directories(sys / "wlan0" / "wireless");
    fs::create_directories(sys / "wlp2s0");
    test::writeFile(sys / "wlp2s0" / "phy80211", "");
    fs::create_directories(sys / "eth0");
    fs::create_directories(sys / "wl.a_b-c" / "wireless");
    fs::path log = dir.path() / "ip.log";
    auto link = makeIpLinkControl(script(dir.path(), "ip", log, "exit 0").string(), sys);

    const struct {
        std::string name;
        bool wifi;
    } cases[] = {
        {"wlan0", true},
        {"wlp2s0", true},
        {"wl.a_b-c", true},
        {"eth0", false},            // the kernel says it is not Wi-Fi
        {"wlan1", false},           // no such interface
        {"", false},
        {"wlan0;reboot", false},
        {"wlan0 up", false},
        {"-wlan0", false},          // leading dash passes the characters; no such interface
        {"..", false},
        {"../sys/wlan0", false},
        {"abcdefghijklmnop", false},  // 16 bytes
        {std::string("wlan\0", 5), false},
        {"wlän0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        EXPECT_EQ(link->isWifiInterfaceName(c.name), c.wifi);
        EXPECT_EQ(link->setLinkPower(c.name, false), c.wifi);
        EXPECT_EQ(logged(log), c.wifi ? "link set dev " + c.name + " down\n" : "");
    }
    EXPECT_TRUE(isPlausibleInterfaceName("abcdefghijklmno"));
    EXPECT_FALSE(isPlausibleInterfaceName("abcdefghijklmnop"));

    // Only the exit status counts.
    auto failing = makeIpLinkControl(script(dir.path(), "ip-fails", log, "exit 1").string(), sys);
    EXPECT_FALSE(failing->setLinkPower("wlan0", true));
    auto missing = makeIpLinkControl((dir.path() / "no-such-ip").string(), sys);
    EXPECT_FALSE(missing->setLinkPower("wlan0", true));
}

TEST(LinkTools, NetworkManagerHandOff) {
    test::TempDir dir;
    fs::path log = dir.path() / "nmcli.log";
    const struct {
        const char* name;
        std::string state;
        bool released;
        std::string calls;
    } cases[] = {
        {"managed and connected", "100 (connected)", true,
         "-g GENERAL.STATE device show wlan0\ndevice set wlan0 managed no\ndevice set wlan0 managed yes\n"},
        {"managed, disconnected", "30 (disconnected)", true,
         "-g GENERAL.STATE device show wlan0\ndevice set wlan0 managed no\ndevice set wlan0 managed yes\n"},
        {"unmanaged", "10 (unmanaged)", false, "-g GENERAL.STATE device show wlan0\n"},
        {"unknown device", "Error: Device 'wlan0' not found.", false, "-g GENERAL.STATE device show wlan0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        auto nm = makeNmcliHandoff(
            script(dir.path(), "nmcli", log, "case \"$*\" in *show*) echo '" + c.state + "';; esac; exit 0").string());
        EXPECT_EQ(nm->release("wlan0"), c.released);
        if (c.released) nm->giveBack("wlan0");
        EXPECT_EQ(logged(log), c.calls);
    }
    fs::remove(log);
    auto nm = makeNmcliHandoff(script(dir.path(), "nmcli", log, "echo '100 (connected)'").string());
    EXPECT_FALSE(nm->release("wlan0;reboot"));
    EXPECT_EQ(logged(log), "");
    EXPECT_FALSE(makeNmcliHandoff((dir.path() / "no-such-nmcli").string())->release("wlan0"));
}

// Where logind is absent (as in the tests' namespace) the run records without a sleep lock, and
// asking for one never holds it up.
TEST(LinkTools, SleepLockWithoutLogind) {
    if (fs::exists("/run/dbus/system_bus_socket")) GTEST_SKIP() << "a system bus runs here";
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(makeLogindInhibitor()->acquire("Ferrowave capture"), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace ferrowave::helper
