/*
 * Finds the default IPv4 gateway and runs the agent's network probes: pings through an external
 * tool, a name lookup, single HTTP loads and a download/upload speed test. The route comes from a
 * kernel route table file when that yields one, otherwise from the ip tool, whose output
 * parseRoute reads as JSON or as key: value lines. Tools run under ProcessRunner with the C locale
 * and a timeout; when a tool exits nonzero and its error text reports refused rights, that text is
 * handed back, and LiveProber collects such ping refusals until takeRefusals is called. Settings
 * start from ProbeSettings defaults and take JSON overrides member by member.
 */
#include "agent/Probes.h"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>

#include "agent/DnsLookup.h"
#include "shared/sensor-support/HttpExchange.h"
#include "common/Utf8.h"
#include "platform/process/Process.h"

namespace ferrowave::agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxGatewayChars = 45;
constexpr std::size_t kMaxRouteFile = 1024 * 1024;

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpaceOrTab(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpaceOrTab(s.back())) s.remove_suffix(1);
    return s;
}

// Splits on '\n' and drops empty lines; text after the last newline still counts, so "a\n\nb"
// gives "a" and "b". A '\r' stays in its line.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        if (nl != 0) lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The value of the first "key: value" line whose key is exactly `name`.
std::optional<std::string_view> routeField(std::string_view output, std::string_view name) {
    for (auto line : linesOf(output)) {
        line = trimmed(line);
        if (line.empty()) continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == line.size()) continue;
        if (line.substr(0, colon) != name) continue;
        return trimmed(line.substr(colon + 1));
    }
    return std::nullopt;
}

std::optional<GatewayRoute> routeOf(std::string_view gateway, std::optional<std::string> interface) {
    // An empty gateway or one past kMaxGatewayChars characters gives no route.
    if (gateway.empty() || !withinCharacters(gateway, kMaxGatewayChars)) return std::nullopt;
    return GatewayRoute{std::string(gateway), std::move(interface)};
}

std::optional<GatewayRoute> parseRouteJson(std::string_view text) {
    auto json = parseJson(text);
    if (!json || !json->is_array()) return std::nullopt;
    std::optional<GatewayRoute> best;
    // Among entries whose dst is "default" with a string gateway, the lowest metric wins; a
    // missing metric counts as 0, a non-integer one drops the entry, and on a tie the earlier
    // entry stays. Metrics 600 then 100 give the second.
    std::int64_t bestMetric = std::numeric_limits<std::int64_t>::max();
    for (const auto& route : *json) {
        if (!route.is_object()) continue;
        auto dst = route.find("dst"), gw = route.find("gateway"), dev = route.find("dev"), metric = route.find("metric");
        if (dst == route.end() || !dst->is_string() || dst->get<std::string>() != "default") continue;
        if (gw == route.end() || !gw->is_string()) continue;
        std::int64_t m = 0;
        if (metric != route.end()) {
            if (!metric->is_number_integer()) continue;
            m = metric->get<std::int64_t>();
        }
        std::optional<std::string> interface;
        if (dev != route.end() && dev->is_string()) interface = dev->get<std::string>();
        auto candidate = routeOf(gw->get<std::string>(), interface);
        if (candidate && (!best || m < bestMetric)) {
            best = std::move(candidate);
            bestMetric = m;
        }
    }
    return best;
}

std::optional<std::string> readBounded(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    // Read as it comes, up to the bound: a route table is a few hundred bytes, and a buffer of
    // the whole bound would be zeroed and faulted in (256 pages) at every run.
    std::string out;
    char block[4096];
    // Stops at end of file or after kMaxRouteFile bytes; anything beyond is cut off, not rejected.
    // A file that cannot be opened gives nothing, an empty one an empty text.
    while (out.size() < kMaxRouteFile) {
        in.read(block, static_cast<std::streamsize>(std::min(sizeof block, kMaxRouteFile - out.size())));
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        out.append(block, static_cast<std::size_t>(got));
    }
    return out;
}

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What a tool said on standard error when it was refused a socket or a file (EPERM, EACCES in
// the C locale): its lines joined, control characters dropped, bounded.
std::optional<std::string> lackOfRights(const std::string& errors) {
    // Error output naming neither phrase gives nothing; the phrases are matched in English because
    // run sets LC_ALL=C.
    if (errors.find("Operation not permitted") == std::string::npos && errors.find("Permission denied") == std::string::npos)
        return std::nullopt;
    std::string said;
    for (auto line : linesOf(errors)) {
        line = trimmed(line);
        if (line.empty()) continue;
        if (!said.empty()) said += "; ";
        // Bytes below 0x20 and DEL are dropped; bytes 0x80 and up are kept, so UTF-8 text passes
        // through.
        for (char c : line)
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) said += c;
        if (said.size() > 300) break;
    }
    // Cut to 300 bytes; when the result is not valid UTF-8, nothing is returned at all.
    if (said.size() > 300) said = said.substr(0, 300);
    if (!isValidUtf8(said)) return std::nullopt;
    return said;
}

template <class T>
void takeOverride(const Json& j, const char* name, T& out) {
    // A missing member or one that does not convert to T leaves the default untouched.
    auto it = j.find(name);
    if (it == j.end()) return;
    try {
        out = it->get<T>();
    } catch (const Json::exception&) {
    }
}

}  // namespace

std::optional<GatewayRoute> parseRoute(std::string_view output) {
    // Output starting with '[' is read only as the JSON of "ip -j", with no fallback to key: value
    // lines when it holds no usable default route.
    if (std::string_view t = trimmed(output); !t.empty() && t.front() == '[') return parseRouteJson(t);
    auto gateway = routeField(output, "gateway");
    if (!gateway) return std::nullopt;
    std::optional<std::string> interface;
    if (auto i = routeField(output, "interface")) interface = std::string(*i);
    return routeOf(*gateway, std::move(interface));
}

std::optional<GatewayRoute> parseProcRoute(std::string_view text) {
    constexpr unsigned kUp = 0x1, kGateway = 0x2;
    std::optional<GatewayRoute> best;
    long long bestMetric = std::numeric_limits<long long>::max();
    for (auto line : linesOf(text)) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
        std::vector<std::string_view> f;
        std::size_t i = 0;
        // Takes at most eight fields, split on spaces, tabs and '\r'; a line with fewer is
        // skipped.
        while (i < line.size() && f.size() < 8) {
            while (i < line.size() && (isSpaceOrTab(line[i]) || line[i] == '\r')) ++i;
            const std::size_t start = i;
            while (i < line.size() && !isSpaceOrTab(line[i]) && line[i] != '\r') ++i;
            if (i > start) f.push_back(line.substr(start, i - start));
        }
        // A default route has Destination and Mask both zero and an eight-digit hex Gateway; the
        // header line fails here because its second field is "Destination".
        if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000" || f[2].size() != 8) continue;
        std::uint32_t gateway = 0;
        unsigned flags = 0;
        long long metric = 0;
        auto hex = [](std::string_view s, auto& v) {
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
            return ec == std::errc() && end == s.data() + s.size();
        };
        auto [end, ec] = std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric);
        if (!hex(f[2], gateway) || !hex(f[3], flags) || ec != std::errc() || end != f[6].data() + f[6].size())
            continue;
        // Needs both the up and gateway flag bits and a nonzero gateway; a metric not below the
        // best so far is skipped, so ties keep the first line.
        if ((flags & (kUp | kGateway)) != (kUp | kGateway) || gateway == 0 || metric >= bestMetric) continue;
        // The kernel prints the address as the number its bytes make in this machine's order.
        std::uint8_t b[4];
        std::memcpy(b, &gateway, 4);
        best = GatewayRoute{std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                                std::to_string(b[3]),
                            std::string(f[0])};
        bestMetric = metric;
    }
    return best;
}

std::optional<std::string> ProcessRunner::run(const std::string& path, const std::vector<std::string>& arguments,
                                              double timeoutSeconds) {
    std::optional<std::string> refusal;
    // Discards the refusal text for callers that do not need it.
    return run(path, arguments, timeoutSeconds, refusal);
}

std::optional<std::string> ProcessRunner::run(const std::string& path, const std::vector<std::string>& arguments,
                                              double timeoutSeconds, std::optional<std::string>& refusal) {
    refusal.reset();
    ProcessOptions options;
    // The timeout is truncated to whole milliseconds: 2.5 s becomes 2500.
    options.timeoutMs = static_cast<std::int64_t>(timeoutSeconds * 1000.0);
    options.extraEnvironment = {{"LC_ALL", "C"}};
    options.separateErrorOutput = true;
    ProcessResult r = runProcess(path, arguments, options);
    // A refusal is looked for only on a nonzero exit; such an exit still returns its output below,
    // so a tool that exits nonzero after printing still gives what it printed.
    if (r.end == ProcessResult::End::exited && r.exitCode != 0) refusal = lackOfRights(r.errorOutput);
    if (r.end == ProcessResult::End::couldNotStart || r.end == ProcessResult::End::timedOut ||
        r.end == ProcessResult::End::outputTooLarge)
        return std::nullopt;
    // Output that is not valid UTF-8 counts as no output.
    if (!isValidUtf8(r.output)) return std::nullopt;
    return std::move(r.output);
}

ProbeSettings ProbeSettings::withOverrides(const Json& j) {
    ProbeSettings s;
    // A value that is not an object leaves every default.
    if (!j.is_object()) return s;
    takeOverride(j, "internetTargets", s.internetTargets);
    takeOverride(j, "dnsName", s.dnsName);
    takeOverride(j, "dnsServers", s.dnsServers);
    takeOverride(j, "dnsTimeoutMs", s.dnsTimeoutMs);
    takeOverride(j, "speedBase", s.speedBase);
    // The route file path goes through a string so a JSON string can replace it.
    std::string procRoute = s.procNetRoute.string();
    takeOverride(j, "procNetRoute", procRoute);
    s.procNetRoute = procRoute;
    std::string tool;
    // The comma operator runs takeOverride first; a missing, wrong-typed or empty tool leaves the
    // default.
    if (takeOverride(j, "ipTool", tool), !tool.empty()) s.ipTool = tool;
    tool.clear();
    if (takeOverride(j, "pingTool", tool), !tool.empty()) s.pingTool = tool;
    takeOverride(j, "pingTimeoutSeconds", s.pingTimeoutSeconds);
    takeOverride(j, "pingCount", s.pingCount);
    takeOverride(j, "loadTimeoutMs", s.loadTimeoutMs);
    return s;
}

LiveProber::LiveProber(ProbeSettings settings, std::shared_ptr<CommandRunning> commands)
    : settings_(std::move(settings)), commands_(std::move(commands)) {
    // The listed locations are searched only when no tool is configured; when none is found the
    // tool stays absent and the probes needing it give nothing.
    if (!settings_.ipTool)
        if (auto ip = findExecutable({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})) settings_.ipTool = ip;
    if (!settings_.pingTool)
        if (auto p = findExecutable({"/usr/bin/ping", "/bin/ping", "/usr/sbin/ping", "/sbin/ping"}))
            settings_.pingTool = p;
}

std::optional<GatewayRoute> LiveProber::gatewayRoute() {
    // The route table file is tried first; the ip tool runs only when that file cannot be read or
    // has no usable default route.
    if (auto table = readBounded(settings_.procNetRoute))
        if (auto route = parseProcRoute(*table)) return route;
    if (!settings_.ipTool || !commands_) return std::nullopt;
    auto output = commands_->run(*settings_.ipTool, {"-j", "-4", "route", "show", "default"},
                                 settings_.routeTimeoutSeconds);
    if (!output) return std::nullopt;
    return parseRoute(*output);
}

std::vector<std::string> LiveProber::pingArguments(const std::string& target) const {
    // -n keeps addresses numeric, -c sets the count, -i the interval and -W the wait for a reply.
    return {"-n", "-c", std::to_string(settings_.pingCount), "-i", settings_.pingInterval,
            "-W", std::to_string(settings_.pingWaitSeconds), target};
}

std::optional<PingLeg> LiveProber::ping(const std::string& target) {
    // A target that ping would read as an option is no target.
    if (target.empty() || target.front() == '-') return std::nullopt;
    if (!settings_.pingTool || !commands_) return std::nullopt;
    std::optional<std::string> refusal;
    auto output = commands_->run(*settings_.pingTool, pingArguments(target), settings_.pingTimeoutSeconds, refusal);
    auto leg = output ? parsePing(*output, target) : std::nullopt;
    // A ping that printed no summary because it was refused its socket did not measure anything:
    // under no-new-privileges the file capability that gives ping its raw socket is not granted.
    if (!leg && refusal) {
        const std::string text = "ping could not run for lack of rights: " + *refusal;
        // An identical refusal text is kept once until takeRefusals empties the list.
        if (std::find(refusals_.begin(), refusals_.end(), text) == refusals_.end()) refusals_.push_back(text);
    }
    return leg;
}

std::vector<std::string> LiveProber::takeRefusals() { return std::exchange(refusals_, {}); }

std::optional<double> LiveProber::dnsMillis() {
    const auto start = Clock::now();
    // The time covers the whole lookup, up to the configured timeout; a failed lookup gives no
    // time.
    if (!lookUpName({settings_.dnsName, settings_.dnsServers, std::chrono::milliseconds(settings_.dnsTimeoutMs)}))
        return std::nullopt;
    return millisSince(start);
}

std::optional<std::pair<double, long>> LiveProber::load(const Target& target) {
    if (!loadableURL(target.url, false)) return std::nullopt;
    sensor::HttpRequest request;
    request.url = target.url;
    request.timeoutMs = settings_.loadTimeoutMs;
    request.maxBody = settings_.loadBodyLimit;
    const auto start = Clock::now();
    auto response = sensor::performHttp(request);
    // Any HTTP status is returned with its time; makeMeasurement decides which statuses count as
    // loads.
    if (!response) return std::nullopt;
    return std::make_pair(millisSince(start), response->status);
}

std::optional<SpeedResult> LiveProber::speed() {
    const std::string base = settings_.speedBase;
    if (!loadableURL(base, true)) return std::nullopt;
    const std::string root = !base.empty() && base.back() == '/' ? base.substr(0, base.size() - 1) : base;

    sensor::HttpRequest down;
    down.url = root + "/__down?bytes=" + std::to_string(settings_.downloadBytes);
    down.timeoutMs = settings_.loadTimeoutMs;
    down.maxBody = settings_.downloadBytes;
    down.countBodyOnly = true;
    auto start = Clock::now();
    auto downloaded = sensor::performHttp(down);
    // The download needs status 200 and a nonzero body count, else there is no speed result and
    // the upload is never attempted.
    if (!downloaded || downloaded->status != 200 || downloaded->bodyBytes == 0) return std::nullopt;
    const double downSeconds = millisSince(start) / 1000.0;

    sensor::HttpRequest up;
    up.method = "POST";
    up.url = root + "/__up";
    // The upload body is uploadBytes copies of 'A', built before timing starts.
    up.body = std::string(settings_.uploadBytes, 'A');
    up.timeoutMs = settings_.loadTimeoutMs;
    start = Clock::now();
    auto uploaded = sensor::performHttp(up);
    if (!uploaded || uploaded->status != 200) return std::nullopt;
    const double upSeconds = millisSince(start) / 1000.0;

    // Written as !(x > 0) so a NaN duration is rejected too.
    if (!(downSeconds > 0) || !(upSeconds > 0)) return std::nullopt;
    SpeedResult r;
    r.timestamp = currentMillis();
    // Megabits per second from the bytes actually received: 10,000,000 bytes in 2 s give
    // 80,000,000 bits / 2 / 1,000,000 = 40 Mbps. Upload uses the size sent.
    r.download_mbps = static_cast<double>(downloaded->bodyBytes) * 8.0 / downSeconds / 1'000'000.0;
    r.upload_mbps = static_cast<double>(settings_.uploadBytes) * 8.0 / upSeconds / 1'000'000.0;
    return r;
}

}  // namespace ferrowave::agent
