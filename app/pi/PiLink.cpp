#include "app/pi/PiLink.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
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

bool countsAsLink(const PiLinkAddress& a) {
    if (!a.up || !a.ethernetType || a.wireless || !a.usb) return false;
    constexpr std::uint32_t piNet = (198u << 24) | (18u << 16) | (42u << 8);
    constexpr std::uint32_t linkLocal = (169u << 24) | (254u << 16);
    return (a.address & 0xFFFFFF00u) == piNet || (a.address & 0xFFFF0000u) == linkLocal;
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
    std::vector<PiLinkAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    std::map<std::string, InterfaceKind> kinds;
    for (ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
        if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET || e->ifa_name == nullptr) continue;
        PiLinkAddress a;
        a.interfaceName = e->ifa_name;
        a.address = ntohl(reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr.s_addr);
        if (e->ifa_netmask != nullptr && e->ifa_netmask->sa_family == AF_INET)
            a.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(e->ifa_netmask)->sin_addr.s_addr);
        a.up = (e->ifa_flags & IFF_UP) != 0;
        auto it = kinds.find(a.interfaceName);
        if (it == kinds.end()) it = kinds.emplace(a.interfaceName, interfaceKind(sysfsNet, a.interfaceName)).first;
        a.ethernetType = it->second.ethernet;
        a.wireless = it->second.wireless;
        a.usb = it->second.usb;
        out.push_back(std::move(a));
    }
    return out;
}

bool piLocalLinkPresent(const std::vector<PiLinkAddress>& addresses) {
    for (const auto& a : addresses) {
        if (countsAsLink(a)) return true;
    }
    return false;
}

bool piLocalLinkPresent() { return piLocalLinkPresent(readLinkAddresses()); }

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
    return piLinkInterfaceFor(host, readLinkAddresses());
}

}  // namespace ferrowave
