// The live pieces: the link sampler over the simulated Wi-Fi layer, the ping tool against
// loopback, the stored device identifier, and the assembled engine on loopback and inside
// network namespaces this test makes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "app/measure/Measure.h"
#include "app/measure/MeasureProcess.h"
#include "common/Json.h"
#include "platform/paths/Paths.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

// Points the process-wide Wi-Fi client at a simulated radio for the object's life.
class SimulatedRadio {
public:
    explicit SimulatedRadio(const Json& interface) {
        test::writeFile(dir_.path() / "env.json", Json{{"interface", interface}, {"networks", Json::array()}}.dump());
        wifi::setCurrentWiFi(wifi::makeSimulatedWiFi(dir_.path() / "env.json"));
    }
    ~SimulatedRadio() { wifi::setCurrentWiFi(nullptr); }

private:
    test::TempDir dir_;
};

Json associated(const std::string& name) {
    return Json{{"name", name},       {"powerOn", true},  {"bssid", "AA:BB:CC:00:11:22"},
                {"ssid", "Lab"},      {"rssi", -58},      {"noise", -95},
                {"txRateMbps", 573.5}, {"activePhyMode", 6}, {"channel", {{"number", 149}, {"band", 2}, {"width", 3}}}};
}

TEST(MeasureLinkSampler, ReadsTheWiFiLayer) {
    {
        SimulatedRadio radio(associated("wlan0"));
        auto s = WiFiLinkSampler().sample();
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->interfaceName, "wlan0");
        EXPECT_EQ(s->ssid, "Lab");
        EXPECT_EQ(s->bssid, "AA:BB:CC:00:11:22");  // not normalised here
        EXPECT_EQ(s->rssi, -58);
        EXPECT_EQ(s->noise, -95);
        EXPECT_EQ(s->txRate, 573.5);
        EXPECT_EQ(s->channel, 149);
        EXPECT_EQ(s->band, "5");
        EXPECT_EQ(s->channelWidthMhz, 80);
        EXPECT_EQ(s->phy, "Wi-Fi 6");
        EXPECT_TRUE(s->associated);
    }
    wifi::setCurrentWiFi(wifi::makeNoWiFi());
    EXPECT_FALSE(WiFiLinkSampler().sample().has_value());
    wifi::setCurrentWiFi(nullptr);
}

TEST(MeasureLinkSampler, FieldRules) {
    auto state = [] {
        wifi::InterfaceState st;
        st.name = "wlan0";
        st.rssi = -60;
        st.activePHYMode = wifi::PhyMode::AX;
        st.channel = wifi::Channel{6, 1, 1};
        return st;
    };
    {
        auto st = state();
        st.channel.reset();
        auto s = WiFiLinkSampler::fromState(st);
        EXPECT_FALSE(s.channel || s.band || s.channelWidthMhz);
        EXPECT_FALSE(s.associated);
    }
    {
        auto st = state();
        st.activePHYMode = wifi::PhyMode::None;
        auto s = WiFiLinkSampler::fromState(st);
        EXPECT_EQ(s.phy, "Unknown");
        EXPECT_FALSE(s.associated);
        EXPECT_EQ(s.channel, 6);
    }
    {
        auto st = state();
        st.rssi = 0;
        st.noise = 0;
        st.txRateMbps = std::numeric_limits<double>::quiet_NaN();
        st.channel = wifi::Channel{6, 4, 5};
        st.name = "";
        auto s = WiFiLinkSampler::fromState(st);
        EXPECT_FALSE(s.rssi || s.noise || s.txRate || s.band || s.channelWidthMhz || s.interfaceName);
        EXPECT_TRUE(s.associated);
    }
    {
        auto st = state();
        st.noise = 3;
        st.txRateMbps = -1;
        auto s = WiFiLinkSampler::fromState(st);
        EXPECT_EQ(s.noise, 3);
        EXPECT_FALSE(s.txRate);
        EXPECT_EQ(s.band, "2.4");
        EXPECT_EQ(s.channelWidthMhz, 20);
    }
    {
        // The SSID is kept as given when it is text, and left out when its bytes are not UTF-8
        // (else the measurement could not be written out at all).
        const struct {
            std::optional<std::string> given;
            std::optional<std::string> kept;
        } ssids[] = {{"Caf\xc3\xa9", "Caf\xc3\xa9"}, {std::string("caf\xe9"), std::nullopt}, {std::nullopt, std::nullopt}};
        for (const auto& c : ssids) {
            auto st = state();
            st.ssid = c.given;
            auto s = WiFiLinkSampler::fromState(st);
            EXPECT_EQ(s.ssid, c.kept);
            const Json j = MeasureEngine::measurementJson({s}, {-60}, {}, std::nullopt, std::nullopt, std::nullopt, "r",
                                                          "d", "v", true);
            EXPECT_NE(serializeOrEmptyObject(j), "{}");
        }
    }
    const std::pair<int, const char*> labels[] = {{0, "Unknown"}, {1, "802.11a"}, {2, "802.11b"}, {3, "802.11g"},
                                                  {4, "Wi-Fi 4"}, {5, "Wi-Fi 5"}, {6, "Wi-Fi 6"}, {7, "Wi-Fi 7"},
                                                  {8, "Unknown"}};
    for (auto [raw, label] : labels) EXPECT_EQ(WiFiLinkSampler::phyLabel(static_cast<wifi::PhyMode>(raw)), label);
}

TEST(MeasurePingCommand, Arguments) {
    EXPECT_EQ(MeasurePingCommand::arguments("192.168.1.1", 20, 0.2, "wlan0", 5),
              (std::vector<std::string>{"-I", "wlan0", "-n", "-c", "20", "-i", "0.2", "-W", "1", "-w", "5",
                                        "192.168.1.1"}));
    EXPECT_EQ(MeasurePingCommand::arguments("1.1.1.1", 75, 1.0, std::nullopt, 17),
              (std::vector<std::string>{"-n", "-c", "75", "-i", "1.0", "-W", "1", "-w", "17", "1.1.1.1"}));
    // Ping stops on its own, in whole seconds, before the time-out of its run.
    const std::pair<std::int64_t, std::int64_t> deadlines[] = {{5500, 5}, {10500, 10}, {17500, 17}, {1499, 1}, {0, 1}};
    for (auto [timeoutMs, seconds] : deadlines) EXPECT_EQ(MeasurePingCommand::deadlineSeconds(timeoutMs), seconds);
    EXPECT_EQ(MeasurePingCommand::intervalText(0.25), "0.25");
}

TEST(MeasureProcessPinger, RealPingOnLoopback) {
    ProcessMeasurePinger pinger;
    auto out = pinger.ping("127.0.0.1", 3, 0.2, 5000, std::nullopt);
    ASSERT_TRUE(out.has_value());
    auto leg = parsePing(*out, "127.0.0.1");
    ASSERT_TRUE(leg.has_value()) << *out;
    EXPECT_EQ(leg->sent, 3);
    EXPECT_EQ(leg->received, 3);

    auto bound = pinger.ping("127.0.0.1", 2, 0.2, 5000, std::string("lo"));
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(parsePing(*bound, "x").value_or(PingLeg{}).received, 2) << *bound;

    // Binding to an interface that does not exist prints an error and no summary.
    auto missing = pinger.ping("127.0.0.1", 2, 0.2, 5000, std::string("nosuchif0"));
    EXPECT_FALSE(parsePing(missing.value_or(""), "x").has_value());

    // A run cut by its time-out gives nothing.
    EXPECT_FALSE(pinger.ping("127.0.0.1", 50, 0.2, 500, std::nullopt).has_value());
    EXPECT_FALSE(ProcessMeasurePinger("/nonexistent/ping").ping("127.0.0.1", 1, 0.2, 1000, std::nullopt));
}

TEST(MeasureDeviceID, StoredOnceAndReadBack) {
    test::TempHome home;
    const fs::path file = paths::appSettingsFile();
    std::string first;
    {
        DefaultsMeasureDeviceID id;
        first = id.id();
        EXPECT_EQ(canonicalUUID(first), first);
        EXPECT_EQ(first[14], '4');
        EXPECT_EQ(Json::parse(test::readFile(file))[kMeasureDeviceIdKey], first);
    }
    EXPECT_EQ(DefaultsMeasureDeviceID().id(), first);

    const struct {
        const char* name;
        std::string contents;
        std::optional<std::string> expectedId;  // nothing: a new one
        bool rewritten;
    } cases[] = {
        {"upper case stays stored as it was",
         R"({"theme":"dark","walkoraMeasureDeviceId":"0F8FAD5B-D9CB-469F-A165-70867728950E"})",
         "0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"not a UUID is replaced, other keys kept", R"({"theme":"dark","walkoraMeasureDeviceId":"me"})", std::nullopt,
         true},
        {"not text is replaced", R"({"theme":"dark","walkoraMeasureDeviceId":7})", std::nullopt, true},
        {"a file that is not a JSON object is left alone", "{not json", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(file, c.contents);
        DefaultsMeasureDeviceID id;
        if (c.expectedId) {
            EXPECT_EQ(id.id(), *c.expectedId);
        }
        EXPECT_EQ(canonicalUUID(id.id()), id.id());
        const std::string after = test::readFile(file);
        if (!c.rewritten) {
            EXPECT_EQ(after, c.contents);
        } else {
            auto j = Json::parse(after);
            EXPECT_EQ(j["theme"], "dark");
            EXPECT_EQ(j[kMeasureDeviceIdKey], id.id());
        }
    }
    // No temporary file is left beside the settings.
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path().filename(), file.filename());
}

TEST(MeasureLive, VersionLocationAndOverrides) {
    EXPECT_EQ(measureAppVersion("7.1", "1.0.0", "0"), "7.1");
    EXPECT_EQ(measureAppVersion(std::nullopt, "2.3", "41"), "2.3 (41)");
    EXPECT_EQ(measureAppVersion(std::nullopt, "", ""), " ()");
    EXPECT_TRUE(measureLocationAuthorised());
    {
        ScopedEnv t("FERROWAVE_MEASURE_TARGETS", "127.0.0.2,127.0.0.3");
        ScopedEnv g("FERROWAVE_MEASURE_GATEWAY", "127.0.0.1");
        auto o = measureOverridesFromEnvironment();
        ASSERT_TRUE(o.internetTargets);
        EXPECT_EQ((*o.internetTargets)[1], "127.0.0.3");
        EXPECT_EQ(o.gateway, "127.0.0.1");
    }
    {
        ScopedEnv t("FERROWAVE_MEASURE_TARGETS", "127.0.0.2");
        ScopedEnv g("FERROWAVE_MEASURE_GATEWAY", "gateway");
        auto o = measureOverridesFromEnvironment();
        EXPECT_FALSE(o.internetTargets || o.gateway);
    }
    test::TempHome home;
    auto engine = makeLiveMeasureEngine();
    EXPECT_EQ(engine->internetTargets(), kDefaultInternetTargets);
    EXPECT_TRUE(engine->locationAuthorised());
    EXPECT_FALSE(engine->isBusy());
}

TEST(MeasureLive, WholeMeasurementOnLoopback) {
    test::TempHome home;
    ScopedEnv t("FERROWAVE_MEASURE_TARGETS", "127.0.0.2,127.0.0.3");
    ScopedEnv g("FERROWAVE_MEASURE_GATEWAY", "127.0.0.1");
    SimulatedRadio radio(associated("wlan0"));
    auto engine = makeLiveMeasureEngine("test");
    auto r = engine->measure(3000, "loop-1");
    ASSERT_EQ(r.kind, MeasureResult::Kind::complete);
    const Json& snap = r.json["snapshot"];
    EXPECT_EQ(snap["local"]["target"], "127.0.0.1");
    EXPECT_EQ(snap["local"]["sent"], 15);
    EXPECT_EQ(snap["local"]["received"], 15);
    EXPECT_EQ(snap["internet"]["received"], 15);
    EXPECT_EQ(snap["device"]["id"], Json::parse(test::readFile(paths::appSettingsFile()))[kMeasureDeviceIdKey]);
    EXPECT_EQ(snap["bssid"], "aa:bb:cc:00:11:22");
    EXPECT_EQ(r.json["app"]["version"], "test");
}

// --- inside network namespaces: the real gateway lookup and a ping bound to the link ---

// Two namespaces joined by a veth pair: the measuring one, whose default route goes through
// 10.213.0.1, and the gateway's. With `gatewayAnswers` false the gateway's end carries no
// address, so nothing answers the neighbour requests for the router.
class Namespaces {
public:
    explicit Namespaces(bool gatewayAnswers = true) {
        const std::string tag = std::to_string(::getpid() % 100000);
        measuring = "fwms" + tag + "m";
        gatewayNs = "fwms" + tag + "g";
        link = "fwm" + tag;
        peer = "fwg" + tag;
        ok = ip({"netns", "add", measuring}) && ip({"netns", "add", gatewayNs}) &&
             ip({"link", "add", link, "type", "veth", "peer", "name", peer}) &&
             ip({"link", "set", link, "netns", measuring}) && ip({"link", "set", peer, "netns", gatewayNs}) &&
             ip({"-n", measuring, "link", "set", "lo", "up"}) && ip({"-n", gatewayNs, "link", "set", "lo", "up"}) &&
             ip({"-n", measuring, "addr", "add", "10.213.0.2/24", "dev", link}) &&
             (!gatewayAnswers || ip({"-n", gatewayNs, "addr", "add", "10.213.0.1/24", "dev", peer})) &&
             ip({"-n", measuring, "link", "set", link, "up"}) && ip({"-n", gatewayNs, "link", "set", peer, "up"}) &&
             ip({"-n", measuring, "route", "add", "default", "via", "10.213.0.1", "dev", link});
    }
    ~Namespaces() {
        ip({"netns", "del", measuring});
        ip({"netns", "del", gatewayNs});
        ip({"link", "del", link});  // only when it never left this namespace
    }
    static bool ip(const std::vector<std::string>& args) {
        static const auto tool = findExecutable({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
        if (!tool) return false;
        auto out = measureProcess(*tool, args, 5000, {{"LC_ALL", "C"}});
        return out && out->empty();
    }
    std::string measuring, gatewayNs, link, peer;
    bool ok = false;
};

// Runs one test of this program inside the measuring namespace and expects it to pass there.
void runInNamespace(bool gatewayAnswers, const std::string& childTest, std::chrono::seconds limit) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    Namespaces ns(gatewayAnswers);
    if (!ns.ok) GTEST_SKIP() << "network namespaces are not available here";
    // The gateway must be found the way the program finds it, not named by the test hook.
    ASSERT_EQ(std::getenv("FERROWAVE_MEASURE_GATEWAY"), nullptr);
    test::TempDir home;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    test::ChildProcess child({"/usr/sbin/ip", "netns", "exec", ns.measuring, self, "--gtest_filter=" + childTest},
                             {{"FERROWAVE_MEASURE_NETNS_CHILD", ns.link},
                              {"FERROWAVE_MEASURE_TARGETS", "127.0.0.2,127.0.0.3"},
                              {"FERROWAVE_HOME", home.path().string()}});
    auto status = child.wait(limit);
    ASSERT_TRUE(status.has_value()) << child.output();
    EXPECT_EQ(*status, 0) << child.output() << child.errors();
    EXPECT_NE(child.output().find("[  PASSED  ] 1 test"), std::string::npos) << child.output();
    EXPECT_EQ(child.output().find("SKIPPED"), std::string::npos) << child.output();
}

TEST(MeasureInNamespace, GatewayFoundAndPingedThroughTheLink) {
    runInNamespace(true, "MeasureInNamespace.ChildMeasures", std::chrono::seconds(30));
}

TEST(MeasureInNamespace, SilentGatewayLosesNoMeasurement) {
    runInNamespace(false, "MeasureInNamespace.ChildMeasuresWithSilentGateway", std::chrono::seconds(90));
}

// Runs inside the measuring namespace, started by the test above.
TEST(MeasureInNamespace, ChildMeasures) {
    const char* link = std::getenv("FERROWAVE_MEASURE_NETNS_CHILD");
    if (link == nullptr) GTEST_SKIP() << "runs only inside the namespace its parent test makes";
    auto resolution = WiFiGatewayResolver(std::make_shared<SystemWiFiGatewayReader>()).resolve(link);
    EXPECT_EQ(resolution.router, "10.213.0.1");
    EXPECT_EQ(resolution.source, WiFiGatewayResolution::Source::store);
    // The route tool's own 400 ms can pass on a loaded machine before `ip` has even started; what
    // is checked here is what it prints, so it gets all the time it needs.
    GatewaySources patient = GatewaySources::system();
    patient.routeTimeoutMs = 20000;
    auto route = SystemWiFiGatewayReader(patient).defaultRoute();
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(WiFiGatewayResolver::routeRouter(*route, link), "10.213.0.1") << *route;

    SimulatedRadio radio(associated(link));
    auto engine = makeLiveMeasureEngine();
    auto r = engine->measure(3000, "netns-1");
    ASSERT_EQ(r.kind, MeasureResult::Kind::complete);
    const Json& local = r.json["snapshot"]["local"];
    EXPECT_EQ(local["target"], "10.213.0.1");
    EXPECT_EQ(local["sent"], 15);
    EXPECT_GT(local["received"].get<int>(), 10);
    EXPECT_EQ(r.json["snapshot"]["internet"]["received"], 15);
}

// Runs inside a measuring namespace whose gateway never answers: without neighbour replies ping
// slows to about a quarter second per echo, and the gateway's run must still end within the
// measurement's budget, so that only that leg's replies are missing.
TEST(MeasureInNamespace, ChildMeasuresWithSilentGateway) {
    const char* link = std::getenv("FERROWAVE_MEASURE_NETNS_CHILD");
    if (link == nullptr) GTEST_SKIP() << "runs only inside the namespace its parent test makes";
    EXPECT_EQ(WiFiGatewayResolver(std::make_shared<SystemWiFiGatewayReader>()).gateway(link), "10.213.0.1");

    SimulatedRadio radio(associated(link));
    auto engine = makeLiveMeasureEngine();
    for (const std::int64_t dwell : {3000, 8000, 15000}) {
        SCOPED_TRACE("dwell " + std::to_string(dwell));
        auto r = engine->measure(dwell, "silent-" + std::to_string(dwell));
        ASSERT_EQ(r.kind, MeasureResult::Kind::complete);
        const Json& snapshot = r.json["snapshot"];
        // Ping's summary still came: the echoes it sent, none answered.
        ASSERT_TRUE(snapshot.contains("local")) << snapshot.dump();
        EXPECT_EQ(snapshot["local"]["target"], "10.213.0.1");
        EXPECT_GE(snapshot["local"]["sent"].get<int>(), 1);
        EXPECT_EQ(snapshot["local"]["received"], 0);
        EXPECT_EQ(snapshot["local"]["packetLossPct"], 100.0);
        EXPECT_EQ(snapshot["internet"]["received"], dwell / 200);
        EXPECT_EQ(r.json["link"]["samples"], dwell / 1000);
    }
}

}  // namespace
}  // namespace ferrowave
