// The helper's live radio control over scripted kernel answers and a writer that records what
// it would change: the interface it binds, power from rfkill's sysfs state and changed only
// when it differs, monitor mode and the channel on the bound interface index, and nothing
// changed once the interface is gone; and this kernel without nl80211, which has no radio.
#include <gtest/gtest.h>

#include "platform/wifi/nl80211/Nl80211Radio.h"
#include "tests/support/TestSupport.h"
#include "tests/wifi-nl80211/KernelMessages.h"

namespace ferrowave {
namespace {

using namespace test::kernel;

struct RecordingWriter final : nl80211::RadioWriter {
    std::vector<std::string> calls;
    int refuse = 0;  // the errno every change answers, 0 for none
    std::function<void(const std::string&, bool)> onPower;

    nl80211::ControlResult answer(std::string call) {
        calls.push_back(std::move(call));
        return refuse ? nl80211::ControlResult{-refuse, "refused"} : nl80211::ControlResult{};
    }
    nl80211::ControlResult setPower(const std::string& phy, bool on) override {
        if (onPower && !refuse) onPower(phy, on);
        return answer("power " + phy + (on ? " on" : " off"));
    }
    nl80211::ControlResult setInterfaceType(std::uint32_t ifindex, std::uint32_t iftype) override {
        return answer("type " + std::to_string(ifindex) + " " + std::to_string(iftype));
    }
    nl80211::ControlResult setChannel(std::uint32_t ifindex, const wifi::Channel& c, bool ht) override {
        return answer("channel " + std::to_string(ifindex) + " " + std::to_string(c.number) + "/" +
                      std::to_string(c.band) + "/" + std::to_string(c.width) + (ht ? "" : " without HT"));
    }
};

std::vector<Attr> interfaceRecord(std::uint32_t ifindex, const std::string& name, std::uint32_t iftype) {
    return {u32(NL80211_ATTR_IFINDEX, ifindex), str(NL80211_ATTR_IFNAME, name), u32(NL80211_ATTR_WIPHY, 1),
            u32(NL80211_ATTR_IFTYPE, iftype), u64(NL80211_ATTR_WDEV, ifindex), u32(NL80211_ATTR_WIPHY_FREQ, 2437),
            u32(NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_20), u32(NL80211_ATTR_CENTER_FREQ1, 2437)};
}

class Nl80211Radio : public ::testing::Test {
protected:
    void SetUp() override {
        kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE,
                       {interfaceRecord(5, "ap0", NL80211_IFTYPE_AP), interfaceRecord(7, "wlan1", NL80211_IFTYPE_STATION)});
        const auto freq = [](std::uint16_t i, std::uint32_t mhz) { return nest(i, {u32(NL80211_FREQUENCY_ATTR_FREQ, mhz)}); };
        kernel->answer(NL80211_CMD_GET_WIPHY, NL80211_CMD_NEW_WIPHY,
                       {{u32(NL80211_ATTR_WIPHY, 1), str(NL80211_ATTR_WIPHY_NAME, "phy1"),
                         nest(NL80211_ATTR_WIPHY_BANDS,
                              // HT in 2.4 GHz (20 MHz only); 5 GHz without, as an 802.11a radio.
                              {nest(NL80211_BAND_2GHZ, {u16(NL80211_BAND_ATTR_HT_CAPA, 0),
                                                        nest(NL80211_BAND_ATTR_FREQS, {freq(0, 2412), freq(1, 2437)})}),
                               nest(NL80211_BAND_5GHZ, {nest(NL80211_BAND_ATTR_FREQS, {freq(0, 5180)})})})}});
        std::filesystem::create_directories(rfkill);
        setBlocked(false);
    }
    void setBlocked(bool blocked) { test::writeFile(rfkill / "soft", blocked ? "1\n" : "0\n"); test::writeFile(rfkill / "hard", "0\n"); }
    std::shared_ptr<wifi::RadioControl> radio() { return nl80211::makeNl80211Radio(kernel, writer, {sys.path()}); }

    std::shared_ptr<ScriptedTransport> kernel = std::make_shared<ScriptedTransport>();
    std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
    test::TempDir sys;
    std::filesystem::path rfkill = sys.path() / "class" / "ieee80211" / "phy1" / "rfkill4";
};

TEST_F(Nl80211Radio, ReadsAndChangesTheDefaultInterface) {
    auto wifi = radio()->defaultInterface();
    ASSERT_TRUE(wifi);
    EXPECT_EQ(wifi->name(), "wlan1");
    EXPECT_TRUE(wifi->powerOn());
    EXPECT_EQ(wifi->channel(), (wifi::Channel{6, 1, 1}));
    EXPECT_EQ(wifi->activePHYMode(), wifi::PhyMode::None);  // no access point in the station dump
    const auto channels = wifi->supportedChannels();
    EXPECT_NE(std::find(channels.begin(), channels.end(), wifi::Channel{6, 1, 1}), channels.end());
    EXPECT_NE(std::find(channels.begin(), channels.end(), wifi::Channel{36, 2, 1}), channels.end());
    EXPECT_TRUE(writer->calls.empty());  // reading changes nothing

    // Already on: nothing to write. Off: rfkill of the interface's own wiphy, then read back.
    EXPECT_TRUE(wifi->setPower(true));
    EXPECT_TRUE(writer->calls.empty());
    writer->onPower = [this](const std::string&, bool on) { setBlocked(!on); };
    EXPECT_TRUE(wifi->setPower(false));
    EXPECT_FALSE(wifi->powerOn());
    EXPECT_TRUE(wifi->setPower(true));
    // A switch that takes the write but stays blocked (a hardware switch) is no success.
    setBlocked(true);
    writer->onPower = [this](const std::string&, bool) { setBlocked(true); };
    EXPECT_FALSE(wifi->setPower(true));
    setBlocked(false);

    // The channel as its band allows: with HT where the band has it, else without.
    EXPECT_TRUE(wifi->setMonitorMode(true));
    EXPECT_TRUE(wifi->setChannel({6, 1, 1}));
    EXPECT_TRUE(wifi->setChannel({36, 2, 1}));
    EXPECT_TRUE(wifi->setMonitorMode(false));
    const std::vector<std::string> want{
        "power phy1 off", "power phy1 on", "power phy1 on",
        "type 7 " + std::to_string(NL80211_IFTYPE_MONITOR), "channel 7 6/1/1", "channel 7 36/2/1 without HT",
        "type 7 " + std::to_string(NL80211_IFTYPE_STATION)};
    EXPECT_EQ(writer->calls, want);

    // The kernel's refusal is the answer.
    writer->calls.clear();
    writer->refuse = EBUSY;
    EXPECT_FALSE(wifi->setMonitorMode(true));
    EXPECT_FALSE(wifi->setChannel({6, 1, 1}));
    EXPECT_EQ(writer->calls.size(), 2u);
}

TEST_F(Nl80211Radio, AnInterfaceThatIsGoneRefusesEveryChange) {
    auto wifi = radio()->defaultInterface();
    ASSERT_TRUE(wifi);
    // The adapter is pulled; another one appears under the old name with a new index.
    kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {interfaceRecord(9, "wlan1", NL80211_IFTYPE_STATION)});
    EXPECT_EQ(wifi->name(), "");
    EXPECT_FALSE(wifi->powerOn());
    EXPECT_FALSE(wifi->setPower(true));
    EXPECT_FALSE(wifi->setMonitorMode(true));
    EXPECT_FALSE(wifi->setChannel({6, 1, 1}));
    EXPECT_FALSE(wifi->channel());
    EXPECT_TRUE(wifi->supportedChannels().empty());
    EXPECT_TRUE(writer->calls.empty());

    // No Wi-Fi interface at all, a refused dump and no nl80211 family: no radio.
    kernel->answer(NL80211_CMD_GET_INTERFACE, NL80211_CMD_NEW_INTERFACE, {interfaceRecord(5, "ap0", NL80211_IFTYPE_AP)});
    EXPECT_FALSE(radio()->defaultInterface());
    kernel->fail(NL80211_CMD_GET_INTERFACE, -EPERM);
    EXPECT_FALSE(radio()->defaultInterface());
    kernel->familyId.reset();
    const auto asked = kernel->requests.size();
    EXPECT_FALSE(radio()->defaultInterface());
    EXPECT_EQ(kernel->requests.size(), asked);
    EXPECT_TRUE(writer->calls.empty());
}

// This machine's kernel has no nl80211: the live radio control finds no interface at once.
TEST(Nl80211RealKernel, NoFamilyMeansNoRadio) {
    EXPECT_FALSE(nl80211::makeNl80211Radio()->defaultInterface());
}

}  // namespace
}  // namespace ferrowave
