#pragma once
// Changing the radio, for the capture helper's radio control: power through rfkill, the
// interface type (monitor and back to station) and the channel with its width. The messages are
// laid out by pure functions; the live functions send them and report the kernel's answer.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/wifi/WiFi.h"
#include "platform/wifi/nl80211/Netlink.h"

namespace ferrowave::nl80211 {

// The rfkill event that blocks or unblocks one rfkill device (struct rfkill_event, the
// original eight octets every kernel takes).
std::array<std::uint8_t, 8> rfkillEvent(std::uint32_t rfkillIndex, bool blocked);
// The rfkill device of a wiphy ("phy0"), from sysfs.
std::optional<std::uint32_t> rfkillIndexOf(const std::filesystem::path& sysfsRoot, const std::string& phyName);

// RTM_NEWLINK setting or clearing IFF_UP of one interface, nothing else.
std::vector<std::uint8_t> linkStateRequest(std::uint32_t ifindex, bool up);
// NL80211_CMD_SET_INTERFACE to an enum nl80211_iftype.
std::vector<std::uint8_t> interfaceTypeRequest(std::uint16_t family, std::uint32_t ifindex, std::uint32_t iftype);

// A channel as nl80211 sets it: control frequency, enum nl80211_chan_width and centre frequency.
struct ChannelSetting {
    std::uint32_t controlMhz = 0;
    std::uint32_t width = 0;
    std::uint32_t centerMhz = 0;
    bool operator==(const ChannelSetting&) const = default;
};
// The setting of a raw channel, the centre from the 802.11 channel plan; nothing for a
// channel the plan does not have. `ht` says whether the channel's band has HT capabilities: the
// kernel takes a 20 MHz channel as HT only from a band that has them (6 GHz asks nothing), so a
// band without (an 802.11b/g or a-only radio) gets 20 MHz without HT.
std::optional<ChannelSetting> channelSetting(const wifi::Channel& channel, bool ht = true);
// NL80211_CMD_SET_CHANNEL, or NL80211_CMD_SET_WIPHY (with the interface) for drivers that only
// take that one.
std::vector<std::uint8_t> channelRequest(std::uint16_t family, std::uint32_t ifindex, const ChannelSetting& setting,
                                         bool viaWiphy = false);

struct ControlResult {
    int error = 0;        // 0, or a negative errno
    std::string message;  // what failed, for the log
    // For a change of the interface type: the kernel took the new type, whatever became of the
    // link afterwards. A caller that asked for monitor mode must change the type back.
    bool typeChanged = false;
    bool ok() const { return error == 0; }
};

// Blocks or unblocks the radio of a wiphy through the rfkill device.
ControlResult setRadioPower(const std::string& phyName, bool on, const std::filesystem::path& sysfsRoot = "/sys",
                            const std::filesystem::path& rfkillDevice = "/dev/rfkill");
// Sets or clears IFF_UP over rtnetlink.
ControlResult setLinkUp(std::uint32_t ifindex, bool up);
// Takes the link down, changes the type and brings the link up again; the link comes back up
// also when the change fails. Nothing is touched when the kernel has no nl80211. A type that
// changed while the link stayed down (rfkill, a firmware fault) is a failure with `typeChanged`.
ControlResult setInterfaceType(std::uint32_t ifindex, std::uint32_t iftype);

// The two conversations a type change holds: rtnetlink for the link, nl80211 (of id `family`)
// for the type. Each sends one request and answers the kernel's reply.
struct TypeChangeChannels {
    std::function<nl::Reply(std::vector<std::uint8_t>)> route;
    std::function<nl::Reply(std::vector<std::uint8_t>)> nl80211;
    std::uint16_t family = 0;
};
ControlResult setInterfaceType(const TypeChangeChannels& channels, std::uint32_t ifindex, std::uint32_t iftype);
// Sets the channel of an interface (in monitor mode, for a recording); `ht` as for channelSetting.
ControlResult setChannel(std::uint32_t ifindex, const wifi::Channel& channel, bool ht = true);

}  // namespace ferrowave::nl80211
