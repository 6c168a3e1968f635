// The radio controls: the bytes of every message they send, the channel settings from the
// capture core's plan, rfkill through a sysfs tree and a device path of the test's own, the
// link state over rtnetlink in a network namespace the test makes, and this kernel without
// nl80211 refusing a type or channel change before anything is touched.
#include <gtest/gtest.h>

#include <linux/rfkill.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/wifi/nl80211/Nl80211Control.h"
#include "shared/capture-core/CaptureCore.h"
#include "tests/support/TestSupport.h"
#include "tests/wifi-nl80211/KernelMessages.h"

namespace ferrowave {
namespace {

using namespace test::kernel;
using nl80211::ChannelSetting;

TEST(Nl80211Control, ChannelSettingsFollowTheCapturePlan) {
    struct Case {
        wifi::Channel channel;
        std::optional<ChannelSetting> setting;
        bool ht = true;  // the band has HT capabilities
    };
    const Case cases[] = {
        {{6, 1, 1}, ChannelSetting{2437, NL80211_CHAN_WIDTH_20, 2437}},
        {{1, 1, 2}, ChannelSetting{2412, NL80211_CHAN_WIDTH_40, 2422}},   // above
        {{11, 1, 2}, ChannelSetting{2462, NL80211_CHAN_WIDTH_40, 2452}},  // below
        {{36, 2, 3}, ChannelSetting{5180, NL80211_CHAN_WIDTH_80, 5210}},
        {{48, 2, 3}, ChannelSetting{5240, NL80211_CHAN_WIDTH_80, 5210}},
        {{64, 2, 2}, ChannelSetting{5320, NL80211_CHAN_WIDTH_40, 5310}},
        {{100, 2, 4}, ChannelSetting{5500, NL80211_CHAN_WIDTH_160, 5570}},
        {{165, 2, 2}, ChannelSetting{5825, NL80211_CHAN_WIDTH_40, 5835}},
        {{1, 3, 4}, ChannelSetting{5955, NL80211_CHAN_WIDTH_160, 6025}},
        {{37, 3, 3}, ChannelSetting{6135, NL80211_CHAN_WIDTH_80, 6145}},
        {{233, 3, 1}, ChannelSetting{7115, NL80211_CHAN_WIDTH_20, 7115}},
        {{165, 2, 3}, std::nullopt},  // no 80 MHz block
        {{14, 1, 1}, std::nullopt},   // not in the plan
        {{36, 2, 0}, std::nullopt},
        {{36, 2, 5}, std::nullopt},
        {{36, 4, 1}, std::nullopt},
        {{233, 3, 2}, std::nullopt},
        // A band without HT (802.11b/g or a-only radios): the kernel takes 20 MHz only without
        // HT there, except in 6 GHz, where it asks for no HT.
        {{6, 1, 1}, ChannelSetting{2437, NL80211_CHAN_WIDTH_20_NOHT, 2437}, false},
        {{13, 1, 1}, ChannelSetting{2472, NL80211_CHAN_WIDTH_20_NOHT, 2472}, false},
        {{36, 2, 1}, ChannelSetting{5180, NL80211_CHAN_WIDTH_20_NOHT, 5180}, false},
        {{165, 2, 1}, ChannelSetting{5825, NL80211_CHAN_WIDTH_20_NOHT, 5825}, false},
        {{1, 3, 1}, ChannelSetting{5955, NL80211_CHAN_WIDTH_20, 5955}, false},
        {{14, 1, 1}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channel.number) + "/" + std::to_string(c.channel.band) + "/" +
                     std::to_string(c.channel.width) + (c.ht ? "" : " without HT"));
        EXPECT_EQ(nl80211::channelSetting(c.channel, c.ht), c.setting);
    }
    EXPECT_EQ(CaptureCore::centerChannel("5", 157, 160), 163);
    EXPECT_EQ(CaptureCore::centerChannel("6", 213, 80), 215);
    EXPECT_FALSE(CaptureCore::centerChannel("6", 229, 160));
}

TEST(Nl80211Control, MessagesAsTheKernelReadsThem) {
    auto stamped = [](std::vector<std::uint8_t> m) {
        nl::stamp(m, 0, 0);
        return m;
    };
    EXPECT_EQ(stamped(nl80211::interfaceTypeRequest(kFamily, 5, NL80211_IFTYPE_MONITOR)),
              genl(kFamily, NL80211_CMD_SET_INTERFACE, NLM_F_REQUEST | NLM_F_ACK, 0, 0,
                   {u32(NL80211_ATTR_IFINDEX, 5), u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_MONITOR)}));
    const ChannelSetting s{5180, NL80211_CHAN_WIDTH_80, 5210};
    const std::vector<Attr> channelAttrs{u32(NL80211_ATTR_IFINDEX, 5), u32(NL80211_ATTR_WIPHY_FREQ, 5180),
                                         u32(NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_80), u32(NL80211_ATTR_CENTER_FREQ1, 5210)};
    EXPECT_EQ(nl80211::channelRequest(kFamily, 5, s), genl(kFamily, NL80211_CMD_SET_CHANNEL, NLM_F_REQUEST | NLM_F_ACK, 0, 0, channelAttrs));
    EXPECT_EQ(nl80211::channelRequest(kFamily, 5, s, true), genl(kFamily, NL80211_CMD_SET_WIPHY, NLM_F_REQUEST | NLM_F_ACK, 0, 0, channelAttrs));

    // struct ifinfomsg: family, pad, type, index, flags, change; IFF_UP alone changes.
    const Octets info{AF_UNSPEC, 0, 0, 0, 7, 0, 0, 0, IFF_UP, 0, 0, 0, IFF_UP, 0, 0, 0};
    EXPECT_EQ(nl80211::linkStateRequest(7, true), message(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, 0, 0, info));
    Octets down = info;
    down[8] = 0;
    EXPECT_EQ(nl80211::linkStateRequest(7, false), message(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, 0, 0, down));

    // struct rfkill_event: index, type WLAN, operation CHANGE, soft, hard.
    EXPECT_EQ(nl80211::rfkillEvent(0x01020304, true), (std::array<std::uint8_t, 8>{4, 3, 2, 1, RFKILL_TYPE_WLAN, RFKILL_OP_CHANGE, 1, 0}));
    EXPECT_EQ(nl80211::rfkillEvent(2, false), (std::array<std::uint8_t, 8>{2, 0, 0, 0, RFKILL_TYPE_WLAN, RFKILL_OP_CHANGE, 0, 0}));
}

TEST(Nl80211Control, RadioPowerThroughTheWiphysRfkillSwitch) {
    test::TempDir dir;
    const auto sys = dir.path() / "sys";
    std::filesystem::create_directories(sys / "class" / "ieee80211" / "phy1" / "rfkill7");
    test::writeFile(sys / "class" / "ieee80211" / "phy1" / "rfkill7" / "index", "7\n");
    EXPECT_EQ(nl80211::rfkillIndexOf(sys, "phy1"), 7u);
    EXPECT_FALSE(nl80211::rfkillIndexOf(sys, "phy2"));
    EXPECT_FALSE(nl80211::rfkillIndexOf(sys, "../ieee80211/phy1"));

    const auto device = dir.path() / "rfkill";
    test::writeFile(device, "");
    ASSERT_TRUE(nl80211::setRadioPower("phy1", false, sys, device).ok());
    EXPECT_EQ(test::readFile(device), std::string("\x07\0\0\0\x01\x02\x01\0", 8));
    ASSERT_TRUE(nl80211::setRadioPower("phy1", true, sys, device).ok());
    EXPECT_EQ(test::readFile(device), std::string("\x07\0\0\0\x01\x02\0\0", 8));

    auto none = nl80211::setRadioPower("phy2", true, sys, device);
    EXPECT_EQ(none.error, -ENODEV);
    auto missing = nl80211::setRadioPower("phy1", true, sys, dir.path() / "absent");
    EXPECT_EQ(missing.error, -ENOENT);
    // A FIFO nobody reads where the device should be: refused at once, never a hang.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    auto fifo = nl80211::setRadioPower("phy1", true, sys, dir.path() / "fifo");
    EXPECT_EQ(fifo.error, -ENXIO) << fifo.message;
}

// A type change over scripted kernel answers: the order link down, type, link up, and what is
// reported when a step is refused. rtnetlink and nl80211 acknowledge with NLMSG_ERROR.
TEST(Nl80211Control, InterfaceTypeChangeReportsWhatHappened) {
    struct Case {
        const char* name;
        int downError, typeError, upError;
        int error;
        bool typeChanged;
        std::size_t steps;
    };
    const Case cases[] = {
        {"all taken", 0, 0, 0, 0, true, 3},
        {"type changed, the link stays down (radio blocked)", 0, 0, -ERFKILL, -ERFKILL, true, 3},
        {"type refused: the link comes back up", 0, -EBUSY, 0, -EBUSY, false, 3},
        {"link does not go down: nothing else is tried", -EPERM, 0, 0, -EPERM, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> steps;
        std::uint32_t seq = 500;
        auto answer = [&](const std::vector<std::uint8_t>& request, int error, std::uint16_t type) {
            Octets stamped = request;
            nl::stamp(stamped, ++seq, kPort);
            nl::ReplyCollector collector(type, seq, false);
            collector.feed(test::kernel::error(seq, kPort, error, stamped));
            return collector.take();
        };
        nl80211::TypeChangeChannels channels;
        channels.family = kFamily;
        channels.route = [&](std::vector<std::uint8_t> request) {
            const bool up = request[24] & IFF_UP;  // ifi_flags of struct ifinfomsg
            steps.push_back(up ? "up" : "down");
            return answer(request, up ? c.upError : c.downError, RTM_NEWLINK);
        };
        channels.nl80211 = [&](std::vector<std::uint8_t> request) {
            EXPECT_EQ(request, genl(kFamily, NL80211_CMD_SET_INTERFACE, NLM_F_REQUEST | NLM_F_ACK, 0, 0,
                                    {u32(NL80211_ATTR_IFINDEX, 5), u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_MONITOR)}));
            steps.push_back("type");
            return answer(request, c.typeError, kFamily);
        };
        const auto r = nl80211::setInterfaceType(channels, 5, NL80211_IFTYPE_MONITOR);
        EXPECT_EQ(r.error, c.error) << r.message;
        EXPECT_EQ(r.typeChanged, c.typeChanged);
        const std::vector<std::string> order{"down", "type", "up"};
        EXPECT_EQ(steps, std::vector<std::string>(order.begin(), order.begin() + c.steps));
        if (c.typeChanged && c.error) {
            EXPECT_NE(r.message.find("interface type changed"), std::string::npos) << r.message;
        }
    }
}

// Runs `body` in a child process inside a network namespace of its own; its exit status.
int inOwnNetworkNamespace(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool loopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP);
    ::close(fd);
    return up;
}

TEST(Nl80211Control, LinkStateOverRtnetlinkInANamespaceOfOurOwn) {
    const int status = inOwnNetworkNamespace([] {
        const unsigned lo = ::if_nametoindex("lo");
        if (lo == 0 || loopbackUp()) return 1;
        if (!nl80211::setLinkUp(lo, true).ok() || !loopbackUp()) return 2;
        if (!nl80211::setLinkUp(lo, false).ok() || loopbackUp()) return 3;
        if (nl80211::setLinkUp(999999, true).error != -ENODEV) return 4;
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(status, 0);
}

TEST(Nl80211Control, WithoutNl80211NothingIsTouched) {
    const int status = inOwnNetworkNamespace([] {
        const unsigned lo = ::if_nametoindex("lo");
        if (!nl80211::setLinkUp(lo, true).ok()) return 1;
        const auto type = nl80211::setInterfaceType(lo, NL80211_IFTYPE_MONITOR);
        if (type.error != -ENOENT || type.message.find("nl80211") == std::string::npos) return 2;
        if (!loopbackUp()) return 3;  // the link was not taken down for a change that cannot happen
        if (nl80211::setChannel(lo, {36, 2, 3}).error != -ENOENT) return 4;
        if (nl80211::setChannel(lo, {165, 2, 3}).error != -EINVAL) return 5;  // not in the plan
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ferrowave
