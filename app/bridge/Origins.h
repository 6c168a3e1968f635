#pragma once
// The web origins the bridge answers.
#include <set>
#include <string>

namespace ferrowave {

// The web application's https origin (a build setting), without a trailing "/".
const std::string& webAppOrigin();
// The web application's home address: its origin followed by "/".
std::string webAppHome();
// The origins allowed on the /capture/ routes and given CORS by respond(): the web
// application's origin, "http://127.0.0.1:8765" and "http://localhost:8765".
const std::set<std::string>& captureOrigins();

}  // namespace ferrowave
