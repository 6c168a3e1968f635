// The bridge end to end with the Pi's real link addresses. Each test runs itself again inside a
// network namespace it makes (with sysfs mounted afresh, so interface types are this namespace's),
// builds a veth pair there whose far end sits in a second namespace holding the fake Pi on
// 198.18.42.1 and 169.254.42.1, and uses the live link test, the live bases and the live
// transport with its interface binding. Nothing here reaches the machine's own network.
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/pi/PiBridge.h"
#include "app/pi/PiLink.h"
#include "platform/process/Process.h"
#include "tests/peers/FakeWlanPi.h"
#include "tests/pi/PiFakes.h"
#include "tests/pi/PiNamespace.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;
using test::PiOnLink;
using test::sh;

const std::string kSshToken = "ssh_abcdefghijklmnopqrstuvwxyz0123456789";
const std::string kCodeToken = "code_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456";

std::uint64_t txPackets(const std::string& interface) {
    std::ifstream in("/sys/class/net/" + interface + "/statistics/tx_packets");
    std::uint64_t n = 0;
    in >> n;
    return n;
}

TEST(PiInNamespace, ProbePairForwardAndForgetOverTheLink) {
    IN_OWN_NAMESPACE();
    // The machine's end "vmac"; a decoy interface whose more specific route would take the Pi's
    // address if calls were not bound to the link.
    PiOnLink link;
    auto& pi = link.pi();
    sh("ip link add vdecoy type veth peer name vdecoy2 && "
       "echo 1 > /proc/sys/net/ipv6/conf/vdecoy/disable_ipv6 && echo 1 > /proc/sys/net/ipv6/conf/vdecoy2/disable_ipv6 && "
       "ip addr add 10.77.0.1/24 dev vdecoy && ip link set vdecoy up && ip link set vdecoy2 up && "
       "ip route add 198.18.42.1/32 dev vdecoy && ip route add 169.254.0.0/16 dev vdecoy");
    test::TempDir dir;
    test::writeFile(dir.path() / "rendezvous.json",
                    Json{{"protocol", "vrn-wlanpi-rendezvous/1"}, {"port", 7098}, {"token", kSshToken}}.dump());
    ::setenv("STUB_SSH_OUTPUT", (dir.path() / "rendezvous.json").c_str(), 1);
    ::setenv("STUB_SSH_MODE", "print", 1);
    SSHPiCredentialReader::Settings ssh;
    ssh.program = (test::sourceDir() / "tests/peers/stub_ssh.sh").string();
    ssh.home = dir.path();

    auto tokens = std::make_shared<test::MemoryTokenStore>();
    test::LogLines log;
    PiBridge::Parts parts;  // live transport, link test and bases
    parts.tokens = tokens;
    parts.credentials = std::make_shared<SSHPiCredentialReader>(ssh);
    parts.log = [&](const std::string& line) { log.write(line); };
    PiBridge bridge(std::move(parts));
    ASSERT_EQ(bridge.bases(), (std::vector<std::string>{"http://198.18.42.1:7098", "http://169.254.42.1:7098"}));

    // No link yet: nothing is sent (the decoy's routes would carry it) and the Pi is not plugged in.
    EXPECT_FALSE(piLocalLinkPresent());
    std::this_thread::sleep_for(300ms);
    const auto decoyBaseline = txPackets("vdecoy");
    bridge.probe();
    EXPECT_EQ(bridge.state(), PiAppState::notPluggedIn);
    EXPECT_EQ(txPackets("vdecoy"), decoyBaseline);

    link.plugIn();
    pi.configure({{"reset", true}});
    EXPECT_TRUE(piLocalLinkPresent());
    EXPECT_EQ(piLinkInterfaceFor("198.18.42.1"), "vmac");
    EXPECT_EQ(piLinkInterfaceFor("169.254.42.1"), "vmac");

    // Plugged in, not paired: the probe pairs over SSH at once.
    pi.acceptToken(kSshToken);
    bridge.probe();
    EXPECT_EQ(bridge.state(), PiAppState::connected);
    EXPECT_EQ(tokens->token(), kSshToken);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WLAN Pi auto-pair succeeded"});
    auto seen = pi.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) EXPECT_EQ(r["client"], "198.18.42.2");  // bound to the link, not the decoy
    EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
    EXPECT_EQ(seen[1]["headers"]["authorization"], "Bearer " + kSshToken);

    EXPECT_EQ(bridge.forward("GET", "/diagnostics", "", tokens->token()).status, 200);
    EXPECT_EQ(bridge.forward("POST", "/pairing/forget", "", tokens->token()).status, 200);
    EXPECT_EQ(tokens->token(), std::nullopt);
    EXPECT_EQ(bridge.state(), PiAppState::needsPairing);

    pi.offerCode("246810", kCodeToken, "accessToken");
    const auto paired = bridge.pairCode("246810");
    EXPECT_EQ(paired.status, 200) << paired.body;
    EXPECT_EQ(tokens->token(), kCodeToken);
    bridge.probe();
    EXPECT_EQ(bridge.state(), PiAppState::connected);

    // A Pi that stops answering on the link is not responding; both bases are bounded.
    pi.behave("GET /status", {{"hang", true}});
    const auto started = std::chrono::steady_clock::now();
    bridge.probe();
    EXPECT_EQ(bridge.state(), PiAppState::notResponding);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(tokens->token(), kCodeToken);

    // Unplugged: no request leaves at all.
    const auto before = pi.requestCount();
    link.unplug();
    bridge.probe();
    EXPECT_EQ(bridge.state(), PiAppState::notPluggedIn);
    link.up();
    EXPECT_EQ(pi.requestCount(), before);
    EXPECT_EQ(txPackets("vdecoy"), decoyBaseline);
    ::unsetenv("STUB_SSH_OUTPUT");
    ::unsetenv("STUB_SSH_MODE");
}

// Started as a user starts it on a machine without a Pi, the program sends nothing off the host.
// Every route off this namespace leads out of one interface ("vout"), so any packet the program
// sends to the Pi's addresses, or anywhere else, shows in its transmit counter.
TEST(PiInNamespace, ProgramWithoutALinkSendsNothingToThePi) {
    IN_OWN_NAMESPACE();
    const auto program = test::binDir() / "Ferrowave";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built";
    sh("ip link add vout type veth peer name vsink && echo 1 > /proc/sys/net/ipv6/conf/vout/disable_ipv6 && "
       "echo 1 > /proc/sys/net/ipv6/conf/vsink/disable_ipv6 && ip addr add 10.66.0.1/24 dev vout && "
       "ip link set vout up && ip link set vsink up && ip route add default via 10.66.0.2 && "
       "ip route add 169.254.0.0/16 dev vout");
    std::this_thread::sleep_for(500ms);
    const auto baseline = txPackets("vout");

    test::TempHome home;
    const auto port = test::freeLoopbackPort();
    const auto relayPort = test::freeLoopbackPort();
    test::ChildProcess ferrowave(test::ferrowaveCommand(port, relayPort), test::ferrowaveEnvironment(home.path()));
    ASSERT_TRUE(test::waitForPort(port, 30s)) << ferrowave.errors();
    std::this_thread::sleep_for(15s);  // three probes and more
    EXPECT_TRUE(ferrowave.running());
    EXPECT_EQ(txPackets("vout"), baseline) << "the program sent packets off the host";

    // The watch itself works: one datagram to the Pi's address is seen.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7098);
    ::inet_pton(AF_INET, "198.18.42.1", &to.sin_addr);
    ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(txPackets("vout"), baseline);
}

// The real program against a Pi on the link that never answers: it keeps probing it over the
// link, its bridge keeps answering meanwhile, and it quits at once when asked.
TEST(PiInNamespace, ProgramProbesAHungPiWithoutBlockingTheBridge) {
    IN_OWN_NAMESPACE();
    const auto program = test::binDir() / "Ferrowave";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built";
    PiOnLink link;
    link.plugIn();
    auto& pi = link.pi();
    pi.behave("GET /status", {{"hang", true}});

    test::TempHome home;
    const auto port = test::freeLoopbackPort();
    test::ChildProcess ferrowave(test::ferrowaveCommand(port, test::freeLoopbackPort()),
                                 test::ferrowaveEnvironment(home.path()));
    ASSERT_TRUE(test::waitForPort(port, 30s)) << ferrowave.errors();
    for (int i = 0; i < 40 && pi.requestCount() == 0; ++i) std::this_thread::sleep_for(250ms);
    const auto seen = pi.requests();
    ASSERT_FALSE(seen.empty()) << "the program did not probe the Pi";
    EXPECT_EQ(seen[0]["path"], "/api/wlanpi/v1/status");
    EXPECT_EQ(seen[0]["client"], "198.18.42.2");
    EXPECT_FALSE(seen[0]["headers"].contains("authorization"));  // no keyring here: no token

    // While probes wait on the Pi, the bridge answers at once.
    for (int i = 0; i < 5; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const auto health = test::sendRaw(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", 5s);
        EXPECT_EQ(health.status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        std::this_thread::sleep_for(1s);
    }
    ferrowave.signal(SIGTERM);
    EXPECT_EQ(ferrowave.wait(10s), 0) << ferrowave.errors();
}

}  // namespace
}  // namespace ferrowave
