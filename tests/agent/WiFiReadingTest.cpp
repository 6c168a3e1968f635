// The agent's Wi-Fi reading: the range rules over the Wi-Fi layer's interface state, and a
// reading taken from the simulated radio.
#include <gtest/gtest.h>

#include <cmath>

#include "agent/WiFiReading.h"
#include "common/Json.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::agent {
namespace {

// Associated interface state with every value in range: powered on, PHY mode AX, channel 36 in
// band 2 at width code 3, and an upper-case BSSID so that lower-casing is always exercised.
wifi::InterfaceState station() {
    wifi::InterfaceState st;
    st.name = "wlan0";
    st.powerOn = true;
    st.bssid = "AA:BB:CC:00:11:22";
    st.ssid = "Lab";
    st.rssi = -58;
    st.noise = -95;
    st.txRateMbps = 573.5;
    st.activePHYMode = wifi::PhyMode::AX;
    st.channel = wifi::Channel{36, 2, 3};
    st.security = wifi::Security::WPA2Personal;
    return st;
}

// Channel fields are number, band code and width code. Examples: band 1 channel 6 gives 2437,
// channel 14 gives 2484 and channel 15 none; band 2 channel 36 gives 5180 = 5000 + 5 × 36; band 3
// channel 1 gives 5955 and channel 2 gives 5935. Width codes 1 to 4 give 20, 40, 80 and 160 MHz;
// codes 0 and 5 give none.
TEST(AgentWiFiReading, ChannelFrequencyAndWidth) {
    const struct {
        int number, band, width;
        std::optional<int> channel, frequency, widthMHz;
    } cases[] = {
        {6, 1, 1, 6, 2437, 20},     {14, 1, 2, 14, 2484, 40},      {36, 2, 3, 36, 5180, 80},
        {2, 3, 4, 2, 5935, 160},    {1, 3, 1, 1, 5955, 20},        {233, 3, 1, 233, 7115, 20},
        {15, 1, 1, 15, std::nullopt, 20},  {36, 0, 1, 36, std::nullopt, 20},
        {196, 2, 0, 196, 5980, std::nullopt}, {197, 2, 5, 197, std::nullopt, std::nullopt},
        {0, 1, 1, std::nullopt, std::nullopt, 20}, {234, 3, 1, std::nullopt, std::nullopt, 20},
    };
    for (const auto& c : cases) {
        auto st = station();
        st.channel = wifi::Channel{c.number, c.band, c.width};
        const WiFiReading r = readingFromState(st);
        // Even an unusable channel, number 0 or 234, keeps the reading associated; only the
        // channel and frequency members drop.
        EXPECT_TRUE(r.associated);
        EXPECT_EQ(r.channel, c.channel) << c.number << "/" << c.band;
        EXPECT_EQ(r.frequencyMHz, c.frequency) << c.number << "/" << c.band;
        EXPECT_EQ(r.channelWidthMHz, c.widthMHz) << c.number << "/" << c.width;
    }
}

// An out-of-range value drops only its own member, while a missing channel, power off or PHY mode
// None makes the reading unassociated with nothing but the interface name.
TEST(AgentWiFiReading, ValueRules) {
    const struct {
        const char* what;
        void (*change)(wifi::InterfaceState&);
        void (*check)(const WiFiReading&);
    } cases[] = {
        {"rssi 0 dropped", [](auto& s) { s.rssi = 0; }, [](const auto& r) { EXPECT_FALSE(r.rssi); }},
        {"rssi -150 kept", [](auto& s) { s.rssi = -150; }, [](const auto& r) { EXPECT_EQ(r.rssi, -150); }},
        {"rssi -151 dropped", [](auto& s) { s.rssi = -151; }, [](const auto& r) { EXPECT_FALSE(r.rssi); }},
        {"noise 3 dropped", [](auto& s) { s.noise = 3; }, [](const auto& r) { EXPECT_FALSE(r.noise); }},
        {"rate 0 dropped", [](auto& s) { s.txRateMbps = 0; }, [](const auto& r) { EXPECT_FALSE(r.txRateMbps); }},
        {"rate NaN dropped", [](auto& s) { s.txRateMbps = std::nan(""); },
         [](const auto& r) { EXPECT_FALSE(r.txRateMbps); }},
        {"rate inf dropped", [](auto& s) { s.txRateMbps = HUGE_VAL; },
         [](const auto& r) { EXPECT_FALSE(r.txRateMbps); }},
        {"empty ssid", [](auto& s) { s.ssid = ""; }, [](const auto& r) { EXPECT_FALSE(r.ssid); }},
        {"ssid not UTF-8", [](auto& s) { s.ssid = std::string("caf\xe9"); }, [](const auto& r) { EXPECT_FALSE(r.ssid); }},
        {"bssid lower-cased", [](auto&) {}, [](const auto& r) { EXPECT_EQ(r.bssid, "aa:bb:cc:00:11:22"); }},
        {"bssid with hyphens", [](auto& s) { s.bssid = "aa-bb-cc-00-11-22"; },
         [](const auto& r) { EXPECT_FALSE(r.bssid); }},
        {"no channel: not associated", [](auto& s) { s.channel.reset(); },
         [](const auto& r) { EXPECT_EQ(r, (WiFiReading{false, {}, {}, "wlan0"})); }},
        {"powered off: not associated", [](auto& s) { s.powerOn = false; },
         [](const auto& r) { EXPECT_EQ(r, (WiFiReading{false, {}, {}, "wlan0"})); }},
        {"no PHY mode: not associated", [](auto& s) { s.activePHYMode = wifi::PhyMode::None; },
         [](const auto& r) { EXPECT_EQ(r, (WiFiReading{false, {}, {}, "wlan0"})); }},
        {"no security known", [](auto& s) { s.security.reset(); }, [](const auto& r) { EXPECT_FALSE(r.security); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto st = station();
        c.change(st);
        // Each check lambda runs its own EXPECTs; SCOPED_TRACE tags failures with the case name.
        c.check(readingFromState(st));
    }
    // No interface state at all yields the default reading, which lacks even the interface name.
    EXPECT_EQ(readingFromState(std::nullopt), WiFiReading{});
}

// Raw security codes map to labels; codes not listed, including 99 and -1, give no label rather
// than a guess.
TEST(AgentWiFiReading, SecurityLabels) {
    const std::pair<int, std::optional<std::string>> table[] = {
        {0, "Open"},  {1, std::nullopt}, {2, "WPA Personal"}, {3, "WPA Mixed"}, {4, "WPA2 Personal"},
        {5, std::nullopt}, {6, "WEP"}, {7, std::nullopt}, {8, std::nullopt}, {9, "WPA2 Enterprise"},
        {10, std::nullopt}, {11, "WPA3 Personal"}, {12, "WPA3 Enterprise"}, {13, std::nullopt},
        {14, std::nullopt}, {15, std::nullopt}, {99, std::nullopt}, {-1, std::nullopt},
    };
    for (const auto& [raw, label] : table) EXPECT_EQ(securityLabel(raw), label) << raw;
}

// The reader lambda writes a fresh environment file with the given interface and no networks,
// builds a simulated radio from it and reads through WiFiLayerReader, whose factory returns that
// radio.
TEST(AgentWiFiReading, FromTheSimulatedRadio) {
    test::TempDir dir;
    const auto file = dir.path() / "env.json";
    auto reader = [&](const Json& interface) {
        test::writeFile(file, Json{{"interface", interface}, {"networks", Json::array()}}.dump());
        auto radio = wifi::makeSimulatedWiFi(file);
        return WiFiLayerReader([radio] { return radio; }).read();
    };
    const Json linked{{"name", "wlp2s0"}, {"powerOn", true}, {"bssid", "0A:1B:2C:3D:4E:5F"}, {"ssid", "Office"},
                      {"rssi", -61},      {"noise", -92},    {"txRateMbps", 866.7},          {"activePhyMode", 5},
                      {"channel", {{"number", 6}, {"band", 1}, {"width", 1}}}, {"security", 11}};
    // The simulated radio's values arrive with the same rules: BSSID lower-cased, channel 6 in
    // band 1 at 2437 MHz, width code 1 as 20 MHz, security 11 as "WPA3 Personal".
    EXPECT_EQ(reader(linked), (WiFiReading{true, "Office", "0a:1b:2c:3d:4e:5f", "wlp2s0", -61, -92, 6, 20, 2437, 866.7,
                                           "WPA3 Personal"}));
    Json idle = linked;
    idle.erase("channel");
    idle["activePhyMode"] = 0;
    // Without a channel and with PHY mode 0, only the interface name survives.
    EXPECT_EQ(reader(idle), (WiFiReading{false, {}, {}, "wlp2s0"}));
    EXPECT_EQ(reader(nullptr), WiFiReading{});
    // A radio with no Wi-Fi, and a factory giving a null client, both yield the default reading.
    EXPECT_EQ(WiFiLayerReader([] { return wifi::makeNoWiFi(); }).read(), WiFiReading{});
    EXPECT_EQ(WiFiLayerReader([] { return std::shared_ptr<wifi::WiFiClient>(); }).read(), WiFiReading{});
}

}  // namespace
}  // namespace ferrowave::agent
