#pragma once
// Tests that run themselves again inside a network and mount namespace of their own, and the
// WLAN Pi's USB link played there by a veth pair whose far end holds the fake Pi. Nothing built
// here reaches the machine's own network.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/Process.h"
#include "tests/peers/FakeWlanPi.h"

namespace ferrowave::test {

using namespace std::chrono_literals;

inline constexpr const char* kChildVariable = "FERROWAVE_PI_NETNS_CHILD";

inline bool insideOwnNamespace() {
    const char* v = std::getenv(kChildVariable);
    return v != nullptr && std::string(v) == "1";
}

inline bool namespacesAvailable() {
    if (::geteuid() != 0) return false;
    ProcessOptions o;
    o.timeoutMs = 5000;
    return runProcess("/usr/bin/unshare", {"--net", "--mount", "--", "/bin/true"}, o).ok();
}

// Runs the current test again in a new network and mount namespace; its result is this test's.
inline void runCurrentTestInOwnNamespace() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    test::ChildProcess child({"/usr/bin/unshare", "--net", "--mount", "--", "/bin/sh", "-c",
                              "mount -t sysfs sysfs /sys && ip link set lo up && exec \"$0\" \"$@\"", self,
                              "--gtest_filter=" + filter},
                             {{kChildVariable, "1"}});
    const auto status = child.wait(240s);
    EXPECT_EQ(status, 0) << child.output() << child.errors();
}

#define IN_OWN_NAMESPACE()                                                           \
    if (!::ferrowave::test::insideOwnNamespace()) {                                  \
        if (!::ferrowave::test::namespacesAvailable()) GTEST_SKIP() << "needs root and network namespaces"; \
        ::ferrowave::test::runCurrentTestInOwnNamespace();                           \
        return;                                                                      \
    }

inline void sh(const std::string& script) {
    ProcessOptions o;
    o.timeoutMs = 10000;
    const auto r = runProcess("/bin/sh", {"-c", script}, o);
    ASSERT_TRUE(r.ok()) << script << ": " << r.output;
}

// A veth pair: "vmac" on this side, "vpi" in a namespace of its own where the fake Pi listens on
// port 7098 of every address of its end (198.18.42.1/24, 169.254.42.1/16 and 198.18.42.9/24,
// from which the test controls it). "vmac" gets its addresses and comes up with plugIn().
// A veth has no device on any bus, so a sysfs tree of the test's own (FERROWAVE_SYS_CLASS_NET,
// set for this process and the programs it starts) says what "vmac" is: by default the Pi's USB
// network function, with markUsb(false) an ordinary wired Ethernet port.
class PiOnLink {
public:
    // Where the test controls the fake Pi: none of the Pi's addresses the program knows.
    static constexpr const char* kControlAddress = "198.18.42.9";

    PiOnLink() {
        sysfs_ = std::make_unique<test::TempDir>();
        writeFile(sysfs_->path() / "vmac" / "type", "1\n");
        std::filesystem::create_directories(sysfs_->path() / "vmac" / "device");
        std::filesystem::create_directories(sysfs_->path() / "bus" / "usb");
        std::filesystem::create_directories(sysfs_->path() / "bus" / "pci");
        markUsb(true);
        ::setenv("FERROWAVE_SYS_CLASS_NET", sysfs_->path().c_str(), 1);
        sh("ip link add vmac type veth peer name vpi");
        pi_ = std::make_unique<test::FakeWlanPi>(
            std::vector<std::string>{"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", "ip link set lo up; exec \"$@\"", "pi"},
            "0.0.0.0", 7098, kControlAddress);
        const std::string in = "nsenter --net=/proc/" + std::to_string(pi_->pid()) + "/ns/net ";
        sh("ip link set vpi netns " + std::to_string(pi_->pid()));
        sh(in + "ip addr add 198.18.42.1/24 dev vpi && " + in + "ip addr add 198.18.42.9/24 dev vpi && " + in +
           "ip addr add 169.254.42.1/16 dev vpi && " + in + "ip link set vpi up");
    }
    test::FakeWlanPi& pi() { return *pi_; }

    void plugIn() {
        sh("ip addr add 198.18.42.2/24 dev vmac && ip addr add 169.254.42.2/16 dev vmac");
        up();
    }
    void unplug() { sh("ip link set vmac down"); }
    // Whether "vmac"'s device is on the USB bus (the Pi's link) or on PCI (a wired port).
    void markUsb(bool usb) {
        const auto link = sysfs_->path() / "vmac" / "device" / "subsystem";
        std::filesystem::remove(link);
        std::filesystem::create_directory_symlink(usb ? "../../bus/usb" : "../../bus/pci", link);
    }
    std::filesystem::path sysClassNet() const { return sysfs_->path(); }
    // Up again, once the Pi answers its control calls.
    void up() {
        sh("ip link set vmac up");
        for (int i = 0; i < 100 && !test::httpExchange(kControlAddress, 7098, "GET", "/_fake/requests", "", 1s); ++i)
            std::this_thread::sleep_for(100ms);
    }

private:
    std::unique_ptr<test::TempDir> sysfs_;
    std::unique_ptr<test::FakeWlanPi> pi_;
};

}  // namespace ferrowave::test
