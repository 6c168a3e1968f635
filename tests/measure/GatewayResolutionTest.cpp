/*
 * Tests how a Wi-Fi interface's router address is resolved and parsed. A recording fake reader
 * drives the resolver through its order of sources: a router stored on a service bound to the
 * asked interface, then the DHCP router option of those services, then the default-route text.
 * Each source's parser and address filter is checked on its own. The system reader is then run
 * over temporary copies of kernel, lease and route-tool outputs, including a route tool that
 * hangs, to show the resolver's whole path ends in time.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/measure/GatewayResolution.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

namespace fs = std::filesystem;
using Source = WiFiGatewayResolution::Source;

// Hands back canned services, options and route text, and records how often and in what order the
// resolver asks, so tests can prove which sources were consulted and which were skipped.
class FakeReader final : public WiFiGatewayReading {
public:
    std::vector<WiFiIPv4Service> services;
    std::map<std::string, std::vector<std::uint8_t>> options;
    std::optional<std::string> route;
    int serviceCalls = 0, routeCalls = 0;
    // Ids in the order the resolver asked for their DHCP option; cases compare the whole sequence,
    // so an extra or reordered lookup fails.
    std::vector<std::string> optionCalls;

    std::vector<WiFiIPv4Service> ipv4Services() override {
        ++serviceCalls;
        return services;
    }
    std::optional<std::vector<std::uint8_t>> dhcpRouterOption(const std::string& id) override {
        optionCalls.push_back(id);
        auto it = options.find(id);
        if (it == options.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> defaultRoute() override {
        ++routeCalls;
        return route;
    }
};

const std::string kRouteEn0 = "   route to: default\n    gateway: 10.0.0.1\n  interface: en0\n";

TEST(MeasureGatewayResolver, SourcesInOrder) {
    struct Case {
        const char* name;
        std::vector<WiFiIPv4Service> services;
        std::map<std::string, std::vector<std::uint8_t>> options;
        std::optional<std::string> route;
        std::optional<std::string> router;
        Source source;
        std::vector<std::string> optionCalls;
        int routeCalls;
    };
    const Case cases[] = {
        {"store router", {{"A", "en0", "192.168.1.1"}}, {}, kRouteEn0, "192.168.1.1", Source::store, {}, 0},
        {"service on another interface is never used", {{"A", "en1", "192.168.1.1"}}, {{"A", {1, 2, 3, 4}}}, kRouteEn0,
         "10.0.0.1", Source::route, {}, 1},
        {"first id wins whatever the order", {{"B", "en0", "192.168.2.1"}, {"A", "en0", "192.168.1.1"}}, {}, {},
         "192.168.1.1", Source::store, {}, 0},
        {"store of the later service beats DHCP of the earlier",
         {{"A", "en0", std::nullopt}, {"B", "en0", "192.168.2.1"}}, {{"A", {192, 168, 1, 1}}}, {}, "192.168.2.1",
         Source::store, {}, 0},
        {"refused store routers are passed over",
         {{"A", "en0", "0.0.0.0"}, {"B", "en0", "127.0.0.1"}, {"C", "en0", "169.254.3.4"}, {"D", "en0", "224.0.0.1"},
          {"E", "en0", " 192.168.1.1"}, {"F", "en0", "192.168.1.1 "}},
         {{"C", {192, 168, 1, 1}}}, {}, "192.168.1.1", Source::dhcp, {"A", "B", "C"}, 0},
        {"short option skipped, two routers give the first",
         {{"A", "en0", std::nullopt}, {"B", "en0", std::nullopt}}, {{"A", {192, 168, 1}}, {"B", {10, 1, 1, 1, 10, 1, 1, 2}}},
         {}, "10.1.1.1", Source::dhcp, {"A", "B"}, 0},
        {"zero option refused, route decides", {{"A", "en0", std::nullopt}}, {{"A", {0, 0, 0, 0}}}, kRouteEn0, "10.0.0.1",
         Source::route, {"A"}, 1},
        {"route for another interface", {}, {}, "gateway: 10.0.0.1\ninterface: en1\n", std::nullopt, Source::none, {}, 1},
        {"route without interface line", {}, {}, "gateway: 10.0.0.1\n", std::nullopt, Source::none, {}, 1},
        {"route gateway is a link name", {}, {}, "gateway: link#4\ninterface: en0\n", std::nullopt, Source::none, {}, 1},
        {"three fields are not filed", {}, {}, "gateway: 10.0.0.1 x\ninterface: en0\n", std::nullopt, Source::none, {}, 1},
        {"later key wins", {}, {}, "gateway: 10.0.0.1\ninterface: en0\ngateway: 10.0.0.2\n", "10.0.0.2", Source::route,
         {}, 1},
        {"route tool failed", {}, {}, std::nullopt, std::nullopt, Source::none, {}, 1},
        {"ip JSON", {}, {}, test::readFile(test::fixture("measure/ip-route-default.json")), std::nullopt, Source::none,
         {}, 1},
    };
    // A fresh reader per case keeps call counts and option order from leaking between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = std::make_shared<FakeReader>();
        reader->services = c.services;
        reader->options = c.options;
        reader->route = c.route;
        WiFiGatewayResolver resolver(reader);
        auto r = resolver.resolve("en0");
        EXPECT_EQ(r.router, c.router);
        EXPECT_EQ(r.source, c.source);
        // Services are read once per resolve in every case, whichever source decides.
        EXPECT_EQ(reader->serviceCalls, 1);
        EXPECT_EQ(reader->optionCalls, c.optionCalls);
        EXPECT_EQ(reader->routeCalls, c.routeCalls);
        // gateway() must agree with resolve()'s router for every case.
        EXPECT_EQ(resolver.gateway("en0"), c.router);
    }
}

// With no interface name nothing is looked up, even though a service with an empty interface name
// and a valid router exists.
TEST(MeasureGatewayResolver, EmptyInterfaceNameAsksNothing) {
    auto reader = std::make_shared<FakeReader>();
    reader->services = {{"A", "", "192.168.1.1"}};
    auto r = WiFiGatewayResolver(reader).resolve("");
    EXPECT_EQ(r.router, std::nullopt);
    EXPECT_EQ(r.source, Source::none);
    EXPECT_EQ(reader->serviceCalls + reader->routeCalls, 0);
}

// Both route outputs are parsed: indented key text and the route tool's JSON. In the JSON only
// IPv4 gateways count, an unknown interface gives nothing, and truncated JSON gives nothing rather
// than failing.
TEST(MeasureGatewayResolver, RouteOutputForms) {
    EXPECT_EQ(WiFiGatewayResolver::routeRouter(test::readFile(test::fixture("measure/route-get-default.txt")), "en0"),
              "192.168.1.1");
    const std::string ip = test::readFile(test::fixture("measure/ip-route-default.json"));
    EXPECT_EQ(WiFiGatewayResolver::routeRouter(ip, "wlan0"), "192.168.1.1");  // the IPv6 gateway is passed over
    EXPECT_EQ(WiFiGatewayResolver::routeRouter(ip, "eth0"), "10.0.0.1");
    EXPECT_EQ(WiFiGatewayResolver::routeRouter(ip, "wlan1"), std::nullopt);
    EXPECT_EQ(WiFiGatewayResolver::routeRouter("[{\"dst\":\"default\"", "wlan0"), std::nullopt);
}

TEST(MeasureGatewayResolver, ValidRouterAndPrivate) {
    for (const char* ok : {"192.168.1.1", "10.0.0.1", "0.1.2.3", "169.253.0.1", "223.255.255.255"})
        EXPECT_EQ(WiFiGatewayResolver::validRouter(std::string(ok)), std::string(ok)) << ok;
    for (const char* bad : {"192.168.01.1", "1.2.3", "1.2.3.4.", "1..2.3", "256.1.1.1", "1.2.3.-4", "0.0.0.0", "127.0.0.1",
                            "169.254.10.1", "224.0.0.1", "", "a.b.c.d", "1.2.3.4.5", "١.2.3.4"})
        EXPECT_EQ(WiFiGatewayResolver::validRouter(std::string(bad)), std::nullopt) << bad;
    EXPECT_EQ(WiFiGatewayResolver::validRouter(std::nullopt), std::nullopt);

    // Private here means 10/8, 172.16 to 172.31, or 192.168/16; loopback and the neighbours of
    // each range are not private.
    for (const char* priv : {"10.1.1.1", "172.16.0.1", "172.31.255.254", "192.168.0.1"})
        EXPECT_TRUE(WiFiGatewayResolver::routerIsPrivate(std::string(priv))) << priv;
    for (const char* pub : {"172.15.0.1", "172.32.0.1", "192.169.0.1", "203.0.113.1", "127.0.0.1"})
        EXPECT_FALSE(WiFiGatewayResolver::routerIsPrivate(std::string(pub))) << pub;
    EXPECT_FALSE(WiFiGatewayResolver::routerIsPrivate(std::nullopt));
}

// Every source survives a round trip through its raw text, and parsing that text is
// case-sensitive.
TEST(MeasureGatewaySource, SourceRawValues) {
    for (auto s : {Source::store, Source::dhcp, Source::route, Source::none})
        EXPECT_EQ(WiFiGatewayResolution::sourceFrom(WiFiGatewayResolution::rawValue(s)), s);
    EXPECT_EQ(WiFiGatewayResolution::sourceFrom("Store"), std::nullopt);
}

// The interface name must match exactly ("wlan" finds nothing), a route without the gateway flag
// is ignored, and unreadable input gives nothing rather than an error.
TEST(MeasureProcRoute, LowestMetricDefaultRouteOfTheInterface) {
    const std::string text = test::readFile(test::fixture("measure/proc-net-route.txt"));
    EXPECT_EQ(procRouteGateway(text, "wlan0"), "192.168.1.2");
    EXPECT_EQ(procRouteGateway(text, "eth0"), "172.17.0.1");
    EXPECT_EQ(procRouteGateway(text, "wlan1"), std::nullopt);  // no gateway flag
    EXPECT_EQ(procRouteGateway(text, "wlan"), std::nullopt);
    EXPECT_EQ(procRouteGateway("garbage\n\x01\x02", "wlan0"), std::nullopt);
}

// Widens int literals into the byte vector that router options are compared against.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(MeasureLeases, RouterOptionFromEachClientsFile) {
    const std::string dhclient = test::readFile(test::fixture("measure/dhclient.leases"));
    const std::string networkd = test::readFile(test::fixture("measure/networkd-lease"));
    // The last lease of the interface is the current one.
    EXPECT_EQ(leaseRouterOption(dhclient, "wlan0", false), bytes({192, 168, 8, 1, 192, 168, 8, 2}));
    EXPECT_EQ(leaseRouterOption(dhclient, "eth0", false), bytes({10, 9, 0, 1}));
    EXPECT_EQ(leaseRouterOption(dhclient, "wlan9", true), std::nullopt);
    EXPECT_EQ(leaseRouterOption(networkd, "wlan0", true), bytes({172, 20, 1, 1, 172, 20, 1, 2}));
    EXPECT_EQ(leaseRouterOption(networkd, "wlan0", false), std::nullopt);
    EXPECT_EQ(leaseRouterOption("lease {\n option routers 300.1.1.1;\n}\n", "wlan0", true), std::nullopt);
    EXPECT_EQ(leaseRouterOption("lease {\n option routers 10.0.0.1;", "wlan0", true), bytes({10, 0, 0, 1}));
    EXPECT_EQ(leaseRouterOption("", "wlan0", true), std::nullopt);
}

// The stub route tool exits 3 unless it gets exactly the expected arguments with LC_ALL=C, so a
// wrong call shows up as an absent route, not a wrong one.
TEST(MeasureSystemGatewayReader, ReadsThePointedSources) {
    test::TempDir dir;
    const fs::path proc = dir.path() / "route";
    fs::copy_file(test::fixture("measure/proc-net-route.txt"), proc);
    const fs::path dhcp = dir.path() / "dhcp", networkd = dir.path() / "netif", nm = dir.path() / "nm";
    fs::create_directories(dhcp);
    fs::create_directories(networkd);
    fs::create_directories(nm);
    fs::copy_file(test::fixture("measure/dhclient.leases"), dhcp / "dhclient.leases");
    fs::copy_file(test::fixture("measure/networkd-lease"), networkd / "7");
    fs::copy_file(test::fixture("measure/nm-internal.lease"), nm / "internal-1b2c-wlp2s0.lease");
    const fs::path ipTool = dir.path() / "ip";
    test::writeFile(ipTool, "#!/bin/sh\n[ \"$*\" = \"-j -4 route show default\" ] && [ \"$LC_ALL\" = C ] || exit 3\n"
                            "cat '" + test::fixture("measure/ip-route-default.json").string() + "'\n");
    ::chmod(ipTool.c_str(), 0755);

    GatewaySources sources;
    sources.ipv4Interfaces = [] { return std::vector<std::string>{"lo", "wlan0", "wlp2s0", "veth7"}; };
    sources.procNetRoute = proc;
    // The lease directories hold three clients' formats plus one that does not exist, which must
    // be passed over.
    sources.leaseDirs = {dhcp, nm, networkd, dir.path() / "missing"};
    // Only veth7 has index 7, matching the lease file named "7", which is how veth7 gets that
    // lease's routers.
    sources.interfaceIndex = [](const std::string& name) -> unsigned { return name == "veth7" ? 7 : 0; };
    sources.ipTool = ipTool.string();
    SystemWiFiGatewayReader reader(sources);

    // Services come one per listed interface, in list order, with the interface name as id.
    // wlan0's router comes from the copied kernel route table, while lo has none.
    auto services = reader.ipv4Services();
    ASSERT_EQ(services.size(), 4u);
    EXPECT_EQ(services[1].id, "wlan0");
    EXPECT_EQ(services[1].interfaceName, "wlan0");
    EXPECT_EQ(services[1].router, "192.168.1.2");
    EXPECT_EQ(services[0].router, std::nullopt);

    EXPECT_EQ(reader.dhcpRouterOption("wlan0"), bytes({192, 168, 8, 1, 192, 168, 8, 2}));
    EXPECT_EQ(reader.dhcpRouterOption("wlp2s0"), bytes({10, 44, 0, 1}));
    EXPECT_EQ(reader.dhcpRouterOption("veth7"), bytes({172, 20, 1, 1, 172, 20, 1, 2}));
    EXPECT_EQ(reader.dhcpRouterOption("lo"), std::nullopt);
    EXPECT_EQ(WiFiGatewayResolver::routeRouter(reader.defaultRoute().value_or(""), "wlan0"), "192.168.1.1");

    // The whole resolution over these sources: the kernel's route first, then the lease.
    auto shared = std::make_shared<SystemWiFiGatewayReader>(sources);
    WiFiGatewayResolver resolver(shared);
    // wlan0 has a kernel route, so its service router decides. wlp2s0 has none, so the resolver
    // falls to its lease and gets the first of its routers.
    EXPECT_EQ(resolver.resolve("wlan0").source, Source::store);
    auto viaLease = resolver.resolve("wlp2s0");
    EXPECT_EQ(viaLease.router, "10.44.0.1");
    EXPECT_EQ(viaLease.source, Source::dhcp);
}

// The stub sleeps a minute before printing, and neither interfaces, route table nor leases give
// anything, so the route tool's time-out alone bounds how long resolve takes.
TEST(MeasureSystemGatewayReader, SlowRouteToolGivesNothing) {
    test::TempDir dir;
    const fs::path ipTool = dir.path() / "ip";
    test::writeFile(ipTool, "#!/bin/sh\nsleep 60\necho '[]'\n");
    ::chmod(ipTool.c_str(), 0755);
    GatewaySources sources;
    sources.ipv4Interfaces = [] { return std::vector<std::string>{}; };
    sources.procNetRoute = dir.path() / "none";
    sources.leaseDirs = {};
    sources.ipTool = ipTool.string();
    const auto started = std::chrono::steady_clock::now();
    auto r = WiFiGatewayResolver(std::make_shared<SystemWiFiGatewayReader>(sources)).resolve("wlan0");
    EXPECT_EQ(r.source, Source::none);
    // The route's own time-out, not the tool's minute, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace ferrowave
