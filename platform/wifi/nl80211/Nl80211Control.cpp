/*
 * Turns radio changes into kernel requests and reports the kernel's answer as a ControlResult. The
 * request builders only lay out bytes, so they can be checked without a kernel. The live functions
 * open a fresh netlink socket for each call, send through `exchange` with a three-second bound,
 * and map any error through `acknowledged` and `failure`. Radio power is set by writing an rfkill
 * event to the rfkill device rather than over netlink. A type change goes through
 * TypeChangeChannels, so its down, change and up order can also run over conversations other than
 * live sockets.
 */
#include "platform/wifi/nl80211/Nl80211Control.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/rfkill.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "ieee80211/ChannelPlan.h"
#include "platform/wifi/nl80211/Netlink.h"
#include "platform/wifi/nl80211/NetlinkSocket.h"
#include "platform/wifi/nl80211/Nl80211Mapping.h"

namespace ferrowave::nl80211 {

namespace fs = std::filesystem;

namespace {

// Bound on each request-and-answer; a socket that times out is not reused, because every live call
// opens its own.
constexpr std::chrono::milliseconds kControlTimeout{3000};

// Takes an errno of either sign and stores it negative: ENODEV and -ENODEV both give error
// -ENODEV, with strerror of the positive value in the message.
ControlResult failure(int error, std::string what) {
    return ControlResult{error < 0 ? error : -error, what + ": " + std::strerror(error < 0 ? -error : error)};
}

}  // namespace

// Zero-initialised, so every field not set here is zero; soft 1 blocks the device and 0 unblocks
// it. The static_assert ties the struct to the eight octets returned.
std::array<std::uint8_t, 8> rfkillEvent(std::uint32_t rfkillIndex, bool blocked) {
    rfkill_event ev{};
    ev.idx = rfkillIndex;
    ev.type = RFKILL_TYPE_WLAN;
    ev.op = RFKILL_OP_CHANGE;
    ev.soft = blocked ? 1 : 0;
    std::array<std::uint8_t, 8> out{};
    static_assert(sizeof ev == out.size());
    std::memcpy(out.data(), &ev, out.size());
    return out;
}

std::optional<std::uint32_t> rfkillIndexOf(const fs::path& sysfsRoot, const std::string& phyName) {
    // Refuses names that could leave the wiphy's own sysfs directory. A missing directory sets
    // `ec`, the loop sees no entries, and the result is nothing.
    if (phyName.empty() || phyName.find('/') != std::string::npos || phyName == "." || phyName == "..") return std::nullopt;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sysfsRoot / "class" / "ieee80211" / phyName, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("rfkill", 0) != 0) continue;
        std::ifstream in(entry.path() / "index");
        long long index = -1;
        // The first "rfkill*" entry with an index that parses in 0..0xFFFFFFFF wins; directory
        // order is whatever the filesystem gives.
        if (in >> index && index >= 0 && index <= 0xFFFFFFFFLL) return static_cast<std::uint32_t>(index);
    }
    return std::nullopt;
}

std::vector<std::uint8_t> linkStateRequest(std::uint32_t ifindex, bool up) {
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = static_cast<int>(ifindex);
    info.ifi_flags = up ? IFF_UP : 0;
    // Only IFF_UP is in the change mask, so the kernel leaves the interface's other flags as they
    // are. The ack flag makes the kernel answer even on success.
    info.ifi_change = IFF_UP;
    nl::MessageBuilder b(RTM_NEWLINK, nl::kFlagRequest | nl::kFlagAck);
    b.raw(nl::Bytes(reinterpret_cast<const std::uint8_t*>(&info), sizeof info));
    return b.finish();
}

std::vector<std::uint8_t> interfaceTypeRequest(std::uint16_t family, std::uint32_t ifindex, std::uint32_t iftype) {
    nl::MessageBuilder b(family, nl::kFlagRequest | nl::kFlagAck);
    b.genl(NL80211_CMD_SET_INTERFACE).u32(NL80211_ATTR_IFINDEX, ifindex).u32(NL80211_ATTR_IFTYPE, iftype);
    return b.finish();
}

// The width is 1..4, which picks 20, 40, 80 or 160 MHz from kMhz. For example, channel 36 in band
// 2 at width 3 asks the plan for the 80 MHz centre, with control frequency 5000+5*36 = 5180.
std::optional<ChannelSetting> channelSetting(const wifi::Channel& channel, bool ht) {
    const auto band = bandName(channel.band);
    static constexpr int kMhz[] = {0, 20, 40, 80, 160};
    if (!band || channel.width < 1 || channel.width > 4) return std::nullopt;
    const int mhz = kMhz[channel.width];
    const auto centre = ieee80211::centerChannel(*band, channel.number, mhz);
    if (!centre) return std::nullopt;
    const auto control = frequencyOfChannel(channel.number, channel.band);
    const auto centreMhz = frequencyOfChannel(*centre, channel.band);
    if (!control || !centreMhz) return std::nullopt;
    static constexpr std::uint32_t kWidths[] = {0, NL80211_CHAN_WIDTH_20, NL80211_CHAN_WIDTH_40, NL80211_CHAN_WIDTH_80,
                                                NL80211_CHAN_WIDTH_160};
    // cfg80211_chandef_usable refuses NL80211_CHAN_WIDTH_20 outside 6 GHz from a band without HT.
    if (channel.width == 1 && !ht && channel.band != 3)
        return ChannelSetting{*control, NL80211_CHAN_WIDTH_20_NOHT, *centreMhz};
    return ChannelSetting{*control, kWidths[channel.width], *centreMhz};
}

std::vector<std::uint8_t> channelRequest(std::uint16_t family, std::uint32_t ifindex, const ChannelSetting& s,
                                         bool viaWiphy) {
    // Both commands name the interface by its index; only the command differs.
    nl::MessageBuilder b(family, nl::kFlagRequest | nl::kFlagAck);
    b.genl(viaWiphy ? NL80211_CMD_SET_WIPHY : NL80211_CMD_SET_CHANNEL)
        .u32(NL80211_ATTR_IFINDEX, ifindex)
        .u32(NL80211_ATTR_WIPHY_FREQ, s.controlMhz)
        .u32(NL80211_ATTR_CHANNEL_WIDTH, s.width)
        .u32(NL80211_ATTR_CENTER_FREQ1, s.centerMhz);
    return b.finish();
}

ControlResult setRadioPower(const std::string& phyName, bool on, const fs::path& sysfsRoot, const fs::path& rfkillDevice) {
    auto index = rfkillIndexOf(sysfsRoot, phyName);
    if (!index) return failure(ENODEV, "no rfkill switch for " + phyName);
    // O_NONBLOCK keeps the write from waiting on the device.
    const int fd = ::open(rfkillDevice.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return failure(errno, rfkillDevice.string());
    const auto event = rfkillEvent(*index, !on);
    const ssize_t n = ::write(fd, event.data(), event.size());
    // errno is saved before close, which may overwrite it. A short write counts as EIO.
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(event.size())) return failure(n < 0 ? err : EIO, "rfkill write");
    return {};
}

namespace {

// The nl80211 family on a fresh socket; the error when the kernel has none.
struct Nl80211Socket {
    Socket socket;
    std::uint16_t family = 0;
    int error = 0;
};
// Fails with -ENOTCONN when no socket opens and -ENOENT when the family cannot be resolved. On
// either failure family stays 0 and callers stop at `error`.
Nl80211Socket openNl80211() {
    Nl80211Socket s;
    s.socket = connectNetlink(NETLINK_GENERIC);
    if (!s.socket) {
        s.error = -ENOTCONN;
        return s;
    }
    const int id = genl_ctrl_resolve(s.socket.get(), NL80211_GENL_NAME);
    if (id <= 0) {
        s.error = -ENOENT;
        return s;
    }
    s.family = static_cast<std::uint16_t>(id);
    return s;
}

// An error of 0 means the kernel acknowledged the request. The kernel's extended message, when
// sent, is added in parentheses.
ControlResult acknowledged(nl::Reply reply, const std::string& what) {
    if (!reply.error) return {};
    ControlResult r = failure(reply.error, what);
    if (!reply.errorMessage.empty()) r.message += " (" + reply.errorMessage + ")";
    return r;
}

}  // namespace

namespace {

// One rtnetlink request on a socket of its own.
nl::Reply routeRequest(std::vector<std::uint8_t> request) {
    // A socket per request, so one left unusable after a time-out is dropped with it.
    Socket s = connectNetlink(NETLINK_ROUTE);
    if (!s) {
        nl::Reply failed;
        failed.error = -ENOTCONN;
        return failed;
    }
    return exchange(s.get(), std::move(request), RTM_NEWLINK, false, kControlTimeout);
}

}  // namespace

ControlResult setLinkUp(std::uint32_t ifindex, bool up) {
    return acknowledged(routeRequest(linkStateRequest(ifindex, up)), up ? "link up" : "link down");
}

ControlResult setInterfaceType(const TypeChangeChannels& c, std::uint32_t ifindex, std::uint32_t iftype) {
    auto link = [&](bool up) {
        return acknowledged(c.route(linkStateRequest(ifindex, up)), up ? "link up" : "link down");
    };
    // If the link will not go down, nothing else is tried and the type is untouched.
    if (auto down = link(false); !down.ok()) return down;
    ControlResult changed = acknowledged(c.nl80211(interfaceTypeRequest(c.family, ifindex, iftype)), "set interface type");
    // The link is brought up even after a failed type change, so the interface is not left down.
    // The type change's error is then reported ahead of the link's.
    ControlResult up = link(true);
    if (!changed.ok()) return changed;
    up.typeChanged = true;
    if (!up.ok()) up.message = "interface type changed, but " + up.message;
    return up;
}

ControlResult setInterfaceType(std::uint32_t ifindex, std::uint32_t iftype) {
    Nl80211Socket nl = openNl80211();
    if (nl.error) return failure(nl.error, "nl80211");
    TypeChangeChannels channels;
    channels.family = nl.family;
    channels.route = routeRequest;
    // Captures `nl` by reference; this holds because `channels` does not outlive this call.
    channels.nl80211 = [&nl](std::vector<std::uint8_t> request) {
        return exchange(nl.socket.get(), std::move(request), nl.family, false, kControlTimeout);
    };
    return setInterfaceType(channels, ifindex, iftype);
}

ControlResult setChannel(std::uint32_t ifindex, const wifi::Channel& channel, bool ht) {
    auto setting = channelSetting(channel, ht);
    if (!setting) return failure(EINVAL, "channel " + std::to_string(channel.number));
    Nl80211Socket nl = openNl80211();
    if (nl.error) return failure(nl.error, "nl80211");
    nl::Reply reply = exchange(nl.socket.get(), channelRequest(nl.family, ifindex, *setting), nl.family, false, kControlTimeout);
    // Only EOPNOTSUPP leads to the SET_WIPHY form on the same socket; any other error is reported
    // as it is. An unusable channel fails with EINVAL before any socket is opened.
    if (reply.error == -EOPNOTSUPP)
        reply = exchange(nl.socket.get(), channelRequest(nl.family, ifindex, *setting, true), nl.family, false, kControlTimeout);
    return acknowledged(std::move(reply), "set channel");
}

}  // namespace ferrowave::nl80211
