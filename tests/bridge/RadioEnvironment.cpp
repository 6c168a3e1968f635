#include "tests/bridge/RadioEnvironment.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "common/Json.h"

namespace ferrowave::test {

void writeRadioEnvironment(const std::filesystem::path& file, std::size_t networks) {
    std::ifstream in(std::filesystem::path(FERROWAVE_DEMO_ENVIRONMENT), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto demo = parseJson(text);
    if (!demo || !demo->contains("networks") || (*demo)["networks"].empty())
        throw std::runtime_error("the demo radio environment cannot be read");
    const Json base = (*demo)["networks"];
    Json out = *demo;
    Json list = Json::array();
    for (std::size_t i = 0; i < networks; ++i) {
        Json n = base[i % base.size()];
        // The source's OUI stays (so vendors resolve); the low three bytes count the copies, and
        // the first copy of each source keeps its own address so the current link is still found.
        if (i >= base.size()) {
            std::string bssid = n["bssid"].get<std::string>().substr(0, 9);
            char low[9];
            std::snprintf(low, sizeof low, "%02x:%02x:%02x", unsigned(i >> 16 & 0xFF), unsigned(i >> 8 & 0xFF),
                          unsigned(i & 0xFF));
            n["bssid"] = bssid + low;
            if (n["ssid"].is_string()) n["ssid"] = n["ssid"].get<std::string>() + " " + std::to_string(i);
        }
        list.push_back(std::move(n));
    }
    out["networks"] = std::move(list);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << out.dump();
}

}  // namespace ferrowave::test
