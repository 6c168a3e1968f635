#pragma once
// The agent's network probes: the default route, ping, one timed name lookup, HTTP loads and the
// speed test, behind `Probing` so the measurement can run over other implementations; the live
// one, its child-process runner and the parsers of the route sources.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/Records.h"
#include "common/Json.h"

namespace ferrowave::agent {

struct GatewayRoute {
    std::string gateway;  // non-empty, at most 45 characters
    std::optional<std::string> interface;
    bool operator==(const GatewayRoute&) const = default;
};

// The default route in the output of the route tool: the JSON of `ip -j route show default`
// (the lowest-metric default route with a gateway, and its device), or the "key: value" lines of
// a route report ("gateway: ...", "interface: ..."; the first line of each key wins).
std::optional<GatewayRoute> parseRoute(std::string_view output);
// The lowest-metric default route with a gateway in the text of /proc/net/route.
std::optional<GatewayRoute> parseProcRoute(std::string_view text);

class CommandRunning {
public:
    virtual ~CommandRunning() = default;
    // The command's standard output; nothing when it cannot start, outlives the time-out or
    // prints anything but UTF-8. The exit status is not looked at.
    virtual std::optional<std::string> run(const std::string& path, const std::vector<std::string>& arguments,
                                           double timeoutSeconds) = 0;
    // The same run; when the tool ended with a failure status and said on standard error that it
    // was not allowed to do its work (a socket or file refused with EPERM or EACCES), `refusal`
    // holds what it said.
    virtual std::optional<std::string> run(const std::string& path, const std::vector<std::string>& arguments,
                                           double timeoutSeconds, std::optional<std::string>& refusal) {
        refusal.reset();
        return run(path, arguments, timeoutSeconds);
    }
};

// The live runner: the shared child-process runner, in the C locale, standard error discarded; a
// child that outlives its time-out is killed with its process group and reaped.
class ProcessRunner final : public CommandRunning {
public:
    std::optional<std::string> run(const std::string& path, const std::vector<std::string>& arguments,
                                   double timeoutSeconds) override;
    std::optional<std::string> run(const std::string& path, const std::vector<std::string>& arguments,
                                   double timeoutSeconds, std::optional<std::string>& refusal) override;
};

class Probing {
public:
    virtual ~Probing() = default;
    virtual std::optional<GatewayRoute> gatewayRoute() = 0;
    virtual std::optional<PingLeg> ping(const std::string& target) = 0;
    virtual std::optional<double> dnsMillis() = 0;
    // (elapsed milliseconds, HTTP status)
    virtual std::optional<std::pair<double, long>> load(const Target& target) = 0;
    virtual std::optional<SpeedResult> speed() = 0;
    // The probes that could not run at all for lack of rights since the last call, one text each
    // (alike ones once), so that the run can leave a trace of what its sample lacks and why.
    virtual std::vector<std::string> takeRefusals() { return {}; }
};

// Everything the live probes reach outside the machine is a setting; the defaults are public
// services. Tests replace every one of them with loopback servers.
struct ProbeSettings {
    // The two public resolvers pinged for the internet leg, first one first.
    std::vector<std::string> internetTargets{"1.1.1.1", "8.8.8.8"};
    // The name whose lookup is timed, and the resolvers asked (none: the system resolver).
    std::string dnsName = "one.one.one.one";
    std::vector<std::string> dnsServers;
    std::int64_t dnsTimeoutMs = 5000;
    // The speed-test service: scheme, host and optional port, no path.
    std::string speedBase = "https://speed.cloudflare.com";

    std::filesystem::path procNetRoute = "/proc/net/route";
    std::optional<std::string> ipTool;    // nothing: the first `ip` in the usual places
    std::optional<std::string> pingTool;  // nothing: the first `ping` in the usual places
    double routeTimeoutSeconds = 3;
    double pingTimeoutSeconds = 8;
    int pingCount = 20;
    std::string pingInterval = "0.15";
    int pingWaitSeconds = 1;
    std::int64_t loadTimeoutMs = 15000;
    std::size_t loadBodyLimit = 8'000'000;
    std::size_t downloadBytes = 1'000'000;
    std::size_t uploadBytes = 250'000;

    // The settings with the members that `overrides` names replaced: "internetTargets",
    // "dnsName", "dnsServers", "speedBase" (and the tool paths "ipTool", "pingTool",
    // "procNetRoute", the time-outs "loadTimeoutMs", "pingTimeoutSeconds", "dnsTimeoutMs" and
    // "pingCount"). A member of the wrong type leaves its setting as it was.
    static ProbeSettings withOverrides(const Json& overrides);
};

class LiveProber final : public Probing {
public:
    explicit LiveProber(ProbeSettings settings = {},
                        std::shared_ptr<CommandRunning> commands = std::make_shared<ProcessRunner>());

    std::optional<GatewayRoute> gatewayRoute() override;
    std::optional<PingLeg> ping(const std::string& target) override;
    std::optional<double> dnsMillis() override;
    std::optional<std::pair<double, long>> load(const Target& target) override;
    std::optional<SpeedResult> speed() override;
    std::vector<std::string> takeRefusals() override;

    const ProbeSettings& settings() const { return settings_; }
    // The arguments of one ping run (without the program).
    std::vector<std::string> pingArguments(const std::string& target) const;

private:
    ProbeSettings settings_;
    std::shared_ptr<CommandRunning> commands_;
    std::vector<std::string> refusals_;
};

}  // namespace ferrowave::agent
