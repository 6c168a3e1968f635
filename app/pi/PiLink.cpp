#include "app/pi/PiLink.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace ferrowave {

namespace {

struct InterfaceKind {
    bool ethernet = false;
    bool wireless = false;
    bool usb = false;
};

InterfaceKind interfaceKind(const std::filesystem::path& sysfsNet, const std::string& name) {
    InterfaceKind kind;
    // A name with a path separator cannot be an interface; it must not walk the tree.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return kind;
    const auto dir = sysfsNet / name;
    std::ifstream typeFile(dir / "type");
    int type = -1;
    if (!(typeFile >> type)) return kind;
    std::error_code ec;
    kind.wireless = std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec);
    kind.ethernet = type == 1;
    // The device's bus: sysfs links `device/subsystem` to the bus's folder (…/bus/usb).
    const auto bus = std::filesystem::read_symlink(dir / "device" / "subsystem", ec);
    kind.usb = !ec && bus.filename() == "usb";
    return kind;
}

// Whether an address could belong to the Pi's link at all, before its interface is typed.
bool candidateAddress(const PiLinkAddress& a) {
    constexpr std::uint32_t piNet = (198u << 24) | (18u << 16) | (42u << 8);
    constexpr std::uint32_t linkLocal = (169u << 24) | (254u << 16);
    return a.up && ((a.address & 0xFFFFFF00u) == piNet || (a.address & 0xFFFF0000u) == linkLocal);
}

bool countsAsLink(const PiLinkAddress& a) { return candidateAddress(a) && a.ethernetType && !a.wireless && a.usb; }

// The interfaces' IPv4 addresses from getifaddrs, not yet typed.
std::vector<PiLinkAddress> readAddresses() {
    std::vector<PiLinkAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    for (ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
        if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET || e->ifa_name == nullptr) continue;
        PiLinkAddress a;
        a.interfaceName = e->ifa_name;
        a.address = ntohl(reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr.s_addr);
        if (e->ifa_netmask != nullptr && e->ifa_netmask->sa_family == AF_INET)
            a.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(e->ifa_netmask)->sin_addr.s_addr);
        a.up = (e->ifa_flags & IFF_UP) != 0;
        out.push_back(std::move(a));
    }
    return out;
}

// Types each address's interface from sysfs; with `candidatesOnly`, only those of addresses the
// Pi's link could have (the others cannot count as the link whatever their type).
void typeAddresses(std::vector<PiLinkAddress>& addresses, const std::filesystem::path& sysfsNet, bool candidatesOnly) {
    std::map<std::string, InterfaceKind> kinds;
    for (auto& a : addresses) {
        if (candidatesOnly && !candidateAddress(a)) continue;
        auto it = kinds.find(a.interfaceName);
        if (it == kinds.end()) it = kinds.emplace(a.interfaceName, interfaceKind(sysfsNet, a.interfaceName)).first;
        a.ethernetType = it->second.ethernet;
        a.wireless = it->second.wireless;
        a.usb = it->second.usb;
    }
}

// The addresses as the link test needs them. The WLAN Pi's probe asks every few seconds, and on
// an idle machine nothing has changed: the list is read again only after the kernel has announced
// a change of an interface or of an IPv4 address (rtnetlink link and address events). The events
// queue on a socket of their own until the next look, which takes them without waiting, so no
// thread or loop is woken by them; a queue that overflowed counts as a change, and where no such
// socket can be had every look reads the list. Interface types come from sysfs at every look,
// and only for addresses the Pi's link could have.
class LinkAddressCache {
public:
    LinkAddressCache() {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd_ < 0) return;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    std::vector<PiLinkAddress> addresses(const std::filesystem::path& sysfsNet) {
        std::vector<PiLinkAddress> out;
        {
            std::lock_guard hold(lock_);
            // The queue is emptied before the read: a change made after it waits for the next look.
            if (changed() || !read_) {
                addresses_ = readAddresses();
                read_ = true;
            }
            out = addresses_;
        }
        typeAddresses(out, sysfsNet, true);
        return out;
    }

private:
    // Empties the event queue; whether anything was in it.
    bool changed() {
        if (fd_ < 0) return true;
        bool any = false;
        std::array<char, 8192> buffer;
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0 || (n < 0 && errno == ENOBUFS)) {
                any = true;  // an event, or events lost: either way the list is read again
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return any;
            }
        }
    }

    std::mutex lock_;
    int fd_ = -1;  // kept for the program's life
    bool read_ = false;
    std::vector<PiLinkAddress> addresses_;
};

std::vector<PiLinkAddress> currentLinkAddresses() {
    static auto* const cache = new LinkAddressCache();  // never destroyed: a probe may still run at exit
    return cache->addresses(piSysClassNet());
}

}  // namespace

std::filesystem::path piSysClassNet() {
    const char* v = std::getenv("FERROWAVE_SYS_CLASS_NET");
    if (v != nullptr && *v != '\0') return v;
    return "/sys/class/net";
}

bool piUsbLinkInterface(const std::string& name, const std::filesystem::path& sysfsNet) {
    const auto kind = interfaceKind(sysfsNet, name);
    return kind.ethernet && !kind.wireless && kind.usb;
}

std::vector<PiLinkAddress> readLinkAddresses(const std::filesystem::path& sysfsNet) {
    auto out = readAddresses();
    typeAddresses(out, sysfsNet, false);
    return out;
}
bool piLocalLinkPresent(const std::vector<PiLinkAddress>& addresses) {
    for (const auto& a : addresses) {
        if (countsAsLink(a)) return true;
    }
    return false;
}

bool piLocalLinkPresent() { return piLocalLinkPresent(currentLinkAddresses()); }

std::optional<std::string> piLinkInterfaceFor(const std::string& host, const std::vector<PiLinkAddress>& addresses) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1) return std::nullopt;
    const std::uint32_t target = ntohl(parsed.s_addr);
    for (const auto& a : addresses) {
        if (!countsAsLink(a) || a.netmask == 0 || a.address == target) continue;
        if ((a.address & a.netmask) == (target & a.netmask)) return a.interfaceName;
    }
    return std::nullopt;
}

std::optional<std::string> piLinkInterfaceFor(const std::string& host) {
    return piLinkInterfaceFor(host, currentLinkAddresses());
}

}  // namespace ferrowave
