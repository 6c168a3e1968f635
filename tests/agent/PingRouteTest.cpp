// The ping summary as the agent reads it (both summary forms, lost replies, garbage, real
// iputils ping against loopback), the child-process runner behind ping and the route tool, and
// the parsers of the default route.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent/Probes.h"
#include "platform/process/Process.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The round trip is the mean of the time= lines and the jitter the mean absolute difference of
// consecutive times: 10, 20, 10 gives 40/3 and (10+10)/2 = 10.
TEST(AgentPingSummary, Table) {
    const std::string iputilsLost =
        "PING 192.0.2.1 (192.0.2.1) 56(84) bytes of data.\n\n--- 192.0.2.1 ping statistics ---\n"
        "20 packets transmitted, 0 received, 100% packet loss, time 2890ms\n";
    // Five sent and one received; the +1 errors field must not disturb the counts.
    const std::string iputilsErrors =
        "From 10.0.0.1 icmp_seq=1 Destination Host Unreachable\n64 bytes from 10.0.0.9: icmp_seq=2 ttl=64 time=3.00 ms\n"
        "--- 10.0.0.9 ping statistics ---\n5 packets transmitted, 1 received, +1 errors, 80% packet loss, time 600ms\n";
    const struct {
        const char* what;
        std::string text;
        std::optional<PingLeg> want;
    } cases[] = {
        {"self-test text", "1 packets transmitted, 1 packets received\n64 bytes time=1.5 ms",
         PingLeg{1, 1, 1.5, std::nullopt, "t"}},
        {"iputils form", "64 bytes: time=10 ms\n64 bytes: time=20 ms\n64 bytes: time=10 ms\n"
                         "3 packets transmitted, 3 received, 0% packet loss, time 2003ms\n"
                         "rtt min/avg/max/mdev = 10.000/13.333/20.000/4.714 ms\n",
         PingLeg{3, 3, 40.0 / 3.0, 10.0, "t"}},
        {"time below one", "2 packets transmitted, 2 packets received\ntime<1 ms\ntime=0.045 ms",
         PingLeg{2, 2, (1 + 0.045) / 2, 1 - 0.045, "t"}},
        {"no space before ms", "1 packets transmitted, 1 received\ntime=2.5ms", PingLeg{1, 1, 2.5, std::nullopt, "t"}},
        {"all replies lost", iputilsLost, PingLeg{20, 0, std::nullopt, std::nullopt, "t"}},
        {"errors in the summary", iputilsErrors, PingLeg{5, 1, 3.0, std::nullopt, "t"}},
        {"duplicates counted", "2 packets transmitted, 1 received\ntime=1 ms\ntime=3 ms (DUP!)\ntime=5 ms",
         PingLeg{2, 1, 3.0, 2.0, "t"}},
        {"1000 sent", "1000 packets transmitted, 1000 received", PingLeg{1000, 1000, std::nullopt, std::nullopt, "t"}},
        {"only the first summary", "4 packets transmitted, 2 received\n9 packets transmitted, 9 received",
         PingLeg{4, 2, std::nullopt, std::nullopt, "t"}},
        {"none sent", "0 packets transmitted, 0 received", std::nullopt},
        {"1001 sent", "1001 packets transmitted, 1001 received", std::nullopt},
        {"more received than sent", "5 packets transmitted, 6 received", std::nullopt},
        {"counts too large", "99999999999999999999 packets transmitted, 1 received", std::nullopt},
        {"replies without a summary", "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.1 ms\n", std::nullopt},
        {"an error of ping", "ping: unknown host nowhere.invalid\n", std::nullopt},
        {"capitalised word", "1 packets transmitted, 1 received\nTIME=4 ms", PingLeg{1, 1, std::nullopt, std::nullopt, "t"}},
        {"garbage", std::string("\x01\xff packets transmitted, received time=ms", 40), std::nullopt},
        {"empty", "", std::nullopt},
    };
    // Every case uses target "t", which parsePing copies into the leg.
    for (const auto& c : cases) EXPECT_EQ(parsePing(c.text, "t"), c.want) << c.what;
}

// The leg with the higher received share wins first, then the lower round trip; a leg with a round
// trip beats one without, ties go to a, and 5 of 10 against 10 of 20 is decided by round trip
// alone.
TEST(AgentPingSummary, BetterInternet) {
    auto leg = [](std::int64_t sent, std::int64_t received, std::optional<double> rtt, const char* t) {
        return std::optional<PingLeg>(PingLeg{sent, received, rtt, std::nullopt, t});
    };
    const struct {
        std::optional<PingLeg> a, b;
        const char* winner;  // nullptr: nothing
    } cases[] = {
        {leg(20, 19, 1, "a"), leg(20, 20, 50, "b"), "b"},
        {leg(20, 20, 20, "a"), leg(20, 20, 15, "b"), "b"},
        {leg(20, 20, 15, "a"), leg(20, 20, 15, "b"), "a"},
        {leg(20, 20, std::nullopt, "a"), leg(20, 20, 30, "b"), "b"},
        {leg(20, 20, std::nullopt, "a"), leg(20, 20, std::nullopt, "b"), "a"},
        {leg(10, 5, 9, "a"), leg(20, 10, 8, "b"), "b"},
        {std::nullopt, leg(1, 1, 1, "b"), "b"},
        {leg(1, 1, 1, "a"), std::nullopt, "a"},
        {std::nullopt, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        auto got = betterInternet(c.a, c.b);
        if (!c.winner) {
            EXPECT_FALSE(got);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->target, c.winner);
        }
    }
}

// Every outside target points at loopback port 9 or a missing path, so these settings never reach
// beyond the host.
ProbeSettings loopbackSettings() {
    ProbeSettings s;
    s.internetTargets = {"127.0.0.2", "127.0.0.3"};
    s.dnsServers = {"127.0.0.1:9"};
    s.speedBase = "http://127.0.0.1:9";
    s.procNetRoute = "/nonexistent/route";
    s.ipTool = "/nonexistent/ip";
    s.pingCount = 3;
    return s;
}

TEST(AgentPingProbe, RealPingOnLoopback) {
    LiveProber prober(loopbackSettings());
    // Numeric output, pingCount replies, 0.15 s apart, each awaited for at most one second, with
    // the target last.
    EXPECT_EQ(prober.pingArguments("127.0.0.1"),
              (std::vector<std::string>{"-n", "-c", "3", "-i", "0.15", "-W", "1", "127.0.0.1"}));
    for (const char* target : {"127.0.0.1", "127.0.0.7"}) {
        const auto start = Clock::now();
        auto leg = prober.ping(target);
        ASSERT_TRUE(leg) << target;
        EXPECT_EQ(leg->sent, 3);
        EXPECT_EQ(leg->received, 3);
        EXPECT_EQ(leg->target, target);
        ASSERT_TRUE(leg->rtt_ms);
        EXPECT_GE(*leg->rtt_ms, 0);
        EXPECT_TRUE(leg->jitter_ms);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
    }
    // A target that ping would take for an option never reaches it.
    EXPECT_FALSE(prober.ping("-f"));
    EXPECT_FALSE(prober.ping(""));
    ProbeSettings missing = loopbackSettings();
    missing.pingTool = "/nonexistent/ping";
    // A ping binary that cannot be started gives no leg.
    EXPECT_FALSE(LiveProber(missing).ping("127.0.0.1"));
}

TEST(AgentPingProbe, HungAndFailingPingTools) {
    test::TempDir dir;
    // Each tool is a shell script made executable by its owner, run under a half-second time-out.
    auto tool = [&](const char* name, const std::string& script) {
        const fs::path p = dir.path() / name;
        test::writeFile(p, "#!/bin/sh\n" + script);
        fs::permissions(p, fs::perms::owner_all);
        ProbeSettings s = loopbackSettings();
        s.pingTool = p.string();
        s.pingTimeoutSeconds = 0.5;
        return LiveProber(s);
    };
    // Still running at its time-out: nothing, and no waiting for it.
    const auto start = Clock::now();
    // The script prints a full summary, but a ping still running at its time-out is expected to
    // give nothing.
    EXPECT_FALSE(tool("hung", "echo '20 packets transmitted, 20 received'; exec sleep 30\n").ping("127.0.0.1"));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    // Exits with an error after printing its summary: the summary counts.
    auto leg = tool("lossy", "echo 'time=4.0 ms'; echo '20 packets transmitted, 1 received, 95% packet loss'; exit 1\n")
                   .ping("127.0.0.9");
    // A single reply has no consecutive difference, so the jitter stays empty.
    EXPECT_EQ(leg, (PingLeg{20, 1, 4.0, std::nullopt, "127.0.0.9"}));

    // Refused its socket (under no-new-privileges, as iputils says it): no leg, and the refusal
    // is handed on once however often it happened; a ping that ran and lost every reply is none.
    auto refused = tool("refused", "echo 'ping: socktype: SOCK_RAW' >&2; echo 'ping: socket: Operation not permitted' >&2; "
                                   "echo 'ping: => missing cap_net_raw+p capability or setuid?' >&2; exit 2\n");
    EXPECT_FALSE(refused.ping("127.0.0.1"));
    EXPECT_FALSE(refused.ping("127.0.0.2"));
    // Both refused pings give a single message: a fixed prefix, then the standard-error lines
    // joined by "; ". The second take is empty because taking clears the list.
    EXPECT_EQ(refused.takeRefusals(),
              (std::vector<std::string>{"ping could not run for lack of rights: ping: socktype: SOCK_RAW; ping: socket: "
                                        "Operation not permitted; ping: => missing cap_net_raw+p capability or setuid?"}));
    EXPECT_TRUE(refused.takeRefusals().empty());
    auto lost = tool("lost", "echo '2 packets transmitted, 0 received, 100% packet loss'; "
                             "echo 'ping: sendmsg: Operation not permitted' >&2; exit 1\n");
    // The summary came out, so this counts as a ping that ran and lost every reply, not a refusal.
    EXPECT_EQ(lost.ping("127.0.0.1"), (PingLeg{2, 0, std::nullopt, std::nullopt, "127.0.0.1"}));
    EXPECT_TRUE(lost.takeRefusals().empty());
    auto unknown = tool("unknown", "echo 'ping: nowhere: Name or service not known' >&2; exit 2\n");
    // An unknown host fails without a rights message, so nothing is handed on.
    EXPECT_FALSE(unknown.ping("nowhere"));
    EXPECT_TRUE(unknown.takeRefusals().empty());
}

TEST(AgentProcessRunner, OutputTimeOutAndExitStatus) {
    test::TempDir dir;
    ProcessRunner runner;
    // A failing exit still gives the output; standard error never joins it.
    auto out = runner.run("/bin/sh", {"-c", "echo '2 packets transmitted, 1 received'; echo oops >&2; exit 1"}, 5);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "2 packets transmitted, 1 received\n");
    EXPECT_EQ(parsePing(*out, "x")->received, 1);
    // The locale is C whatever the caller's is.
    EXPECT_EQ(runner.run("/bin/sh", {"-c", "printf %s \"$LC_ALL\""}, 5), "C");
    // Output bytes 0xFF 0xFE are not valid UTF-8, and the runner is expected to give nothing for
    // them.
    EXPECT_FALSE(runner.run("/bin/sh", {"-c", "printf '\\377\\376'"}, 5));
    EXPECT_FALSE(runner.run("/nonexistent/tool", {}, 5));

    // A child that outlives its time-out is ended with the whole group, grandchildren included.
    const fs::path pidFile = dir.path() / "grandchild.pid";
    const auto start = Clock::now();
    // The shell prints the background sleep's pid and waits; the half-second time-out must end
    // both.
    EXPECT_FALSE(runner.run("/bin/sh", {"-c", "sleep 30 & echo $! > " + pidFile.string() + "; wait"}, 0.5));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    const pid_t grandchild = std::stoi(test::readFile(pidFile));
    bool gone = false;
    // Polls for up to two seconds, twenty milliseconds apart; the process counts as gone once kill
    // cannot signal it or its /proc stat shows the zombie state Z.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(grandchild, 0) != 0 || test::readFile("/proc/" + std::to_string(grandchild) + "/stat")
                                                     .find(") Z ") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

// Lines are "gateway:" and "interface:" with any spaces or tabs around the value; 45 characters of
// gateway pass and 46 do not; JSON input takes the default route with the lowest metric.
TEST(AgentRoute, ReportAndToolOutput) {
    const std::string report = test::readFile(test::fixture("measure/route-get-default.txt"));
    const struct {
        const char* what;
        std::string text;
        std::optional<GatewayRoute> want;
    } cases[] = {
        {"route report", report, GatewayRoute{"192.168.1.1", "en0"}},
        {"no interface line", "  gateway: 10.0.0.1\n", GatewayRoute{"10.0.0.1", std::nullopt}},
        {"no gateway line", "  interface: en0\n", std::nullopt},
        {"empty gateway", "gateway:   \ninterface: en0\n", std::nullopt},
        {"45 characters", "gateway: " + std::string(45, 'a') + "\n", GatewayRoute{std::string(45, 'a'), std::nullopt}},
        {"46 characters", "gateway: " + std::string(46, 'a') + "\n", std::nullopt},
        {"space before colon", "gateway : 10.0.0.1\n", std::nullopt},
        {"first line wins", "gateway: 10.0.0.1\ngateway: 10.0.0.2\ninterface: a\ninterface: b\n",
         GatewayRoute{"10.0.0.1", "a"}},
        {"tabs and blank lines", "\n\t gateway:\t10.0.0.3 \t\n\n", GatewayRoute{"10.0.0.3", std::nullopt}},
        {"ip tool JSON", test::readFile(test::fixture("measure/ip-route-default.json")),
         GatewayRoute{"10.0.0.1", "eth0"}},
        {"lowest metric", R"([{"dst":"default","gateway":"10.0.0.1","dev":"a","metric":600},
                             {"dst":"default","gateway":"10.0.0.2","dev":"b","metric":100}])",
         GatewayRoute{"10.0.0.2", "b"}},
        {"no gateway member", R"([{"dst":"default","dev":"ppp0"}])", std::nullopt},
        {"no default", R"([])", std::nullopt},
        {"not JSON", "[{\"dst\":", std::nullopt},
        {"wrong types", R"([{"dst":"default","gateway":7,"dev":"a"},{"dst":"default","gateway":"1.2.3.4","metric":"x"}])",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRoute(c.text), c.want) << c.what;
}

TEST(AgentRoute, KernelTable) {
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    const struct {
        const char* what;
        std::string text;
        std::optional<GatewayRoute> want;
    } cases[] = {
        // eth0's default route has the lowest metric: the Wi-Fi one is not the default.
        {"fixture", test::readFile(test::fixture("measure/proc-net-route.txt")), GatewayRoute{"172.17.0.1", "eth0"}},
        {"one route", header + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
         GatewayRoute{"192.168.1.1", "wlan0"}},
        {"route down", header + "wlan0\t00000000\t0101A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n", std::nullopt},
        {"no gateway flag", header + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
        {"not a default", header + "wlan0\t0001A8C0\t0101A8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
        {"header only", header, std::nullopt},
        {"short line", "wlan0\t00000000\t0101A8C0\t0003\n", std::nullopt},
        {"bad hex", header + "wlan0\t00000000\t01Z1A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseProcRoute(c.text), c.want) << c.what;
}

// The fake ip tool answers only to the exact argument string "-j -4 route show default" and exits
// 2 otherwise.
TEST(AgentRoute, KernelTableFirstThenRouteTool) {
    test::TempDir dir;
    const fs::path table = dir.path() / "route";
    const fs::path tool = dir.path() / "ip";
    test::writeFile(tool, "#!/bin/sh\n[ \"$*\" = \"-j -4 route show default\" ] || exit 2\n"
                          "echo '[{\"dst\":\"default\",\"gateway\":\"10.9.8.7\",\"dev\":\"wlp3s0\"}]'\n");
    fs::permissions(tool, fs::perms::owner_all);
    ProbeSettings s = loopbackSettings();
    s.procNetRoute = table;
    s.ipTool = tool.string();

    test::writeFile(table, "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                           "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\n");
    // A usable kernel table wins, so the tool's route is not used.
    EXPECT_EQ(LiveProber(s).gatewayRoute(), (GatewayRoute{"192.168.1.1", "wlan0"}));
    test::writeFile(table, "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n");
    // A table with only its header gives no route, so the tool's answer is used.
    EXPECT_EQ(LiveProber(s).gatewayRoute(), (GatewayRoute{"10.9.8.7", "wlp3s0"}));
    // Only the first MiB of the table is read: a default route past it is not seen, and an
    // endless file ends the read.
    std::string padding = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n";
    while (padding.size() <= 1024 * 1024) padding += "eth9\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n";
    test::writeFile(table, padding + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\n");
    EXPECT_EQ(LiveProber(s).gatewayRoute(), (GatewayRoute{"10.9.8.7", "wlp3s0"}));
    // /dev/zero never ends; the read must stop at the limit and fall back to the tool.
    s.procNetRoute = "/dev/zero";
    EXPECT_EQ(LiveProber(s).gatewayRoute(), (GatewayRoute{"10.9.8.7", "wlp3s0"}));
    s.ipTool = "/nonexistent/ip";
    // With neither source usable there is no route.
    EXPECT_FALSE(LiveProber(s).gatewayRoute());
}

}  // namespace
}  // namespace ferrowave::agent


namespace ferrowave::agent {
namespace {

// Runs `body` in a forked child inside a network namespace of its own (loopback plus whatever
// the body adds); the child's exit status is the body's result.
int inOwnNetworkNamespace(const std::function<int()>& body) {
    // The child calls _exit rather than returning, so it never runs the parent's test teardown;
    // exit code 90 means unshare failed.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit gives the body's code; a child killed by a signal gives 128 plus the signal
    // number, so it cannot pass as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A call counts as done only when runProcess reports ok within five seconds.
bool ip(const std::vector<std::string>& args) {
    ProcessOptions o;
    o.timeoutMs = 5000;
    return runProcess("/usr/sbin/ip", args, o).ok();
}

TEST(AgentRoute, RealKernelTableInATestNamespace) {
    // Creating a network namespace takes root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    const int result = inOwnNetworkNamespace([] {
        // Two veth pairs whose far ends stay in this namespace too: the default routes lead
        // nowhere outside it.
        for (const auto& [name, address] : {std::pair<std::string, std::string>{"wlt0", "10.77.0.2/24"},
                                            std::pair<std::string, std::string>{"eth7", "10.78.0.2/24"}})
            if (!ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"}) ||
                !ip({"addr", "add", address, "dev", name}) || !ip({"link", "set", name, "up"}) ||
                !ip({"link", "set", name + "p", "up"}))
                return 10;
        // The new namespace starts with loopback down.
        if (!ip({"link", "set", "lo", "up"})) return 11;

        ProbeSettings s;
        s.ipTool = "/usr/sbin/ip";
        // Each step fails with its own code from 10 to 17, so a nonzero result names the step; a
        // fresh namespace has no default route at all.
        if (LiveProber(s).gatewayRoute()) return 12;  // no default route yet
        // The default through wlt0 has metric 600, the same metric the route file uses in the
        // loopback world.
        if (!ip({"route", "add", "default", "via", "10.77.0.1", "dev", "wlt0", "metric", "600"})) return 13;
        if (LiveProber(s).gatewayRoute() != GatewayRoute{"10.77.0.1", "wlt0"}) return 14;
        // A wired default route with a lower metric is the default now.
        if (!ip({"route", "add", "default", "via", "10.78.0.1", "dev", "eth7", "metric", "100"})) return 15;
        // Metric 100 is lower than 600, so eth7's route is the default now.
        if (LiveProber(s).gatewayRoute() != GatewayRoute{"10.78.0.1", "eth7"}) return 16;
        // The route tool tells the same when the kernel table cannot be read.
        s.procNetRoute = "/nonexistent/route";
        if (LiveProber(s).gatewayRoute() != GatewayRoute{"10.78.0.1", "eth7"}) return 17;
        return 0;
    });
    // Zero only when every step in the child passed.
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace ferrowave::agent
