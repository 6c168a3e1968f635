#include "app/bridge/Origins.h"

namespace ferrowave {

const std::string& webAppOrigin() {
    static const std::string origin = FERROWAVE_WEB_ORIGIN;
    return origin;
}

const std::string& webSiteOrigin() {
    static const std::string origin = FERROWAVE_SITE_ORIGIN;
    return origin;
}

std::set<std::string> wlanPiRelayOrigins(std::uint16_t port) {
    return {webAppOrigin(), webSiteOrigin(), "http://127.0.0.1:" + std::to_string(port)};
}

std::string webAppHome() { return webAppOrigin() + "/"; }

const std::set<std::string>& captureOrigins() {
    static const std::set<std::string> origins{webAppOrigin(), "http://127.0.0.1:8765", "http://localhost:8765"};
    return origins;
}

}  // namespace ferrowave
