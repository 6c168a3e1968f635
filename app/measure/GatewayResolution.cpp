/*
 * Finds the IPv4 gateway of a named interface by trying three sources in turn: the router recorded
 * for the interface's IPv4 services, the DHCP Router option of its lease, and the default route
 * printed by the route tool. WiFiGatewayResolver holds the ordering and validation rules and only
 * asks a WiFiGatewayReading for raw data, so the rules can run over any reader.
 * SystemWiFiGatewayReader is the Linux reader; it gets that data from /proc/net/route, the lease
 * folders and the `ip` tool named in its GatewaySources. The small parsing helpers return
 * string_views into the text they are given, so that text must outlive their results.
 */
#include "app/measure/GatewayResolution.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <system_error>

#include "app/measure/MeasureProcess.h"
#include "common/Json.h"
#include "common/TextLines.h"

namespace ferrowave {

namespace fs = std::filesystem;

namespace {

// readSmallFile reads at most this many bytes, and a longer file is cut at this size rather than
// rejected.
constexpr std::size_t kMaxSourceFile = 1024 * 1024;
// Caps the directory entries visited in one lookup. `seen` is shared by all lease folders and
// counts skipped entries too, so the cap applies to the folders together.
constexpr std::size_t kMaxLeaseFiles = 512;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Blank runs separate fields and no empty field is produced; for example "  a \t b " gives {"a",
// "b"}.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Four decimal octets joined by points, each without leading zeros.
std::optional<std::array<std::uint8_t, 4>> parseQuad(std::string_view text) {
    std::array<std::uint8_t, 4> octets{};
    std::size_t piece = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('.', start);
        std::string_view p = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The `piece >= 4` test stops a fifth part such as "1.2.3.4.5" before it would be written
        // past the four octets.
        if (piece >= 4 || p.empty() || p.size() > 3) return std::nullopt;
        if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
        if (p.size() > 1 && p.front() == '0') return std::nullopt;
        unsigned v = 0;
        // The result of from_chars is not checked, because the piece is already known to be one to
        // three digits and every such value fits in an unsigned.
        std::from_chars(p.data(), p.data() + p.size(), v);
        if (v > 255) return std::nullopt;
        octets[piece++] = static_cast<std::uint8_t>(v);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (piece != 4) return std::nullopt;
    return octets;
}

// Reads exactly four bytes from `b`, so a caller must pass at least four; resolve checks the
// option's size before calling.
std::string quadText(const std::uint8_t* b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// Allocates the whole 1 MiB buffer up front and then shrinks it to what was read. Only a failure
// to open the file gives nothing; a short or failed read returns whatever bytes arrived.
std::optional<std::string> readSmallFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string out(kMaxSourceFile, '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

std::optional<std::vector<std::uint8_t>> routerBytes(const std::vector<std::string_view>& routers) {
    std::vector<std::uint8_t> bytes;
    for (auto r : routers)
        if (auto q = parseQuad(trim(r))) bytes.insert(bytes.end(), q->begin(), q->end());
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

// Commas and blanks both separate items, and empty items vanish: "a, b,,c" gives {"a", "b", "c"}.
std::vector<std::string_view> splitList(std::string_view list) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (isBlank(list[i]) || list[i] == ',')) ++i;
        std::size_t start = i;
        while (i < list.size() && !isBlank(list[i]) && list[i] != ',') ++i;
        if (i > start) out.push_back(list.substr(start, i - start));
    }
    return out;
}

// The lease blocks of a dhclient lease file, each as its statements.
std::optional<std::vector<std::uint8_t>> dhclientRouters(std::string_view text, const std::string& interfaceName,
                                                         bool fileIsForInterface) {
    // `found` records that some block belonged to the interface. `latest` is overwritten by every
    // such block, so an interface whose last block has no usable routers yields nothing even when
    // an earlier block had some.
    std::optional<std::vector<std::uint8_t>> latest;
    bool found = false;
    std::size_t pos = 0;
    // "lease" is matched as a substring, so words such as "dhcp-lease-time" are also found; the
    // test below keeps only a real `lease {` opening.
    while ((pos = text.find("lease", pos)) != std::string_view::npos) {
        std::size_t open = pos + 5;
        while (open < text.size() && isBlank(text[open])) ++open;
        // The word must start the text or follow a blank or '}', and its next non-blank character
        // must be '{'. This lets "}lease {" open a block straight after the previous one.
        const bool startsBlock = (pos == 0 || isBlank(text[pos - 1]) || text[pos - 1] == '}') && open < text.size() &&
                                 text[open] == '{';
        if (!startsBlock) {
            pos += 5;
            continue;
        }
        // The block runs to the first '}' after its opening brace. An unclosed block takes the
        // rest of the text and then ends the scan.
        std::size_t close = text.find('}', open);
        std::string_view block = text.substr(open + 1, close == std::string_view::npos ? std::string_view::npos
                                                                                        : close - open - 1);
        std::optional<std::string_view> blockInterface;
        std::vector<std::string_view> routers;
        std::size_t s = 0;
        while (s < block.size()) {
            std::size_t e = block.find(';', s);
            std::string_view stmt = trim(block.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s));
            constexpr std::string_view kInterface = "interface ";
            constexpr std::string_view kRouters = "option routers ";
            if (stmt.substr(0, kInterface.size()) == kInterface) {
                std::string_view name = trim(stmt.substr(kInterface.size()));
                // dhclient quotes the name, as in `interface "wlan0"`, so a surrounding pair of
                // quotes is removed before comparing.
                if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
                blockInterface = name;
            } else if (stmt.substr(0, kRouters.size()) == kRouters) {
                // A later "option routers" statement in the same block replaces an earlier one.
                routers = splitList(stmt.substr(kRouters.size()));
            }
            if (e == std::string_view::npos) break;
            s = e + 1;
        }
        // A block that names no interface counts as the interface's only when the file's own name
        // ties it to that interface.
        const bool ours = blockInterface ? *blockInterface == interfaceName : fileIsForInterface;
        if (ours) {
            // dhclient appends: the last block of the interface is its current lease.
            found = true;
            latest = routerBytes(routers);
        }
        if (close == std::string_view::npos) break;
        // The search resumes after the closing brace, so words inside a block are never taken as
        // the start of another block.
        pos = close + 1;
    }
    if (!found) return std::nullopt;
    return latest;
}

// A file is tied to an interface when its whole name is the interface index in decimal, or when
// any piece split at '.', '-' or '_' equals the interface name. For example "uuid-wlan0.lease" is
// tied to wlan0, but "wlan01.lease" is not.
bool nameTiedTo(const std::string& fileName, const std::string& interfaceName, unsigned ifindex) {
    if (ifindex > 0 && fileName == std::to_string(ifindex)) return true;
    std::size_t i = 0;
    while (i < fileName.size()) {
        std::size_t end = fileName.find_first_of(".-_", i);
        if (end == std::string::npos) end = fileName.size();
        // Both the compare and the length test must pass, so a piece that only starts with the
        // interface name does not match.
        if (fileName.compare(i, end - i, interfaceName) == 0 && end - i == interfaceName.size()) return true;
        i = end + 1;
    }
    return false;
}

bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Gives the stored text of a source; sourceFrom maps that text back to the source.
std::string WiFiGatewayResolution::rawValue(Source s) {
    switch (s) {
        case Source::store: return "store";
        case Source::dhcp: return "dhcp";
        case Source::route: return "route";
        case Source::none: return "none";
    }
    // Reached only for a value outside the four named enumerators.
    return "none";
}

std::optional<WiFiGatewayResolution::Source> WiFiGatewayResolution::sourceFrom(std::string_view raw) {
    if (raw == "store") return Source::store;
    if (raw == "dhcp") return Source::dhcp;
    if (raw == "route") return Source::route;
    if (raw == "none") return Source::none;
    return std::nullopt;
}

// Serves GatewayFinding and drops the source, which only resolve reports.
std::optional<std::string> WiFiGatewayResolver::gateway(const std::string& interfaceName) {
    return resolve(interfaceName).router;
}

WiFiGatewayResolution WiFiGatewayResolver::resolve(const std::string& interfaceName) {
    // An empty name or a missing reader gives no gateway before the reader is consulted.
    if (interfaceName.empty() || !reader_) return WiFiGatewayResolution::missing();
    std::vector<WiFiIPv4Service> services;
    for (auto& s : reader_->ipv4Services())
        if (s.interfaceName == interfaceName) services.push_back(std::move(s));
    // Sorting by id makes the first match in each stage independent of the order the reader lists
    // its services; stable_sort keeps that order among equal ids.
    std::stable_sort(services.begin(), services.end(),
                     [](const WiFiIPv4Service& a, const WiFiIPv4Service& b) { return a.id < b.id; });

    // First stage: the first service, in id order, whose recorded router passes validRouter wins.
    for (const auto& s : services)
        if (auto r = validRouter(s.router)) return {r, WiFiGatewayResolution::Source::store};

    // Second stage, reached only when no recorded router was valid. Only the first four bytes (the
    // first router) of each option are tried, and a shorter option is skipped.
    for (const auto& s : services) {
        auto option = reader_->dhcpRouterOption(s.id);
        if (!option || option->size() < 4) continue;
        if (auto r = validRouter(quadText(option->data()))) return {r, WiFiGatewayResolution::Source::dhcp};
    }

    // Last stage: the route tool's output, parsed for this interface only.
    if (auto output = reader_->defaultRoute())
        if (auto r = routeRouter(*output, interfaceName)) return {r, WiFiGatewayResolution::Source::route};
    return WiFiGatewayResolution::missing();
}

std::optional<std::string> WiFiGatewayResolver::validRouter(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto q = parseQuad(*text);
    if (!q) return std::nullopt;
    const auto& o = *q;
    if (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0) return std::nullopt;
    if (o[0] == 127) return std::nullopt;
    if (o[0] == 169 && o[1] == 254) return std::nullopt;
    if (o[0] >= 224) return std::nullopt;
    return text;
}

std::optional<std::string> WiFiGatewayResolver::routeRouter(std::string_view output, const std::string& interfaceName) {
    // The form is chosen by the first non-blank character: '[' means the JSON array of `ip -j`,
    // and anything else is read as "key: value" lines.
    if (std::string_view t = trim(output); !t.empty() && t.front() == '[') {
        // ip -j route show default: [{"dst":"default","gateway":"192.168.1.1","dev":"wlan0",...}]
        auto json = parseJson(t);
        if (!json || !json->is_array()) return std::nullopt;
        // Entries that are not objects, lack a string dst, dev or gateway, or name another route
        // or device are skipped. The first entry left with a valid gateway wins.
        for (const auto& route : *json) {
            if (!route.is_object()) continue;
            auto dst = route.find("dst"), dev = route.find("dev"), gw = route.find("gateway");
            if (dst == route.end() || dev == route.end() || gw == route.end()) continue;
            if (!dst->is_string() || !dev->is_string() || !gw->is_string()) continue;
            if (dst->get<std::string>() != "default" || dev->get<std::string>() != interfaceName) continue;
            if (auto r = validRouter(gw->get<std::string>())) return r;
        }
        return std::nullopt;
    }
    // Only lines of exactly two fields are kept, with the key including its colon; a repeated key
    // keeps its last value.
    std::map<std::string, std::string, std::less<>> filed;
    for (auto line : splitLines(output)) {
        auto fields = splitFields(line);
        if (fields.size() == 2) filed[std::string(fields[0])] = std::string(fields[1]);
    }
    auto iface = filed.find("interface:");
    if (iface == filed.end() || iface->second != interfaceName) return std::nullopt;
    auto gw = filed.find("gateway:");
    if (gw == filed.end()) return std::nullopt;
    return validRouter(gw->second);
}

bool WiFiGatewayResolver::routerIsPrivate(const std::optional<std::string>& text) {
    if (!validRouter(text)) return false;
    // validRouter has just parsed this same text, so parseQuad succeeds here.
    auto o = *parseQuad(*text);
    return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

// The result is not validated here; resolve passes a recorded router through validRouter before
// using it.
std::optional<std::string> procRouteGateway(std::string_view text, const std::string& interfaceName) {
    constexpr unsigned kUp = 0x1, kGateway = 0x2;
    std::optional<std::string> best;
    long long bestMetric = std::numeric_limits<long long>::max();
    for (auto line : splitLines(text)) {
        auto f = splitFields(line);
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        if (f.size() < 8 || f[0] != interfaceName || f[1] != "00000000" || f[7] != "00000000") continue;
        std::uint32_t gateway = 0;
        unsigned flags = 0;
        long long metric = 0;
        if (std::from_chars(f[2].data(), f[2].data() + f[2].size(), gateway, 16).ec != std::errc() ||
            std::from_chars(f[3].data(), f[3].data() + f[3].size(), flags, 16).ec != std::errc() ||
            std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric).ec != std::errc())
            continue;
        // The route must be up (RTF_UP) and go through a gateway (RTF_GATEWAY). A strictly lower
        // metric replaces the best route, so of equal metrics the first route listed stays.
        if ((flags & (kUp | kGateway)) != (kUp | kGateway) || metric >= bestMetric) continue;
        // The kernel prints the address as the number its bytes make in this machine's order.
        std::uint8_t bytes[4];
        // On a little-endian machine the text "0101A8C0" parses to 0x0101A8C0, which is stored as
        // the bytes C0 A8 01 01 and so prints as 192.168.1.1.
        std::memcpy(bytes, &gateway, 4);
        best = quadText(bytes);
        bestMetric = metric;
    }
    return best;
}

std::optional<std::vector<std::uint8_t>> leaseRouterOption(std::string_view text, const std::string& interfaceName,
                                                           bool fileIsForInterface) {
    // Text containing both "lease" and '{' is taken as dhclient's block form, whatever the file's
    // name.
    if (text.find("lease") != std::string_view::npos && text.find('{') != std::string_view::npos)
        return dhclientRouters(text, interfaceName, fileIsForInterface);
    // Key-value lease files name no interface inside them, so only a file whose name ties it to
    // the interface is read.
    if (!fileIsForInterface) return std::nullopt;
    // systemd-networkd and NetworkManager's own client: KEY=value lines.
    for (auto line : splitLines(text)) {
        line = trim(line);
        constexpr std::string_view kRouter = "ROUTER=";
        // The first ROUTER= line decides the result, even when none of its items parse.
        if (line.substr(0, kRouter.size()) == kRouter) return routerBytes(splitList(line.substr(kRouter.size())));
    }
    return std::nullopt;
}

GatewaySources GatewaySources::system() {
    GatewaySources s;
    // getifaddrs lists one entry per address, so names are de-duplicated, keeping the order of
    // first appearance. A failed call gives an empty list.
    s.ipv4Interfaces = [] {
        std::vector<std::string> names;
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return names;
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) continue;
            std::string name(a->ifa_name);
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        ::freeifaddrs(list);
        return names;
    };
    // if_nametoindex gives 0 for an unknown name, and the lease lookup treats 0 as no index.
    s.interfaceIndex = [](const std::string& name) { return ::if_nametoindex(name.c_str()); };
    s.ipTool = findExecutable({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    return s;
}

SystemWiFiGatewayReader::SystemWiFiGatewayReader(GatewaySources sources) : sources_(std::move(sources)) {}

// The routing table is read once and shared by all interfaces. A missing table gives empty text,
// so the services are still listed but without recorded routers.
std::vector<WiFiIPv4Service> SystemWiFiGatewayReader::ipv4Services() {
    std::vector<WiFiIPv4Service> services;
    if (!sources_.ipv4Interfaces) return services;
    const std::string routes = readSmallFile(sources_.procNetRoute).value_or("");
    for (const auto& name : sources_.ipv4Interfaces())
        services.push_back({name, name, procRouteGateway(routes, name)});
    return services;
}

// The service id is the interface name, as ipv4Services sets it.
std::optional<std::vector<std::uint8_t>> SystemWiFiGatewayReader::dhcpRouterOption(const std::string& serviceID) {
    const std::string& interfaceName = serviceID;
    if (interfaceName.empty()) return std::nullopt;
    const unsigned ifindex = sources_.interfaceIndex ? sources_.interfaceIndex(interfaceName) : 0;
    std::optional<std::vector<std::uint8_t>> newest;
    fs::file_time_type newestTime = fs::file_time_type::min();
    std::size_t seen = 0;
    for (const auto& dir : sources_.leaseDirs) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        // A folder that cannot be opened sets `ec` and is skipped. An error while advancing ends
        // that folder.
        for (; !ec && it != end && seen < kMaxLeaseFiles; it.increment(ec), ++seen) {
            const std::string name = it->path().filename().string();
            const bool tied = nameTiedTo(name, interfaceName, ifindex);
            const bool leaseName = endsWith(name, ".lease") || endsWith(name, ".leases");
            // Only "*.lease" or "*.leases" files, or a file named by the interface index as
            // systemd-networkd writes them, are read.
            if (!leaseName && !(ifindex > 0 && name == std::to_string(ifindex))) continue;
            std::error_code fileEc;
            if (!it->is_regular_file(fileEc)) continue;
            auto text = readSmallFile(it->path());
            if (!text) continue;
            auto routers = leaseRouterOption(*text, interfaceName, tied);
            if (!routers) continue;
            auto when = fs::last_write_time(it->path(), fileEc);
            if (fileEc) when = fs::file_time_type::min();
            // The first file that yields routers is always taken. After that, only a strictly
            // newer modification time replaces it, so a file whose time could not be read loses to
            // any later file with a readable time.
            if (!newest || when > newestTime) {
                newest = std::move(routers);
                newestTime = when;
            }
        }
    }
    return newest;
}

std::optional<std::string> SystemWiFiGatewayReader::defaultRoute() {
    if (!sources_.ipTool) return std::nullopt;
    // LC_ALL=C keeps the tool's output from following the user's locale. The JSON form it asks for
    // is the one routeRouter reads first.
    return measureProcess(*sources_.ipTool, {"-j", "-4", "route", "show", "default"}, sources_.routeTimeoutMs,
                          {{"LC_ALL", "C"}});
}

}  // namespace ferrowave
