#pragma once
// The web origins the bridge answers.
#include <cstdint>
#include <set>
#include <string>

namespace ferrowave {

// The web application's https origin (a build setting), without a trailing "/".
const std::string& webAppOrigin();
// The web application's home address: its origin followed by "/".
std::string webAppHome();
// Whether `origin` is one of the build's ".invalid" placeholders: a build made without its real
// addresses, whose links lead nowhere.
bool isPlaceholderOrigin(const std::string& origin);
// The public web site's https origin (a build setting).
const std::string& webSiteOrigin();
// The origins allowed on the WLAN Pi relay listening on `port`: the web application's, the web
// site's and the relay page's own, "http://127.0.0.1:<port>".
std::set<std::string> wlanPiRelayOrigins(std::uint16_t port);
// The origins allowed on the /capture/ routes and given CORS by respond(): the web
// application's origin, "http://127.0.0.1:8765" and "http://localhost:8765".
const std::set<std::string>& captureOrigins();

}  // namespace ferrowave
