#pragma once
// A channel on which nothing is ever sent, for recordings through a live libpcap handle: one end
// of a veth pair in a network namespace of its own, IPv6 off on both ends before they come up so
// that the kernel sends nothing on it either (no router solicitation, no MLD report), and no
// address. The helper runs inside that namespace, its radio simulated and its capture live on
// that end; its socket is a file, which clients outside the namespace reach as usual.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/Process.h"

namespace ferrowave::test {

inline constexpr const char* kSilentInterface = "fwsilent0";

inline std::string unshareProgram() { return findExecutable({"/usr/bin/unshare", "/bin/unshare"}).value_or("/usr/bin/unshare"); }

// Whether this machine lets the test make a network namespace (root, and a kernel that allows it).
inline bool networkNamespacesAvailable() {
    ProcessOptions options;
    options.timeoutMs = 10000;
    return runProcess(unshareProgram(), {"--net", "true"}, options).ok();
}

// The command that makes the channel and then becomes the helper `helperArgv` (its program and
// arguments), put on the channel by the arguments added here. `sysClassNet` gets the entry that
// shows the veth end as a Wi-Fi interface to the helper.
inline std::vector<std::string> onSilentChannel(std::vector<std::string> helperArgv,
                                                const std::filesystem::path& sysClassNet) {
    std::filesystem::create_directories(sysClassNet / kSilentInterface / "wireless");
    const std::string script =
        "ip link add fwsilent0 type veth peer name fwsilent1 && "
        "for end in fwsilent0 fwsilent1; do f=/proc/sys/net/ipv6/conf/$end/disable_ipv6; "
        "[ ! -e $f ] || echo 1 > $f || exit 1; done && "
        "ip link set fwsilent1 up && ip link set fwsilent0 up && exec \"$0\" \"$@\"";
    std::vector<std::string> argv{unshareProgram(), "--net", "/bin/sh", "-c", script};
    argv.insert(argv.end(), helperArgv.begin(), helperArgv.end());
    // A veth carries Ethernet, not radiotap: the file declares what the interface gives.
    argv.insert(argv.end(), {"--simulated-radio", kSilentInterface, "--link-type", "EN10MB", "--sys-class-net",
                             sysClassNet.string()});
    return argv;
}

}  // namespace ferrowave::test
