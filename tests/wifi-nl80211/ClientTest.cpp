// The nl80211 client over scripted kernel answers: which interface is the default one, what
// a refusal, a silent kernel or a changing scan list does, when a scan is triggered, power from
// rfkill's sysfs state; and the live client against this machine's kernel, which has no nl80211.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/TestSupport.h"
#include "tests/wifi-nl80211/KernelMessages.h"

namespace ferrowave {
namespace {

using namespace test::kernel;
using namespace std::chrono_literals;

std::vector<Attr> interfaceRecord(std::uint32_t ifindex, const std::string& name, std::uint32_t iftype,
                                  std::optional<std::string> ssid = std::nullopt) {
    std::vector<Attr> r{u32(NL80211_ATTR_IFINDEX, ifindex), str(NL80211_ATTR_IFNAME, name), u32(NL80211_ATTR_WIPHY, 0),
                        u32(NL80211_ATTR_IFTYPE, iftype), u64(NL80211_ATTR_WDEV, ifindex)};
    if (ssid) r.push_back(bytes(NL80211_ATTR_SSID, Octets(ssid->begin(), ssid->end())));
    return r;
}

std::vector<Attr> bssRecord(const std::string& bssid, std::uint32_t mhz) {
    const Octets ies{0, 4, 'h', 'o', 'm', 'e', 1, 1, 0x8C};
    return {u32(NL80211_ATTR_IFINDEX, 3),
            nest(NL80211_ATTR_BSS, {bytes(NL80211_BSS_BSSID, mac(bssid)), u32(NL80211_BSS_FREQUENCY, mhz),
                                    bytes(NL80211_BSS_INFORMATION_ELEMENTS, ies), s32(NL80211_BSS_SIGNAL_MBM, -6000)})};
}

class Nl80211Client : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedTransport> kernel = std::make_shared<ScriptedTransport>();
    test::TempDir sys;
    std::shared_ptr<wifi::WiFiClient> client() { return nl80211::makeNl80211WiFi(kernel, {sys.path()}); }
    std::vector<std::uint8_t> commands() const {
        std::vector<std::uint8_t> c;
        for (const auto& r : kernel->requests) c.push_back(r.command);
        return c;
    }
};

TEST_F(Nl80211Client, DefaultInterfaceIsTheStationWithALink) {
    struct Case {
        const char* name;
        std::vector<std::vector<Attr>> interfaces;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"station with a link before an idle one",
         {interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION), interfaceRecord(4, "wlan1", NL80211_IFTYPE_STATION, "office")}, "wlan1"},
        {"first station when none has a link",
         {interfaceRecord(5, "ap0", NL80211_IFTYPE_AP, "hotspot"), interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION),
          interfaceRecord(4, "wlan1", NL80211_IFTYPE_STATION)}, "wlan0"},
        {"an empty name is no link", {interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION), interfaceRecord(4, "wlan1", NL80211_IFTYPE_STATION, "")}, "wlan0"},
        {"monitor interface while a recording holds the radio", {interfaceRecord(6, "wlan0mon", NL80211_IFTYPE_MONITOR)}, "wlan0mon"},
        {"access point only", {interfaceRecord(5, "ap0", NL80211_IFTYPE_AP)}, std::nullopt},
        {"P2P device only", {{u32(NL80211_ATTR_WIPHY, 0), u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_P2P_DEVICE)}}, std::nullopt},
        {"no interfaces", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, c.interfaces);
        auto state = client()->interfaceState();
        EXPECT_EQ(state.has_value(), c.chosen.has_value());
        if (state && c.chosen) {
            EXPECT_EQ(state->name, *c.chosen);
        }
    }
}

TEST_F(Nl80211Client, RefusalsAndSilenceAreNoInterfaceOrAFailedScan) {
    // No nl80211 family at all: nothing is asked.
    kernel->familyId.reset();
    EXPECT_FALSE(client()->interfaceState());
    EXPECT_EQ(client()->scan().error, "no Wi-Fi interface");
    EXPECT_TRUE(kernel->requests.empty());
    kernel->familyId = kFamily;

    kernel->fail(NL80211_CMD_GET_INTERFACE, -EPERM);
    EXPECT_FALSE(client()->interfaceState());
    EXPECT_EQ(client()->scan().error, "no Wi-Fi interface");

    // A kernel that starts a dump and never ends it: bounded by the time-out, then a failed scan.
    kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION)});
    kernel->scripts[NL80211_CMD_GET_SCAN] = [](const ScriptedTransport::Request&, std::uint32_t seq) {
        return std::vector<Octets>{genl(kFamily, NL80211_CMD_NEW_SCAN_RESULTS, NLM_F_MULTI, seq, kPort, bssRecord("02:00:00:00:00:01", 2412))};
    };
    wifi::ScanResult r = client()->scan();
    EXPECT_TRUE(r.networks.empty());
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find("timed out"), std::string::npos) << *r.error;

    kernel->fail(NL80211_CMD_GET_SCAN, -ENETDOWN);
    r = client()->scan();
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find("Network is down"), std::string::npos) << *r.error;

    // Station, survey and wiphy refusals leave the state with what was read.
    kernel->fail(NL80211_CMD_GET_STATION, -EOPNOTSUPP);
    auto state = client()->interfaceState();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->bssid);
    EXPECT_EQ(state->activePHYMode, wifi::PhyMode::None);
    EXPECT_TRUE(state->supportedChannels.empty());
}

TEST_F(Nl80211Client, ScanTriggersOnStationsAndRereadsAChangingList) {
    kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION)});
    int dumps = 0;
    kernel->scripts[NL80211_CMD_GET_SCAN] = [&dumps](const ScriptedTransport::Request&, std::uint32_t seq) {
        // The first read overlaps a change of the list; the second is whole. Below zero, every
        // read overlaps one.
        const bool changing = dumps <= 0;
        ++dumps;
        const std::uint16_t flags = NLM_F_MULTI | (changing ? NLM_F_DUMP_INTR : 0);
        return std::vector<Octets>{concat({genl(kFamily, NL80211_CMD_NEW_SCAN_RESULTS, flags, seq, kPort, bssRecord("02:00:00:00:00:01", 2412)),
                                           genl(kFamily, NL80211_CMD_NEW_SCAN_RESULTS, flags, seq, kPort, bssRecord("02:00:00:00:00:02", 5180)),
                                           done(seq, kPort)})};
    };
    // Without the right to trigger, the kernel's last list is the answer.
    kernel->scanWait = {-EPERM, false};
    wifi::ScanResult r = client()->scan();
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(dumps, 2);
    ASSERT_EQ(r.networks.size(), 2u);
    EXPECT_EQ(r.networks[0].ssid, "home");
    EXPECT_EQ(r.networks[1].channel, (wifi::Channel{36, 2, 1}));
    EXPECT_EQ(kernel->triggers, 1);

    // The trigger asks for an active scan of every channel with the wildcard name.
    const auto trigger = std::find_if(kernel->requests.begin(), kernel->requests.end(),
                                      [](const auto& q) { return q.command == NL80211_CMD_TRIGGER_SCAN; });
    ASSERT_NE(trigger, kernel->requests.end());
    const Octets want = genl(kFamily, NL80211_CMD_TRIGGER_SCAN, NLM_F_REQUEST | NLM_F_ACK, 0, 0,
                             {u32(NL80211_ATTR_IFINDEX, 3), nest(NL80211_ATTR_SCAN_SSIDS, {flag(1)}, true)});
    EXPECT_EQ(trigger->bytes, want);

    // A monitor interface is not asked to scan.
    kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {interfaceRecord(6, "mon0", NL80211_IFTYPE_MONITOR)});
    (void)client()->scan();
    EXPECT_EQ(kernel->triggers, 1);

    // A list that keeps changing is read three times, then taken as it is.
    dumps = -100;
    kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION)});
    r = client()->scan();
    EXPECT_EQ(dumps, -97);
    EXPECT_EQ(r.networks.size(), 2u);
}

TEST_F(Nl80211Client, PowerFollowsRfkillOfTheWiphy) {
    kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {interfaceRecord(3, "wlan0", NL80211_IFTYPE_STATION)});
    kernel->answer(NL80211_CMD_GET_WIPHY, NL80211_CMD_NEW_WIPHY, {{u32(NL80211_ATTR_WIPHY, 0), str(NL80211_ATTR_WIPHY_NAME, "phy0")}});
    const auto rfkill = sys.path() / "class" / "ieee80211" / "phy0" / "rfkill2";
    std::filesystem::create_directories(rfkill);
    struct Case {
        const char* soft;
        const char* hard;
        bool on;
    };
    for (const Case c : {Case{"0\n", "0\n", true}, Case{"1\n", "0\n", false}, Case{"0\n", "1\n", false}}) {
        test::writeFile(rfkill / "soft", c.soft);
        test::writeFile(rfkill / "hard", c.hard);
        auto state = client()->interfaceState();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->powerOn, c.on) << c.soft << c.hard;
    }
    // A name that would leave the sysfs folder is not followed.
    EXPECT_FALSE(nl80211::radioBlocked(sys.path(), "../ieee80211/phy0"));
    EXPECT_TRUE(nl80211::radioBlocked(sys.path(), "phy0"));
}

// This machine's kernel has no nl80211: the live client reports no interface at once, and a
// scan fails with the same words the simulated radio uses.
TEST(Nl80211RealKernel, NoFamilyMeansNoInterface) {
    auto live = nl80211::makeNl80211WiFi();
    EXPECT_EQ(live->backendName(), "nl80211");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(live->interfaceState());
    const wifi::ScanResult r = live->scan();
    EXPECT_EQ(r.error, "no Wi-Fi interface");
    EXPECT_TRUE(r.networks.empty());
    EXPECT_FALSE(live->interfaceState());  // asked again, still cleanly nothing
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace ferrowave
