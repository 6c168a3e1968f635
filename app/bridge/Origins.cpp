/*
 * Returns the web origins the bridge accepts. The two build-set origins and the capture set are
 * built once into function-local statics and returned by reference. The relay set is built fresh
 * for each port.
 */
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

bool isPlaceholderOrigin(const std::string& origin) {
    // The host ends the origin unless a port follows it.
    std::string host = origin.substr(origin.find("://") == std::string::npos ? 0 : origin.find("://") + 3);
    host = host.substr(0, host.find(':'));
    constexpr std::string_view suffix = ".invalid";
    return host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const std::set<std::string>& captureOrigins() {
    static const std::set<std::string> origins{webAppOrigin(), "http://127.0.0.1:8765", "http://localhost:8765"};
    return origins;
}

}  // namespace ferrowave
