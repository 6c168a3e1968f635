// The USB-link test and the choice of the interface a call to the Pi is bound to.
#include <gtest/gtest.h>

#include "app/pi/PiLink.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

// Packs four octets into a 32-bit value, most significant first; for example ip(198,18,42,7) is
// 0xC6122A07.
std::uint32_t ip(int a, int b, int c, int d) {
    return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 | static_cast<std::uint32_t>(c) << 8 |
           static_cast<std::uint32_t>(d);
}

// An Ethernet-type interface whose device is on the USB bus (as the Pi's link), or not.
PiLinkAddress ethernet(const char* name, std::uint32_t address, std::uint32_t mask, bool up = true, bool usb = true) {
    // In the rows below the positions after the mask are: up, Ethernet-type, wireless, on USB.
    return PiLinkAddress{name, address, mask, up, true, false, usb};
}

TEST(PiLink, Table) {
    const std::uint32_t m24 = ip(255, 255, 255, 0), m16 = ip(255, 255, 0, 0);
    const struct {
        const char* name;
        std::vector<PiLinkAddress> addresses;
        bool present;
        std::optional<std::string> forPi;        // interface for 198.18.42.1
        std::optional<std::string> forLinkLocal;  // interface for 169.254.42.1
    } rows[] = {
        {"Pi subnet", {ethernet("usb0", ip(198, 18, 42, 7), m24)}, true, "usb0", std::nullopt},
        {"neighbouring subnet", {ethernet("usb0", ip(198, 18, 43, 1), m24)}, false, std::nullopt, std::nullopt},
        {"any self-assigned address", {ethernet("usb0", ip(169, 254, 7, 9), m16)}, true, std::nullopt, "usb0"},
        {"Wi-Fi with a self-assigned address", {PiLinkAddress{"wlan0", ip(169, 254, 7, 9), m16, true, true, true, true}},
         false, std::nullopt, std::nullopt},
        {"not Ethernet-type", {PiLinkAddress{"tun0", ip(198, 18, 42, 2), m24, true, false, false, true}}, false,
         std::nullopt, std::nullopt},
        {"wired port on a self-assigned network", {ethernet("eth0", ip(169, 254, 7, 9), m16, true, false)}, false,
         std::nullopt, std::nullopt},
        {"wired port in the Pi's subnet", {ethernet("eth0", ip(198, 18, 42, 2), m24, true, false)}, false, std::nullopt,
         std::nullopt},
        {"interface down", {ethernet("usb0", ip(198, 18, 42, 2), m24, false)}, false, std::nullopt, std::nullopt},
        {"no addresses", {}, false, std::nullopt, std::nullopt},
        {"the Pi's own address is not a route to it", {ethernet("usb0", ip(198, 18, 42, 1), m24)}, true, std::nullopt,
         std::nullopt},
        {"first matching interface",
         {ethernet("eth0", ip(192, 168, 1, 5), m24), ethernet("usb1", ip(198, 18, 42, 2), m24),
          ethernet("usb2", ip(169, 254, 42, 2), m16)},
         true, "usb1", "usb2"},
        {"the USB link, not the wired link-local network beside it",
         {ethernet("eth0", ip(169, 254, 9, 9), m16, true, false), ethernet("usb0", ip(169, 254, 42, 2), m16)}, true,
         std::nullopt, "usb0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(piLocalLinkPresent(row.addresses), row.present);
        EXPECT_EQ(piLinkInterfaceFor("198.18.42.1", row.addresses), row.forPi);
        EXPECT_EQ(piLinkInterfaceFor("169.254.42.1", row.addresses), row.forLinkLocal);
    }
    // Strings that are not one of the Pi's two addresses get no interface even with a link up.
    // These include a name, a string with the address as prefix, empty, loopback in both families
    // and another subnet.
    const std::vector<PiLinkAddress> linked{ethernet("usb0", ip(198, 18, 42, 2), m24)};
    for (const char* host : {"wlanpi.local", "198.18.42.1.example", "", "127.0.0.1", "::1", "198.18.44.1"})
        EXPECT_EQ(piLinkInterfaceFor(host, linked), std::nullopt) << host;
}

// The types come from sysfs: a tree where loopback claims to be Ethernet, then Wi-Fi.
TEST(PiLink, TypesFromSysfs) {
    test::TempDir sys;
    auto find = [&](const std::string& name) -> std::optional<PiLinkAddress> {
        for (const auto& a : readLinkAddresses(sys.path())) {
            if (a.interfaceName == name) return a;
        }
        return std::nullopt;
    };
    auto lo = find("lo");
    ASSERT_TRUE(lo);
    EXPECT_FALSE(lo->ethernetType);  // no sysfs entry: not a link
    EXPECT_EQ(lo->address, ip(127, 0, 0, 1));
    EXPECT_EQ(lo->netmask, ip(255, 0, 0, 0));
    EXPECT_TRUE(lo->up);
    // The value 1 in the type file makes the interface Ethernet-type; the value 772 written below
    // does not.
    test::writeFile(sys.path() / "lo/type", "1\n");
    EXPECT_TRUE(find("lo")->ethernetType);
    EXPECT_FALSE(find("lo")->wireless);
    EXPECT_FALSE(find("lo")->usb);  // no device at all
    EXPECT_FALSE(piUsbLinkInterface("lo", sys.path()));
    // The device's bus is where `device/subsystem` leads.
    std::filesystem::create_directories(sys.path() / "lo/device");
    // The link is relative to lo/device, so "../../bus/pci" resolves inside the tree. The pci
    // target leaves usb false, and the usb target sets it.
    std::filesystem::create_directory_symlink("../../bus/pci", sys.path() / "lo/device/subsystem");
    EXPECT_FALSE(find("lo")->usb);
    std::filesystem::remove(sys.path() / "lo/device/subsystem");
    std::filesystem::create_directory_symlink("../../bus/usb", sys.path() / "lo/device/subsystem");
    EXPECT_TRUE(find("lo")->usb);
    EXPECT_TRUE(piUsbLinkInterface("lo", sys.path()));
    // A phy80211 folder marks the interface wireless, and a wireless one no longer counts as the
    // USB link, even on the USB bus.
    std::filesystem::create_directories(sys.path() / "lo/phy80211");
    EXPECT_TRUE(find("lo")->wireless);
    EXPECT_FALSE(piUsbLinkInterface("lo", sys.path()));
    test::writeFile(sys.path() / "lo/type", "772\n");
    EXPECT_FALSE(find("lo")->ethernetType);
    // The program's setting names the folder.
    test::ScopedEnv setting("FERROWAVE_SYS_CLASS_NET", sys.path().c_str());
    EXPECT_EQ(piSysClassNet(), sys.path());
}

}  // namespace
}  // namespace ferrowave
