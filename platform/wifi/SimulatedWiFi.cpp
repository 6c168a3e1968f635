// A radio described by a JSON file. The file is read again whenever it changes, so a running
// program (and an end-to-end test) can be shown a different environment without a restart.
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
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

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

std::optional<Channel> channelOf(const Json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_object()) fail(where, std::string("\"") + key + "\" must be an object or null");
    Channel c;
    c.number = get<int>(*it, "number", 0, where + "." + key);
    c.band = get<int>(*it, "band", 0, where + "." + key);
    c.width = get<int>(*it, "width", 0, where + "." + key);
    return c;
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
            for (const auto& c : *sc) {
                Json wrapper = {{"c", c}};
                if (auto ch = channelOf(wrapper, "c", where + ".supportedChannels")) st.supportedChannels.push_back(*ch);
            }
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

Environment loadEnvironment(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path.string(), "cannot be read");
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = parseJson(ss.str());
    if (!doc) fail(path.string(), "is not valid JSON");
    return parseEnvironment(*doc, path.string());
}

class SimulatedWiFi final : public WiFiClient {
public:
    explicit SimulatedWiFi(fs::path path) : path_(std::move(path)) {
        env_ = loadEnvironment(path_);
        std::error_code ec;
        stamp_ = fs::last_write_time(path_, ec);
    }

    std::string backendName() const override { return "simulated"; }

    std::optional<InterfaceState> interfaceState() override {
        std::lock_guard lock(mutex_);
        refresh();
        return env_.interface;
    }

    ScanResult scan() override {
        std::lock_guard lock(mutex_);
        refresh();
        if (reloadError_) return ScanResult{{}, reloadError_};
        if (!env_.interface) return ScanResult{{}, std::string("no Wi-Fi interface")};
        if (env_.scanError) return ScanResult{{}, env_.scanError};
        return ScanResult{env_.networks, std::nullopt};
    }

private:
    void refresh() {
        std::error_code ec;
        auto stamp = fs::last_write_time(path_, ec);
        if (ec || stamp == stamp_) return;
        stamp_ = stamp;
        try {
            env_ = loadEnvironment(path_);
            reloadError_.reset();
        } catch (const std::exception& e) {
            reloadError_ = e.what();
        }
    }

    fs::path path_;
    std::mutex mutex_;
    Environment env_;
    fs::file_time_type stamp_{};
    std::optional<std::string> reloadError_;
};

}  // namespace

std::shared_ptr<WiFiClient> makeSimulatedWiFi(const fs::path& environmentFile) {
    return std::make_shared<SimulatedWiFi>(environmentFile);
}

}  // namespace ferrowave::wifi
