// A radio described by a JSON file. The file is read again whenever it changes, so a running
// program (and an end-to-end test) can be shown a different environment without a restart.
// "powerOn": false plays a radio switched off: the interface is there with no link, and a scan
// fails, as the live layer reports it.
//
// {
//   "interface": null | {"name", "powerOn", "bssid", "ssid", "rssi", "noise", "txRateMbps",
//                        "activePhyMode", "channel", "supportedChannels", "security" (raw)},
//   "scanError": null | "text",
//   "networks": [{"bssid", "ssid", "rssi", "noise", "channel", "informationElements" (hex),
//                 "countryCode", "beaconInterval", "phyModes": [raw], "securities": [raw]}]
// }
// A channel is {"number", "band" (1, 2, 3), "width" (1..4)}. Absent keys take empty values; other
// keys (such as a network's "source", naming the capture its element bytes were taken from) are
// ignored.
#include <time.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "common/FileRead.h"
#include "common/Json.h"
#include "platform/wifi/WiFi.h"

namespace ferrowave::wifi {
namespace fs = std::filesystem;

namespace {

struct Environment {
    std::optional<InterfaceState> interface;
    std::optional<std::string> scanError;
    std::vector<ScannedNetwork> networks;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw std::runtime_error(where + ": " + what);
}

template <typename T>
T get(const Json& obj, const char* key, const T& fallback, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    try {
        return it->get<T>();
    } catch (const Json::exception&) {
        fail(where, std::string("\"") + key + "\" has the wrong type");
    }
}

std::optional<std::string> optString(const Json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) fail(where, std::string("\"") + key + "\" must be a string or null");
    return it->get<std::string>();
}

std::optional<Channel> channelFrom(const Json& value, const std::string& where) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) fail(where, "must be an object or null");
    Channel c;
    c.number = get<int>(value, "number", 0, where);
    c.band = get<int>(value, "band", 0, where);
    c.width = get<int>(value, "width", 0, where);
    return c;
}

std::optional<Channel> channelOf(const Json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    return channelFrom(*it, where + "." + key);
}

std::vector<std::uint8_t> fromHex(const std::string& hex, const std::string& where) {
    std::string digits;
    for (char ch : hex)
        if (!std::isspace(static_cast<unsigned char>(ch)) && ch != ':') digits.push_back(ch);
    if (digits.size() % 2 != 0) fail(where, "informationElements has an odd number of hex digits");
    std::vector<std::uint8_t> out;
    out.reserve(digits.size() / 2);
    auto nibble = [&](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        fail(where, "informationElements holds a character that is not hexadecimal");
    };
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    return out;
}

Environment parseEnvironment(const Json& doc, const std::string& file) {
    if (!doc.is_object()) fail(file, "the environment must be a JSON object");
    Environment env;
    env.scanError = optString(doc, "scanError", file);
    if (auto it = doc.find("interface"); it != doc.end() && !it->is_null()) {
        const std::string where = file + ": interface";
        if (!it->is_object()) fail(where, "must be an object or null");
        InterfaceState st;
        st.name = get<std::string>(*it, "name", "wlan0", where);
        st.powerOn = get<bool>(*it, "powerOn", true, where);
        st.bssid = optString(*it, "bssid", where);
        st.ssid = optString(*it, "ssid", where);
        st.rssi = get<int>(*it, "rssi", 0, where);
        st.noise = get<int>(*it, "noise", 0, where);
        st.txRateMbps = get<double>(*it, "txRateMbps", 0.0, where);
        st.activePHYMode = static_cast<PhyMode>(get<int>(*it, "activePhyMode", 0, where));
        st.channel = channelOf(*it, "channel", where);
        if (auto sec = it->find("security"); sec != it->end() && !sec->is_null())
            st.security = static_cast<Security>(get<int>(*it, "security", 0, where));
        if (auto sc = it->find("supportedChannels"); sc != it->end() && !sc->is_null()) {
            if (!sc->is_array()) fail(where, "\"supportedChannels\" must be an array");
            for (const auto& c : *sc)
                if (auto ch = channelFrom(c, where + ".supportedChannels")) st.supportedChannels.push_back(*ch);
        }
        env.interface = st;
    }
    if (auto it = doc.find("networks"); it != doc.end() && !it->is_null()) {
        if (!it->is_array()) fail(file, "\"networks\" must be an array");
        std::size_t index = 0;
        for (const auto& n : *it) {
            const std::string where = file + ": networks[" + std::to_string(index++) + "]";
            if (!n.is_object()) fail(where, "must be an object");
            ScannedNetwork net;
            net.bssid = optString(n, "bssid", where);
            net.ssid = optString(n, "ssid", where);
            net.rssi = get<int>(n, "rssi", 0, where);
            net.noise = get<int>(n, "noise", 0, where);
            net.channel = channelOf(n, "channel", where);
            if (auto ies = optString(n, "informationElements", where)) net.informationElements = fromHex(*ies, where);
            net.countryCode = optString(n, "countryCode", where);
            net.beaconInterval = get<int>(n, "beaconInterval", 0, where);
            for (int m : get<std::vector<int>>(n, "phyModes", {}, where)) net.phyModes.push_back(static_cast<PhyMode>(m));
            for (int s : get<std::vector<int>>(n, "securities", {}, where)) net.securities.push_back(static_cast<Security>(s));
            env.networks.push_back(std::move(net));
        }
    }
    return env;
}

// A file whose last change is younger than this may still change within the same tick of the
// file system's clock and keep its time stamps (and, rewritten in place, its size): it is read
// again on the next look until a read comes this long after its last change.
constexpr std::int64_t kSettleNs = 2'000'000'000;

std::int64_t nowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// One look at the environment file.
struct Look {
    std::optional<FileIdentity> identity;     // nothing: the file could not be found
    std::optional<std::size_t> contentHash;   // when its bytes were read
    std::shared_ptr<const Environment> env;   // nothing: the file cannot be used
    // What a scan gives while the file stays as it is: one result, shared by every such scan.
    std::shared_ptr<const ScanResult> scan;
    std::string error;                        // the loader's message when there is no env
    bool settled = false;                     // any later change will show in the identity
};

// What a scan of an environment gives; `env` is nothing when the file cannot be used.
ScanResult scanOf(const Environment* env) {
    if (!env || !env->interface) return ScanResult{{}, std::string("no Wi-Fi interface")};
    if (!env->interface->powerOn) return ScanResult{{}, std::string("the Wi-Fi interface is powered off")};
    if (env->scanError) return ScanResult{{}, env->scanError};
    return ScanResult{env->networks, std::nullopt};
}

Look lookAt(const fs::path& path, const Look* previous) {
    Look look;
    FileRead read = readRegularFile(path, kMaxEnvironmentFileBytes);
    look.identity = read.identity;
    look.settled = !read.identity || nowNs() - read.identity->changedNs >= kSettleNs;
    if (!read.contents) {
        look.error = path.string() + ": " + read.message;
        return look;
    }
    look.contentHash = std::hash<std::string_view>{}(*read.contents);
    if (previous && previous->contentHash == look.contentHash) {
        look.env = previous->env;
        look.error = previous->error;
        look.scan = previous->scan;
        return look;
    }
    std::string why;
    auto doc = parseJson(*read.contents, &why);
    if (!doc) {
        look.error = path.string() + ": " + why;
        return look;
    }
    try {
        look.env = std::make_shared<const Environment>(parseEnvironment(*doc, path.string()));
        look.scan = std::make_shared<const ScanResult>(scanOf(look.env.get()));
    } catch (const std::exception& e) {
        look.error = e.what();
    }
    return look;
}

void reportToStandardError(const std::string& message) {
    std::cerr << program_invocation_short_name << ": the changed Wi-Fi environment cannot be used: " << message
              << std::endl;
}

// What the radio tells while switched off: its name and abilities, no link.
InterfaceState poweredOff(const InterfaceState& described) {
    InterfaceState off;
    off.name = described.name;
    off.powerOn = false;
    off.supportedChannels = described.supportedChannels;
    return off;
}

class SimulatedWiFi final : public WiFiClient {
public:
    SimulatedWiFi(fs::path path, EnvironmentFaultReporter report)
        : path_(std::move(path)), report_(report ? std::move(report) : reportToStandardError) {
        auto first = std::make_shared<const Look>(lookAt(path_, nullptr));
        if (!first->env) throw std::runtime_error(first->error);
        current_ = std::move(first);
    }

    std::string backendName() const override { return "simulated"; }

    std::optional<InterfaceState> interfaceState() override {
        auto look = refresh();
        if (!look->env || !look->env->interface) return std::nullopt;
        if (!look->env->interface->powerOn) return poweredOff(*look->env->interface);
        return look->env->interface;
    }

    ScanResult scan() override { return *sharedScan(); }

    std::shared_ptr<const ScanResult> sharedScan() override {
        auto look = refresh();
        if (look->scan) return look->scan;
        return std::make_shared<const ScanResult>(scanOf(look->env.get()));
    }

private:
    // The environment as the file holds it now. The file is opened and read with no lock held,
    // so a slow or hostile file stalls only the caller that reads it.
    std::shared_ptr<const Look> refresh() {
        std::shared_ptr<const Look> seen;
        std::uint64_t ticket;
        {
            std::lock_guard lock(mutex_);
            seen = current_;
            ticket = ++tickets_;
        }
        if (seen->settled && identityOf(path_) == seen->identity) return seen;

        auto fresh = std::make_shared<const Look>(lookAt(path_, seen.get()));
        bool tell = false;
        {
            std::lock_guard lock(mutex_);
            // Looks that overlap are kept in the order they began; a later look saw a file at
            // least as new.
            if (ticket > installed_) {
                installed_ = ticket;
                const Look& before = *current_;
                tell = !fresh->env && (before.env || before.error != fresh->error ||
                                       before.contentHash != fresh->contentHash);
                current_ = fresh;
            }
        }
        if (tell) report_(fresh->error);
        return fresh;
    }

    const fs::path path_;
    const EnvironmentFaultReporter report_;
    std::mutex mutex_;
    std::shared_ptr<const Look> current_;
    std::uint64_t tickets_ = 0;
    std::uint64_t installed_ = 0;
};

}  // namespace

std::shared_ptr<WiFiClient> makeSimulatedWiFi(const fs::path& environmentFile, EnvironmentFaultReporter report) {
    return std::make_shared<SimulatedWiFi>(environmentFile, std::move(report));
}

}  // namespace ferrowave::wifi
