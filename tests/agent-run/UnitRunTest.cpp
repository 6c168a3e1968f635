// The agent run as its systemd user unit runs it: an unprivileged uid with the unit's privilege
// settings, read from the configured unit file, pinging loopback in a network namespace of the
// test's own (where net.ipv4.ping_group_range is the kernel's "1 0", as on Debian 12). The pings
// go through the agent's own child process: a ping started directly by setpriv would keep what
// root's permitted set gives it across that one exec and hide the fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "common/Json.h"
#include "platform/process/Process.h"
#include "tests/support/TestSupport.h"

using namespace ferrowave;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 65534;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool yes(const std::string& value) {
    const std::string v = lower(value);
    return v == "yes" || v == "true" || v == "on" || v == "1";
}

// The setpriv options that give a process what the unit's settings give the agent under a user
// manager. Settings that make systemd set no-new-privileges in a user manager count as
// NoNewPrivileges=yes; a privilege setting this test does not apply fails it, so that the unit
// cannot change without the test.
std::vector<std::string> unitPrivileges(const std::map<std::string, std::string>& settings) {
    static const std::set<std::string> impliesNoNewPrivileges = {
        "SystemCallFilter",     "SystemCallArchitectures", "RestrictAddressFamilies", "RestrictNamespaces",
        "PrivateDevices",       "ProtectKernelTunables",   "ProtectKernelModules",    "ProtectKernelLogs",
        "ProtectClock",         "MemoryDenyWriteExecute",  "RestrictRealtime",        "RestrictSUIDSGID",
        "LockPersonality",      "DynamicUser",             "ProtectHostname",         "SystemCallLog"};
    static const std::set<std::string> notApplied = {"User",           "Group",        "SupplementaryGroups",
                                                     "AmbientCapabilities", "CapabilityBoundingSet", "SecureBits",
                                                     "PrivateUsers",   "PrivateNetwork", "PAMName"};
    bool noNewPrivileges = false;
    for (const auto& [key, value] : settings) {
        if (key == "NoNewPrivileges") noNewPrivileges = noNewPrivileges || yes(value);
        if (impliesNoNewPrivileges.count(key)) noNewPrivileges = true;
        EXPECT_EQ(notApplied.count(key), 0u) << key << "= is a privilege setting this test does not apply";
    }
    std::vector<std::string> argv{"/usr/bin/setpriv"};
    if (noNewPrivileges) argv.push_back("--no-new-privs");
    for (std::string word : {"--reuid", "--regid"}) argv.insert(argv.end(), {word, std::to_string(kUser)});
    argv.push_back("--clear-groups");
    return argv;
}

struct UnitRun {
    std::optional<Json> queue;
    std::string log;
    std::string errors;
};

// One `run` of the agent in a namespace of its own, through `privileges`, against a service that
// is not there: the sample stays queued with whatever its probes measured.
UnitRun runAsUnit(const std::vector<std::string>& privileges) {
    test::TempDir home;
    const fs::path setup = home.path() / "setup";
    fs::create_directories(setup);
    test::writeFile(setup / "radio.json",
                    Json{{"interface",
                          {{"name", "wlan0"}, {"powerOn", true}, {"bssid", "AA:BB:CC:00:11:22"}, {"ssid", "Lab"},
                           {"rssi", -58}, {"noise", -95}, {"txRateMbps", 573.5}, {"activePhyMode", 6}, {"security", 4},
                           {"channel", {{"number", 36}, {"band", 2}, {"width", 3}}}}},
                         {"networks", Json::array()}}
                        .dump());
    test::writeFile(setup / "route",
                    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                    "wlan0\t00000000\t0200007F\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
    test::writeFile(setup / "settings.json",
                    Json{{"wifiEnvironment", (setup / "radio.json").string()},
                         {"procNetRoute", (setup / "route").string()},
                         {"ipTool", "/nonexistent/ip"},
                         {"internetTargets", {"127.0.0.1", "127.0.0.5"}},
                         {"pingCount", 2},
                         {"pingTimeoutSeconds", 20},
                         {"dnsName", "timing.example"},
                         {"dnsServers", {"127.0.0.1:9"}},
                         {"dnsTimeoutMs", 500},
                         {"speedBase", "http://127.0.0.1:9"},
                         {"loadTimeoutMs", 2000}}
                        .dump());
    test::writeFile(home.path() / ".config/vrn-tessaly-mac/config.json",
                    Json{{"apiBase", "https://127.0.0.1:9"}, {"token", "t"}}.dump());
    for (const auto& e : fs::recursive_directory_iterator(home.path()))
        EXPECT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0) << e.path();
    EXPECT_EQ(::chown(home.path().c_str(), kUser, kUser), 0);

    std::vector<std::string> argv{"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$@\"",
                                  "unit"};
    argv.insert(argv.end(), privileges.begin(), privileges.end());
    argv.insert(argv.end(), {(test::binDir() / "vrn-tessaly-mac").string(), "run"});
    test::ChildProcess child(argv, {{"FERROWAVE_HOME", home.path().string()},
                                    {"FERROWAVE_AGENT_SETTINGS", (setup / "settings.json").string()},
                                    {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    const auto status = child.wait(std::chrono::seconds(120));
    UnitRun r;
    r.errors = child.errors() + child.output();
    EXPECT_EQ(status, 0) << r.errors;
    const fs::path queue = home.path() / ".config/vrn-tessaly-mac/queue.json";
    if (fs::exists(queue)) r.queue = parseJson(test::readFile(queue));
    const fs::path log = home.path() / "Library/Logs/Ferrowave/tessaly-sensor.log";
    if (fs::exists(log)) r.log = test::readFile(log);
    return r;
}

bool canRunAsUnit() {
    if (::geteuid() != 0) return false;
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/setpriv"})
        if (::access(tool, X_OK) != 0) return false;
    ProcessOptions o;
    o.timeoutMs = 30000;
    return runProcess("/usr/bin/unshare", {"--net", "--", "/bin/true"}, o).ok();
}

}  // namespace

TEST(AgentAsUnit, PingsOfATimerRunReachTheSample) {
    if (!canRunAsUnit()) GTEST_SKIP() << "needs root, unshare and setpriv";
    const auto settings =
        test::unitFileSettings(fs::path(FERROWAVE_BINARY_DIR) / "systemd" / "ferrowave-tessaly-sensor.service", "[Service]");
    ASSERT_TRUE(settings.count("ExecStart"));

    const UnitRun unit = runAsUnit(unitPrivileges(settings));
    ASSERT_TRUE(unit.queue && unit.queue->is_array() && unit.queue->size() == 1) << unit.errors << unit.log;
    const Json& sample = (*unit.queue)[0]["sample"];
    ASSERT_TRUE(sample.contains("internet")) << sample.dump() << "\n" << unit.log;
    EXPECT_EQ(sample["internet"]["sent"], 2);
    EXPECT_EQ(sample["internet"]["received"], 2);
    ASSERT_TRUE(sample.contains("gateway")) << sample.dump();
    EXPECT_EQ(sample["gateway"]["received"], 2);
    EXPECT_EQ(unit.log.find(" note "), std::string::npos) << unit.log;

    // Under no-new-privileges ping cannot open its socket: the sample goes without its pings, and
    // the log says why, once per run.
    std::vector<std::string> confined{"/usr/bin/setpriv", "--no-new-privs", "--reuid", std::to_string(kUser), "--regid",
                                      std::to_string(kUser), "--clear-groups"};
    const UnitRun refused = runAsUnit(confined);
    ASSERT_TRUE(refused.queue && refused.queue->size() == 1) << refused.errors << refused.log;
    EXPECT_FALSE((*refused.queue)[0]["sample"].contains("internet"));
    EXPECT_FALSE((*refused.queue)[0]["sample"].contains("gateway"));
    const std::string note = " note ping could not run for lack of rights: ";
    const auto at = refused.log.find(note);
    ASSERT_NE(at, std::string::npos) << refused.log;
    EXPECT_EQ(refused.log.find(note, at + 1), std::string::npos) << refused.log;
    EXPECT_NE(refused.log.find("Operation not permitted", at), std::string::npos) << refused.log;
}
