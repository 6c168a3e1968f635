#pragma once
// The USB network link to a WLAN Pi: an Ethernet-type interface (never Wi-Fi, which is
// Ethernet-type on Linux too) whose device sits on the USB bus (the Pi's USB network function:
// cdc_ether, cdc_ncm, rndis_host and the like), that is up with an IPv4 address in
// 198.18.42.0/24 or in the link-local 169.254.0.0/16. A wired network that uses self-assigned
// addresses is no such link: a host there at the Pi's address is not the Pi.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ferrowave {

// One IPv4 address of an interface, with what the link test needs to know of the interface.
struct PiLinkAddress {
    std::string interfaceName;
    std::uint32_t address = 0;  // host byte order
    std::uint32_t netmask = 0;  // host byte order
    bool up = false;
    bool ethernetType = false;
    bool wireless = false;
    bool usb = false;  // the interface's device is on the USB bus
};

// The folder of the interfaces' sysfs entries: "/sys/class/net", or the folder the environment
// setting FERROWAVE_SYS_CLASS_NET names (tests put a tree of their own there).
std::filesystem::path piSysClassNet();

// The interfaces' IPv4 addresses from getifaddrs, typed from sysfs (`type` 1 is Ethernet;
// a `wireless` or `phy80211` entry marks Wi-Fi; `device/subsystem` leading to "usb" marks a
// device on the USB bus). Empty when getifaddrs fails.
std::vector<PiLinkAddress> readLinkAddresses(const std::filesystem::path& sysfsNet = piSysClassNet());

// Whether the interface `name` counts as a USB link by its sysfs entry alone (addresses aside).
bool piUsbLinkInterface(const std::string& name, const std::filesystem::path& sysfsNet = piSysClassNet());

// Whether any address counts as a USB link to a Pi. Without addresses: the machine's own, read
// again only after the kernel has announced a change of an interface or address.
bool piLocalLinkPresent(const std::vector<PiLinkAddress>& addresses);
bool piLocalLinkPresent();

// The USB-link interface through which `host` (a dotted IPv4 address) is reached: one that
// counts as a link and whose own subnet holds the host. Nothing for any other host.
std::optional<std::string> piLinkInterfaceFor(const std::string& host, const std::vector<PiLinkAddress>& addresses);
std::optional<std::string> piLinkInterfaceFor(const std::string& host);

}  // namespace ferrowave
