#pragma once
// The bridge's /measure and /measure/status routes: the Host and Origin rules, the preflight,
// the request body rules and the answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/LocalHttp.h"
#include "app/measure/MeasureEngine.h"
#include "common/Json.h"

namespace ferrowave {

// Serves "/measure" and "/measure/status" completely and answers true; writes nothing and
// answers false for every other path. Never closes the socket.
bool handleMeasureRoute(const LocalRequest& request, int fd, std::uint16_t port, Measuring& engine, bool radioBusy);

// The web application's origin, the two development origins, and the web application's deploy
// previews ("https://" + 24 lower-case hex digits + "--" + the web application's host).
bool measureOriginAllowed(std::string_view origin);

// Writes one whole answer: sorted compact JSON (none on 204), the fixed head lines, CORS for an
// allowed origin and, on the preflight, the preflight lines.
void measureResponse(int fd, std::string_view status, const Json& body = Json::object(),
                     const std::optional<std::string>& origin = std::nullopt, bool preflight = false,
                     bool privateNetwork = false);

}  // namespace ferrowave
