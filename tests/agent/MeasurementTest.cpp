// One measurement of the agent, with the live probes against loopback peers (a simulated radio,
// a routing table from a file, real ping to 127.0.0.x, a resolver and HTTP targets on 127.0.0.1),
// and its rules over scripted probes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "agent/Measurement.h"
#include "tests/agent/AgentPeers.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Passes every probe on and notes its name, what it was given and how long it took.
class RecordingProber final : public Probing {
public:
    // One entry per probe: the name passed to note, its argument (a ping target or a load URL,
    // empty for probes that take none) and the steady-clock time the inner call took.
    struct Call {
        std::string probe;
        std::string argument;
        Clock::duration took;
    };
    // Only a reference is kept, so the wrapped prober must outlive this recorder.
    explicit RecordingProber(Probing& inner) : inner_(inner) {}
    // Filled in the order the probes returned; the tests build their expected order from these
    // entries.
    std::vector<Call> calls;

    // Times f on the steady clock and appends the entry only after f returns, so a probe that
    // throws leaves no entry.
    template <class F>
    auto note(const char* probe, const std::string& argument, F f) {
        const auto start = Clock::now();
        // The inner result is passed back unchanged, so recording never alters what the
        // measurement sees.
        auto r = f();
        calls.push_back({probe, argument, Clock::now() - start});
        return r;
    }

    std::optional<GatewayRoute> gatewayRoute() override { return note("route", "", [&] { return inner_.gatewayRoute(); }); }
    std::optional<PingLeg> ping(const std::string& t) override { return note("ping", t, [&] { return inner_.ping(t); }); }
    std::optional<double> dnsMillis() override { return note("dns", "", [&] { return inner_.dnsMillis(); }); }
    // A load is noted by its URL rather than its id, so the expected order names loads by URL and
    // a duplicate URL would show as a second identical entry.
    std::optional<std::pair<double, long>> load(const Target& t) override {
        return note("load", t.url, [&] { return inner_.load(t); });
    }
    std::optional<SpeedResult> speed() override { return note("speed", "", [&] { return inner_.speed(); }); }

private:
    Probing& inner_;
};

// Hands back the same reading on every read, for the rule tests that need no radio.
class StaticReading final : public WiFiReadingProvider {
public:
    explicit StaticReading(WiFiReading r) : r_(std::move(r)) {}
    WiFiReading read() override { return r_; }

private:
    WiFiReading r_;
};

// What a live measurement meets, all on loopback: every outside target replaced.
struct LoopbackWorld {
    // Members are built in declaration order, so the directory and both peers exist before the
    // constructor body writes files into the directory and reads the peers' addresses into the
    // settings.
    test::TempDir dir;
    test::HttpPeer http;
    test::DnsPeer dns{test::DnsPeer::Mode::answer};
    std::shared_ptr<wifi::WiFiClient> radio;
    ProbeSettings settings;

    // routeInterface names the interface the default route leaves by; only when associated is the
    // channel member written, and without it the test below expects a sample marked not
    // associated.
    LoopbackWorld(const std::string& routeInterface, bool associated) {
        const auto env = dir.path() / "radio.json";
        // The BSSID is upper-case here and the sample is expected to carry it lower-cased; rssi
        // -58 is expected back as signal_dbm.
        Json interface{{"name", "wlan0"},   {"powerOn", true}, {"bssid", "AA:BB:CC:00:11:22"}, {"ssid", "Lab"},
                       {"rssi", -58},       {"noise", -95},    {"txRateMbps", 573.5},          {"activePhyMode", 6},
                       {"security", 4}};
        // Channel 36 is expected to come out as 5180 MHz in the sample.
        if (associated) interface["channel"] = {{"number", 36}, {"band", 2}, {"width", 3}};
        test::writeFile(env, Json{{"interface", interface}, {"networks", Json::array()}}.dump());
        radio = wifi::makeSimulatedWiFi(env);
        // The default route leaves by `routeInterface` through 127.0.0.2, so the gateway ping
        // stays on loopback.
        test::writeFile(dir.path() / "route",
                        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" +
                            routeInterface + "\t00000000\t0200007F\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
        // Both internet targets are loopback addresses, so real ping gets replies from them.
        settings.internetTargets = {"127.0.0.3", "127.0.0.4"};
        settings.dnsName = "timing.example";
        settings.dnsServers = {dns.server()};
        settings.speedBase = http.base();
        settings.procNetRoute = dir.path() / "route";
        // With the route tool unreachable, the written route file is the only source of the
        // gateway.
        settings.ipTool = "/nonexistent/ip";
        // One second is well under the four-second delay of /slow, so that load is expected to end
        // as unavailable.
        settings.loadTimeoutMs = 1000;

        // Aggregate order is status, then body size: 200 with 2000 body bytes.
        http.script("/ok", {200, 2000});
        http.script("/nothing-here", {404, 10});
        // The Location points at port 9 on loopback, yet the results file expects 301 for this
        // path, so the redirect is reported rather than followed.
        http.script("/moved", {301, 0, milliseconds(0), false, "http://127.0.0.1:9/"});
        // Forty million bytes with no Content-Length; the test expects the load to give up and the
        // peer to see the client leave early.
        test::HttpScript tooLarge{200, 40'000'000};
        tooLarge.withoutLength = true;
        http.script("/too-large", tooLarge);
        http.script("/slow", {200, 10, milliseconds(4000)});
        // Status 200 with an empty body, except that bodyFromQuery makes the body as long as the
        // bytes= value in the request asks for.
        test::HttpScript down{200};
        down.bodyFromQuery = true;
        http.script("/__down", down);
        http.script("/__up", {200});
    }

    std::string url(const std::string& path) const { return http.base() + path; }
};

TEST(AgentMeasurement, AssociatedRunAgainstLoopbackPeers) {
    LoopbackWorld world("wlan0", true);
    LiveProber live(world.settings);
    RecordingProber probe(live);
    WiFiLayerReader wifi([&] { return world.radio; });
    HTTPStatusFile results(world.dir.path() / "agent");
    // The ftp target and the second /ok target are expected never to be loaded, and the refused
    // target points at port 9 where nothing listens.
    const std::vector<Target> targets{
        {"t-ok", world.url("/ok")},
        {"t-404", world.url("/nothing-here")},
        {"t-ftp", "ftp://127.0.0.1/file"},
        {"t-dup", world.url("/ok")},
        {"t-big", world.url("/too-large")},
        {"t-301", world.url("/moved")},
        {"t-slow", world.url("/slow")},
        {"t-down", "http://127.0.0.1:9/refused"},
    };
    // An arbitrary fixed timestamp, expected back unchanged in the sample.
    const std::int64_t now = 1'700'000'000'000;
    const auto start = Clock::now();
    // The true argument asks for the speed legs; the other tests pass false and expect no speed
    // probe and no speed result.
    const Pending p = makeMeasurement({wifi, probe, results, world.settings.internetTargets}, targets, true, now);
    const auto took = Clock::now() - start;

    // The probes, strictly in order.
    std::vector<std::string> order;
    for (const auto& c : probe.calls) order.push_back(c.probe + (c.argument.empty() ? "" : " " + c.argument));
    EXPECT_EQ(order, (std::vector<std::string>{
                         "route", "ping 127.0.0.2", "ping 127.0.0.3", "ping 127.0.0.4", "dns",
                         "load " + world.url("/ok"), "load " + world.url("/nothing-here"),
                         "load " + world.url("/too-large"), "load " + world.url("/moved"),
                         "load " + world.url("/slow"), "load http://127.0.0.1:9/refused", "speed"}));
    // Each within its bound: route 3 s, ping 8 s, a load or a speed leg its time-out + 2 s.
    for (const auto& c : probe.calls) {
        const auto bound = c.probe == "route" ? milliseconds(3000)
                           : c.probe == "ping" ? milliseconds(8000)
                           : c.probe == "speed" ? milliseconds(2 * 3000)
                                                : milliseconds(3000 + 300);
        EXPECT_LT(c.took, bound) << c.probe << " " << c.argument;
    }
    // Total wall time of the whole measurement, every probe together.
    EXPECT_LT(took, std::chrono::seconds(30));

    const Sample& s = p.sample;
    EXPECT_EQ(s.timestamp, now);
    EXPECT_TRUE(s.associated);
    EXPECT_EQ(s.signal_dbm, -58);
    EXPECT_EQ(s.frequency_mhz, 5180);
    EXPECT_EQ(s.bssid, "aa:bb:cc:00:11:22");
    ASSERT_TRUE(s.gateway);
    EXPECT_EQ(s.gateway->target, "127.0.0.2");
    EXPECT_EQ(s.gateway->sent, 20);
    EXPECT_EQ(s.gateway->received, 20);
    ASSERT_TRUE(s.internet);
    // Both internet targets answer on loopback, so either may be chosen as the better leg.
    EXPECT_TRUE(s.internet->target == "127.0.0.3" || s.internet->target == "127.0.0.4");
    EXPECT_TRUE(s.dns_lookup_ms);
    ASSERT_TRUE(s.http_loads);
    // Only t-ok is expected in http_loads; 404, 301 and failed loads appear only in the results
    // file.
    ASSERT_EQ(s.http_loads->size(), 1u);
    EXPECT_EQ((*s.http_loads)[0].id, "t-ok");
    EXPECT_EQ((*s.http_loads)[0].url, world.url("/ok"));
    ASSERT_TRUE(s.speed);
    EXPECT_TRUE(s.speed->download_mbps && s.speed->upload_mbps);

    EXPECT_EQ(p.status.gateway_ip, "127.0.0.2");
    EXPECT_EQ(p.status.interface, "wlan0");
    EXPECT_EQ(p.status.network_name, "Lab");
    EXPECT_FALSE(p.status.last_error);

    // The file maps each URL to its status text or "unavailable"; the ftp target and the duplicate
    // URL are absent because they were never loaded.
    EXPECT_EQ(results.read(), (std::map<std::string, std::string>{
                                  {world.url("/ok"), "200"},
                                  {world.url("/nothing-here"), "404"},
                                  {world.url("/too-large"), "unavailable"},
                                  {world.url("/moved"), "301"},
                                  {world.url("/slow"), "unavailable"},
                                  {"http://127.0.0.1:9/refused", "unavailable"}}));
    // The results file is expected readable by its owner only, and the directory created for it
    // likewise.
    struct stat st {};
    ASSERT_EQ(::stat(results.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(results.path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The too-large body was cut off: the peer saw the connection closed early.
    for (const auto& seen : world.http.seen())
        if (seen.target == "/too-large") {
            EXPECT_TRUE(seen.clientLeftEarly);
        }
}

// The route leaves by eth0 while the radio reports wlan0, so no gateway ping is expected; three
// pings per target keep the internet legs short.
TEST(AgentMeasurement, DefaultRouteOnAnotherInterface) {
    LoopbackWorld world("eth0", true);
    world.settings.pingCount = 3;
    LiveProber live(world.settings);
    RecordingProber probe(live);
    WiFiLayerReader wifi([&] { return world.radio; });
    HTTPStatusFile results(world.dir.path() / "agent");
    const Pending p = makeMeasurement({wifi, probe, results, world.settings.internetTargets},
                                      {{"a", world.url("/ok")}}, false, 5);
    std::vector<std::string> order;
    for (const auto& c : probe.calls) order.push_back(c.probe + (c.argument.empty() ? "" : " " + c.argument));
    EXPECT_EQ(order, (std::vector<std::string>{"route", "ping 127.0.0.3", "ping 127.0.0.4", "dns",
                                               "load " + world.url("/ok")}));
    EXPECT_FALSE(p.sample.gateway);
    EXPECT_TRUE(p.sample.internet);
    EXPECT_FALSE(p.sample.speed);
    EXPECT_FALSE(p.status.gateway_ip);
    EXPECT_EQ(p.status.last_error, "Wi-Fi default gateway unavailable.");
}

// Without a channel the reading is not associated: no probe runs, the peers see nothing, and the
// earlier results entry is replaced by an empty object.
TEST(AgentMeasurement, NotAssociatedTakesNoProbes) {
    LoopbackWorld world("wlan0", false);
    LiveProber live(world.settings);
    RecordingProber probe(live);
    WiFiLayerReader wifi([&] { return world.radio; });
    HTTPStatusFile results(world.dir.path() / "agent");
    results.saveHTTPStatus({{"https://old.example/", "200"}});
    const Pending p = makeMeasurement({wifi, probe, results, world.settings.internetTargets},
                                      {{"a", world.url("/ok")}}, true, 77);
    EXPECT_TRUE(probe.calls.empty());
    // The sample of a run that is not associated holds only the schema, the timestamp and the
    // associated flag.
    EXPECT_EQ(toJson(p.sample), (Json{{"schema", "wlanpi-v1"}, {"timestamp", 77}, {"associated", false}}));
    EXPECT_EQ(toJson(p.status), (Json{{"agent_version", "mac-0.5.0"}, {"interface", "wlan0"}}));
    EXPECT_EQ(test::readFile(results.path()), "{}");
    EXPECT_TRUE(world.http.seen().empty());
    EXPECT_EQ(world.dns.queries(), 0);
}

// Scripted probes for the rules that need no network at all.
class ScriptedProbes final : public Probing {
public:
    // Every member is public so each case scripts the route, the pings and the loads, then reads
    // back what was pinged and loaded.
    std::optional<GatewayRoute> route;
    std::map<std::string, std::optional<PingLeg>> pings;
    std::map<std::string, std::optional<std::pair<double, long>>> loads;
    std::vector<std::string> loaded;
    std::vector<std::string> pinged;

    std::optional<GatewayRoute> gatewayRoute() override { return route; }
    std::optional<PingLeg> ping(const std::string& t) override {
        pinged.push_back(t);
        // count first keeps an unscripted target from being inserted; such a target gives no leg.
        return pings.count(t) ? pings[t] : std::nullopt;
    }
    std::optional<double> dnsMillis() override { return std::nullopt; }
    std::optional<std::pair<double, long>> load(const Target& t) override {
        loaded.push_back(t.id);
        // An unscripted URL loads in 10 ms with status 200, so only the scripted URLs fail or
        // differ.
        if (auto it = loads.find(t.url); it != loads.end()) return it->second;
        return std::make_pair(10.0, 200L);
    }
    std::optional<SpeedResult> speed() override { return std::nullopt; }
};

class ThrowingResults final : public HTTPStatusSaving {
public:
    // Always throws; the measurement is expected to finish and report as if saving had worked.
    void saveHTTPStatus(const std::map<std::string, std::string>&) override { throw std::runtime_error("disk full"); }
};

TEST(AgentMeasurement, RouteMatchAndTargetRules) {
    WiFiReading reading;
    reading.associated = true;
    ThrowingResults results;  // a results file that cannot be written changes nothing
    // Each case gives the reading's interface, the route, and whether the gateway ping is
    // expected: it runs only when both interfaces are present and equal, or both are absent.
    const struct {
        const char* what;
        std::optional<std::string> readingInterface;
        std::optional<GatewayRoute> route;
        bool gatewayPinged;
    } routes[] = {
        {"same interface", "en0", GatewayRoute{"10.0.0.1", "en0"}, true},
        {"wired default route", "en0", GatewayRoute{"10.0.0.1", "en7"}, false},
        {"neither has an interface", std::nullopt, GatewayRoute{"10.0.0.1", std::nullopt}, true},
        {"route without interface", "en0", GatewayRoute{"10.0.0.1", std::nullopt}, false},
        {"reading without interface", std::nullopt, GatewayRoute{"10.0.0.1", "en0"}, false},
        {"no route", "en0", std::nullopt, false},
    };
    for (const auto& c : routes) {
        ScriptedProbes probes;
        probes.route = c.route;
        // The gateway is scripted to answer, so whether a gateway leg appears depends only on the
        // interface match.
        probes.pings["10.0.0.1"] = PingLeg{20, 20, 2.0, 0.5, "10.0.0.1"};
        reading.interfaceName = c.readingInterface;
        StaticReading wifi(reading);
        const Pending p = makeMeasurement({wifi, probes, results, {"192.0.2.1", "192.0.2.2"}}, {}, false, 1);
        EXPECT_EQ(p.sample.gateway.has_value(), c.gatewayPinged) << c.what;
        EXPECT_EQ(p.status.gateway_ip.has_value(), c.gatewayPinged) << c.what;
        EXPECT_EQ(p.status.last_error.has_value(), !c.gatewayPinged) << c.what;
        // Both internet pings run whatever the gateway step found; both failing leave no leg.
        EXPECT_EQ(probes.pinged.back(), "192.0.2.2") << c.what;
        EXPECT_FALSE(p.sample.internet) << c.what;
        // No targets are given, so no load list is expected.
        EXPECT_FALSE(p.sample.http_loads) << c.what;
    }

    ScriptedProbes probes;
    std::vector<Target> targets;
    for (int i = 0; i < 10; ++i) targets.push_back({"t" + std::to_string(i), "https://example.com/" + std::to_string(i)});
    // After both inserts the list is t0, the long bad id, a duplicate of t0's URL, then t1 to t9:
    // twelve entries.
    targets.insert(targets.begin() + 1, {"bad-id-" + std::string(40, 'x'), "https://example.com/x"});
    targets.insert(targets.begin() + 2, {"dup", "https://example.com/0"});
    // t1 fails on status 301, t2 on a time of 120000.5 ms, t3 on a NaN time and t4 on a failed
    // load; t5, with 120000.0 ms and status 299, stays.
    probes.loads["https://example.com/1"] = std::make_pair(5.0, 301L);
    probes.loads["https://example.com/2"] = std::make_pair(120000.5, 200L);
    probes.loads["https://example.com/3"] = std::make_pair(std::numeric_limits<double>::quiet_NaN(), 204L);
    probes.loads["https://example.com/4"] = std::nullopt;
    probes.loads["https://example.com/5"] = std::make_pair(120000.0, 299L);
    // Only the second internet target answers, so it is expected to be the internet leg.
    probes.pings["192.0.2.2"] = PingLeg{20, 20, 9.0, std::nullopt, "192.0.2.2"};
    reading.interfaceName = "en0";
    StaticReading wifi(reading);
    const Pending p = makeMeasurement({wifi, probes, results, {"192.0.2.1", "192.0.2.2"}}, targets, false, 1);
    // The bad id and the duplicate are never loaded, nor are t8 and t9.
    EXPECT_EQ(probes.loaded, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}));
    ASSERT_TRUE(p.sample.http_loads);
    std::vector<std::string> kept;
    for (const auto& l : *p.sample.http_loads) kept.push_back(*l.id);
    EXPECT_EQ(kept, (std::vector<std::string>{"t0", "t5", "t6", "t7"}));
    ASSERT_TRUE(p.sample.internet);
    EXPECT_EQ(p.sample.internet->target, "192.0.2.2");
}

}  // namespace
}  // namespace ferrowave::agent

namespace ferrowave::agent {
namespace {

TEST(AgentResultsFile, ReadsForgivinglyAndReplacesWhole) {
    test::TempDir dir;
    // Neither directory exists yet; reading a missing file gives an empty map.
    HTTPStatusFile file(dir.path() / "a" / "b");
    EXPECT_TRUE(file.read().empty());
    file.saveHTTPStatus({{"https://x.example/p", "204"}, {"https://y.example/", "unavailable"}});
    // Keys come out sorted and slashes escaped as \/.
    EXPECT_EQ(test::readFile(file.path()), R"({"https:\/\/x.example\/p":"204","https:\/\/y.example\/":"unavailable"})");
    EXPECT_EQ(file.read().size(), 2u);
    // A number value, an array, truncated JSON and an empty file each read as an empty map.
    for (const char* damaged : {R"({"https://x.example/":204})", "[]", "{", ""}) {
        test::writeFile(file.path(), damaged);
        EXPECT_TRUE(file.read().empty()) << damaged;
    }
    // A save that cannot happen throws and leaves the earlier file as it was; no temporary stays.
    file.saveHTTPStatus({{"https://kept.example/", "200"}});
    const std::string before = test::readFile(file.path());
    test::writeFile(dir.path() / "plain-file", "x");
    // The parent path runs through a regular file, so the directory cannot be made.
    HTTPStatusFile blocked(dir.path() / "plain-file" / "agent");
    EXPECT_THROW(blocked.saveHTTPStatus({}), std::system_error);
    // A value that is not valid UTF-8 is expected to throw without touching the existing file.
    EXPECT_THROW(file.saveHTTPStatus({{"https://bad.example/", std::string("\xff")}}), std::system_error);
    EXPECT_EQ(test::readFile(file.path()), before);
    std::size_t entries = 0;
    // Only the results file itself may remain in its directory.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.path().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(AgentProbeSettings, EveryOutsideTargetCanBeReplaced) {
    const ProbeSettings defaults;
    const ProbeSettings s = ProbeSettings::withOverrides(Json{{"internetTargets", {"127.0.0.5", "127.0.0.6"}},
                                                              {"dnsName", "probe.test"},
                                                              {"dnsServers", {"127.0.0.1:5353"}},
                                                              {"speedBase", "http://127.0.0.1:8080"},
                                                              {"pingCount", "many"}});
    EXPECT_EQ(s.internetTargets, (std::vector<std::string>{"127.0.0.5", "127.0.0.6"}));
    EXPECT_EQ(s.dnsName, "probe.test");
    EXPECT_EQ(s.dnsServers, (std::vector<std::string>{"127.0.0.1:5353"}));
    EXPECT_EQ(s.speedBase, "http://127.0.0.1:8080");
    EXPECT_EQ(s.pingCount, defaults.pingCount);  // a member of the wrong type changes nothing
    // An override that is not an object leaves every default in place.
    EXPECT_EQ(ProbeSettings::withOverrides(Json::array()).speedBase, defaults.speedBase);
}

}  // namespace
}  // namespace ferrowave::agent
