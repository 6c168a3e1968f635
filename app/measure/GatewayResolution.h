#pragma once
// The IPv4 gateway of the Wi-Fi interface, from three sources in a fixed order: the router the
// system's network state records for the interface's IPv4 service, the Router option (DHCP
// option 3) of its lease, and the default route printed by the route tool. The rules are pure
// and run over any reader of those sources.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/measure/MeasureEngine.h"

namespace ferrowave {

struct WiFiIPv4Service {
    std::string id;
    std::string interfaceName;
    std::optional<std::string> router;
};

struct WiFiGatewayResolution {
    enum class Source { store, dhcp, route, none };
    std::optional<std::string> router;
    Source source = Source::none;

    static WiFiGatewayResolution missing() { return {std::nullopt, Source::none}; }
    static std::string rawValue(Source s);
    static std::optional<Source> sourceFrom(std::string_view raw);
};

class WiFiGatewayReading {
public:
    virtual ~WiFiGatewayReading() = default;
    virtual std::vector<WiFiIPv4Service> ipv4Services() = 0;
    // The raw bytes of DHCP option 3 of that service's current lease.
    virtual std::optional<std::vector<std::uint8_t>> dhcpRouterOption(const std::string& serviceID) = 0;
    // The route tool's whole output for the default route.
    virtual std::optional<std::string> defaultRoute() = 0;
};

class WiFiGatewayResolver final : public GatewayFinding {
public:
    explicit WiFiGatewayResolver(std::shared_ptr<WiFiGatewayReading> reader) : reader_(std::move(reader)) {}

    std::optional<std::string> gateway(const std::string& interfaceName) override;
    WiFiGatewayResolution resolve(const std::string& interfaceName);

    // A dotted quad without leading zeros that is not 0.0.0.0, loopback, link-local or
    // multicast and above; the text unchanged, else nothing.
    static std::optional<std::string> validRouter(const std::optional<std::string>& text);
    // The gateway the route tool names for that interface. Reads both the key-value form
    // ("interface: en0" / "gateway: 192.168.1.1") and the JSON of `ip -j route show default`.
    static std::optional<std::string> routeRouter(std::string_view output, const std::string& interfaceName);
    static bool routerIsPrivate(const std::optional<std::string>& text);

private:
    std::shared_ptr<WiFiGatewayReading> reader_;
};

// Where the live reader looks on this system; every source can be pointed elsewhere.
struct GatewaySources {
    // Names of the interfaces that hold an IPv4 address (one IPv4 service each).
    std::function<std::vector<std::string>()> ipv4Interfaces;
    // The kernel's IPv4 routing table.
    std::filesystem::path procNetRoute = "/proc/net/route";
    // Folders of DHCP client leases: dhclient ("lease { ... option routers ...; }"),
    // NetworkManager ("*-<interface>.lease") and systemd-networkd ("<ifindex>" with "ROUTER=").
    std::vector<std::filesystem::path> leaseDirs{"/var/lib/dhcp", "/var/lib/dhclient", "/var/lib/NetworkManager",
                                                 "/run/NetworkManager", "/run/systemd/netif/leases"};
    std::function<unsigned(const std::string&)> interfaceIndex;
    // The route tool; nothing when it is not installed.
    std::optional<std::string> ipTool;
    std::int64_t routeTimeoutMs = 400;

    static GatewaySources system();
};

// The live reader on Linux. A service is an interface with an IPv4 address (its id is the
// interface name); its recorded router is the gateway of its lowest-metric default route in the
// kernel's table; the DHCP option comes from the newest lease of the DHCP client in use; the
// route tool is `ip -j -4 route show default`.
class SystemWiFiGatewayReader final : public WiFiGatewayReading {
public:
    explicit SystemWiFiGatewayReader(GatewaySources sources = GatewaySources::system());

    std::vector<WiFiIPv4Service> ipv4Services() override;
    std::optional<std::vector<std::uint8_t>> dhcpRouterOption(const std::string& serviceID) override;
    std::optional<std::string> defaultRoute() override;

private:
    GatewaySources sources_;
};

// The routers of the lease text of one DHCP client that belong to `interfaceName`, as option 3
// bytes (4 per router). `fileIsForInterface` says the file's name ties it to that interface.
std::optional<std::vector<std::uint8_t>> leaseRouterOption(std::string_view text, const std::string& interfaceName,
                                                           bool fileIsForInterface);

// The gateway of the lowest-metric default route of that interface in /proc/net/route text.
std::optional<std::string> procRouteGateway(std::string_view text, const std::string& interfaceName);

}  // namespace ferrowave
