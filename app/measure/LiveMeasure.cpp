/*
 * Builds the live measurement engine from its parts. A link sampler turns the Wi-Fi interface
 * state into a LinkSample, and a pinger runs the system `ping` with iputils arguments. A device
 * identifier is kept in the application settings file, and environment variables can override the
 * internet targets and the gateway. makeLiveMeasureEngine joins these with the gateway resolver;
 * when FERROWAVE_MEASURE_GATEWAY is set, a fixed finder replaces the resolver and pings are no
 * longer bound to the interface. The identifier is read, or created and saved, once, when
 * DefaultsMeasureDeviceID is constructed.
 */
#include "app/measure/LiveMeasure.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "app/measure/MeasureProcess.h"
#include "common/FileRead.h"
#include "common/Json.h"
#include "common/Utf8.h"
#include "platform/paths/Paths.h"

#ifndef FERROWAVE_MEASURE_SHORT_VERSION
// Without the build definitions both parts are empty, so measureAppVersion gives " ()" unless an
// app version is passed in.
#define FERROWAVE_MEASURE_SHORT_VERSION ""
#endif
#ifndef FERROWAVE_MEASURE_BUILD
#define FERROWAVE_MEASURE_BUILD ""
#endif

namespace ferrowave {

namespace fs = std::filesystem;

// --- link sampler ---

std::string WiFiLinkSampler::phyLabel(wifi::PhyMode mode) {
    // Maps the mode's numeric value, so any value outside 1 to 7 reads "Unknown".
    switch (static_cast<int>(mode)) {
        case 1: return "802.11a";
        case 2: return "802.11b";
        case 3: return "802.11g";
        case 4: return "Wi-Fi 4";
        case 5: return "Wi-Fi 5";
        case 6: return "Wi-Fi 6";
        case 7: return "Wi-Fi 7";
        default: return "Unknown";
    }
}

// Sentinel values leave a field unset: an rssi of zero or above, a noise of 0, and band or width
// codes outside the mapped ones.
LinkSample WiFiLinkSampler::fromState(const wifi::InterfaceState& state) {
    LinkSample s;
    if (!state.name.empty()) s.interfaceName = state.name;
    // An SSID is up to 32 arbitrary bytes; one that is not UTF-8 cannot be reported as text and
    // would spoil the whole result, so it counts as not given.
    if (state.ssid && isValidUtf8(*state.ssid)) s.ssid = state.ssid;
    s.bssid = state.bssid;
    if (state.rssi < 0) s.rssi = state.rssi;
    if (state.noise != 0) s.noise = state.noise;
    if (state.txRateMbps > 0) s.txRate = state.txRateMbps;  // NaN compares false and is dropped
    if (state.channel) {
        s.channel = state.channel->number;
        switch (state.channel->band) {
            case 1: s.band = "2.4"; break;
            case 2: s.band = "5"; break;
            case 3: s.band = "6"; break;
            default: break;
        }
        switch (state.channel->width) {
            case 1: s.channelWidthMhz = 20; break;
            case 2: s.channelWidthMhz = 40; break;
            case 3: s.channelWidthMhz = 80; break;
            case 4: s.channelWidthMhz = 160; break;
            default: break;
        }
    }
    s.phy = phyLabel(state.activePHYMode);
    // Associated needs both a current channel and an active PHY mode other than None.
    s.associated = state.channel.has_value() && state.activePHYMode != wifi::PhyMode::None;
    return s;
}

// Gives nothing when there is no source, when the source has no client, or when the client reports
// no interface state.
std::optional<LinkSample> WiFiLinkSampler::sample() {
    auto client = source_ ? source_() : nullptr;
    if (!client) return std::nullopt;
    auto state = client->interfaceState();
    if (!state) return std::nullopt;
    return fromState(*state);
}

// --- pinger ---

std::string MeasurePingCommand::intervalText(double interval) {
    // Fixed notation with the shortest round-trip digits: 0.2 gives "0.2" and 1.0 gives "1", which
    // then becomes "1.0" so the text always carries a decimal point.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, interval, std::chars_format::fixed);
    std::string text = ec == std::errc() ? std::string(buf, end) : std::to_string(interval);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::int64_t MeasurePingCommand::deadlineSeconds(std::int64_t timeoutMs) {
    // Without an answer to its neighbour requests, ping slows to about a quarter second per echo,
    // so its count alone can outlast the time-out: a run cut there prints no summary and, worse,
    // ends after the measurement's ping budget. Stopping it half a second early keeps its end
    // inside both, with the summary of what it sent.
    constexpr std::int64_t kStartAndReadMs = 500;
    // For example, 5000 ms gives (5000 − 500) / 1000 = 4 s, and 1200 ms gives 0, which is raised
    // to the minimum of 1 s.
    return std::max<std::int64_t>(1, (timeoutMs - kStartAndReadMs) / 1000);
}

std::vector<std::string> MeasurePingCommand::arguments(const std::string& target, std::int64_t count, double interval,
                                                       const std::optional<std::string>& interfaceName,
                                                       std::int64_t deadlineSeconds) {
    std::vector<std::string> args;
    if (interfaceName) {
        args.push_back("-I");  // SO_BINDTODEVICE: the echo requests leave through that interface
        args.push_back(*interfaceName);
    }
    args.insert(args.end(), {"-n", "-c", std::to_string(count), "-i", intervalText(interval),
                             "-W", "1",  // iputils counts this in seconds: wait at most 1 s for a reply
                             "-w", std::to_string(deadlineSeconds), target});
    return args;
}

ProcessMeasurePinger::ProcessMeasurePinger(std::optional<std::string> pingPath)
    : path_(pingPath ? pingPath : findExecutable({"/usr/bin/ping", "/bin/ping", "/usr/sbin/ping", "/sbin/ping"})) {}

std::optional<std::string> ProcessMeasurePinger::ping(const std::string& target, std::int64_t count, double interval,
                                                      std::int64_t timeoutMs,
                                                      const std::optional<std::string>& interfaceName) {
    // Without a ping executable, nothing is run and no output is returned.
    if (!path_) return std::nullopt;
    return measureProcess(*path_, MeasurePingCommand::arguments(target, count, interval, interfaceName,
                                                                MeasurePingCommand::deadlineSeconds(timeoutMs)),
                          timeoutMs,
                          {{"LC_ALL", "C"}});
}

// --- device identifier ---

std::optional<std::string> canonicalUUID(const std::string& text) {
    // Accepts only the 8-4-4-4-12 hex layout and lowers uppercase hex digits, so
    // "6F9619FF-8B86-D011-B42D-00C04FC964FF" is returned in lower case. The version bits are not
    // checked.
    if (text.size() != 36) return std::nullopt;
    std::string out = text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        char& c = out[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::nullopt;
            continue;
        }
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return out;
}

std::string newRandomUUID() {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        // Partial reads accumulate and EINTR is retried; any other failure stops the loop.
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (errno != EINTR) break;
    }
    // If getrandom could not fill all 16 bytes, every byte is redrawn from std::random_device.
    if (got < sizeof b) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    // 32 hex digits, four dashes and the terminating NUL fill the 37 bytes.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

namespace {

// `missing` means no file, `unusable` means a file that could not be read or was not a JSON
// object, and `object` means `settings` was filled.
enum class SettingsRead { missing, object, unusable };

// Read at start-up on the main thread, before the bridge listens: a FIFO or a huge file in the
// settings' place must neither block nor swell the program.
SettingsRead readSettings(const fs::path& file, Json& settings) {
    FileRead read = readRegularFile(file, paths::kMaxAppSettingsBytes);
    if (read.fault == FileReadFault::missing) return SettingsRead::missing;
    std::string why = read.message;
    std::optional<Json> parsed;
    // `why` keeps the read's message unless the parser replaces it with its own.
    if (read.contents) parsed = parseJson(*read.contents, &why);
    // Valid JSON of another kind, such as "[]", is reported as not an object.
    if (parsed && !parsed->is_object()) why = "is not a JSON object";
    if (!parsed || !parsed->is_object()) {
        std::fprintf(stderr, "%s: the settings file %s %s; it is left as it is.\n", program_invocation_short_name,
                     file.c_str(), why.c_str());
        return SettingsRead::unusable;
    }
    settings = std::move(*parsed);
    return SettingsRead::object;
}

// Temporary file beside the target, synced, then renamed over it.
bool writeAtomically(const fs::path& file, const std::string& contents) {
    std::error_code ec;
    // An error here is ignored, because mkstemp then fails in a missing folder and the write
    // returns false.
    fs::create_directories(file.parent_path(), ec);
    // The temporary file sits in the target's own folder, so the rename stays on one file system
    // and replaces the target in one step.
    std::string tmpl = (file.parent_path() / (file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    bool ok = true;
    std::size_t off = 0;
    // Short writes continue from the current offset and EINTR is retried. A write that returns 0
    // is treated as a failure.
    while (ok && off < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
        if (n > 0) off += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else ok = false;
    }
    ok = ok && ::fsync(fd) == 0;
    // close runs even after an earlier failure, so the descriptor is always released.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmpl.c_str(), file.c_str()) != 0) ok = false;
    // On any failure the temporary file is removed and the target keeps its old contents.
    if (!ok) {
        ::unlink(tmpl.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself durable. Its errors are ignored, because the new
    // file is already in place.
    int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

DefaultsMeasureDeviceID::DefaultsMeasureDeviceID(std::optional<fs::path> settingsFile) {
    const fs::path file = settingsFile ? *settingsFile : paths::appSettingsFile();
    Json settings = Json::object();
    const SettingsRead read = readSettings(file, settings);
    // A stored identifier is kept only when it is a string that canonicalUUID accepts; its
    // lower-case form is the one used.
    if (read == SettingsRead::object) {
        auto it = settings.find(kMeasureDeviceIdKey);
        if (it != settings.end() && it->is_string()) {
            if (auto id = canonicalUUID(it->get<std::string>())) {
                id_ = *id;
                return;
            }
        }
    }
    id_ = newRandomUUID();
    // A settings file that cannot be read as a JSON object is left alone rather than replaced:
    // the identifier then holds for this run only.
    if (read == SettingsRead::unusable) return;
    // Other keys of an existing settings object are kept. If the write fails, the new identifier
    // still serves this run.
    settings[kMeasureDeviceIdKey] = id_;
    writeAtomically(file, settings.dump(2) + "\n");
}

// --- location, version, overrides, assembly ---

bool measureLocationAuthorised() { return true; }

// For example, "1.2" and "45" give "1.2 (45)"; a given app version is returned as it is.
std::string measureAppVersion(const std::optional<std::string>& appVersion, const std::string& shortVersion,
                              const std::string& build) {
    if (appVersion) return *appVersion;
    return shortVersion + " (" + build + ")";
}

namespace {

bool isIPv4(const std::string& text) {
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('.', start);
        std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (piece.empty() || piece.size() > 3 || piece.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(piece) > 255)
            return false;
        ++parts;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts == 4;
}

// A variable that is set but empty gives an empty string, not nothing, so an override set to "" is
// warned about and ignored.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// The gateway named by the test hook.
class FixedGatewayFinder final : public GatewayFinding {
public:
    explicit FixedGatewayFinder(std::string address) : address_(std::move(address)) {}
    // Returns the same address whatever interface is asked about.
    std::optional<std::string> gateway(const std::string&) override { return address_; }

private:
    std::string address_;
};

// A gateway given by the test hook lives on loopback, not behind the Wi-Fi interface, so its
// pings are not bound to that interface.
class UnboundPinger final : public Pinging {
public:
    explicit UnboundPinger(std::shared_ptr<Pinging> inner) : inner_(std::move(inner)) {}
    std::optional<std::string> ping(const std::string& target, std::int64_t count, double interval,
                                    std::int64_t timeoutMs, const std::optional<std::string>&) override {
        // The interface name is dropped so the pings are not bound to the Wi-Fi interface.
        return inner_->ping(target, count, interval, timeoutMs, std::nullopt);
    }

private:
    std::shared_ptr<Pinging> inner_;
};

}  // namespace

MeasureOverrides measureOverridesFromEnvironment() {
    MeasureOverrides o;
    if (auto targets = env("FERROWAVE_MEASURE_TARGETS")) {
        const auto comma = targets->find(',');
        const std::string a = targets->substr(0, comma);
        const std::string b = comma == std::string::npos ? std::string() : targets->substr(comma + 1);
        if (comma != std::string::npos && isIPv4(a) && isIPv4(b))
            o.internetTargets = std::array<std::string, 2>{a, b};
        else
            std::fprintf(stderr, "FERROWAVE_MEASURE_TARGETS must be two IPv4 addresses joined by a comma; ignored\n");
    }
    if (auto gateway = env("FERROWAVE_MEASURE_GATEWAY")) {
        if (isIPv4(*gateway))
            o.gateway = *gateway;
        else
            std::fprintf(stderr, "FERROWAVE_MEASURE_GATEWAY must be an IPv4 address; ignored\n");
    }
    // Rejected values only print a warning, and the engine's defaults then apply.
    return o;
}

std::shared_ptr<MeasureEngine> makeLiveMeasureEngine(std::optional<std::string> appVersion,
                                                     std::shared_ptr<DeviceID> deviceID) {
    const std::string version = measureAppVersion(appVersion, FERROWAVE_MEASURE_SHORT_VERSION, FERROWAVE_MEASURE_BUILD);
    // With no identifier given, the settings file is read, and possibly written, at this point.
    if (!deviceID) deviceID = std::make_shared<DefaultsMeasureDeviceID>();
    const MeasureOverrides overrides = measureOverridesFromEnvironment();

    std::shared_ptr<GatewayFinding> gatewayFinder;
    std::shared_ptr<Pinging> pinger = std::make_shared<ProcessMeasurePinger>();
    // A gateway override replaces the resolver and unbinds the pinger, so both agree on reaching a
    // gateway outside the Wi-Fi interface.
    if (overrides.gateway) {
        gatewayFinder = std::make_shared<FixedGatewayFinder>(*overrides.gateway);
        pinger = std::make_shared<UnboundPinger>(pinger);
    } else {
        gatewayFinder = std::make_shared<WiFiGatewayResolver>(std::make_shared<SystemWiFiGatewayReader>());
    }
    // The default internet targets are used unless both override addresses were valid.
    return std::make_shared<MeasureEngine>(std::make_shared<WiFiLinkSampler>(), std::move(gatewayFinder),
                                           std::move(pinger), std::make_shared<SystemMeasureClock>(),
                                           std::move(deviceID), version, measureLocationAuthorised,
                                           overrides.internetTargets.value_or(kDefaultInternetTargets));
}

}  // namespace ferrowave
