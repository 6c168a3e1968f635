/*
 * Serves the local bridge's measuring routes. A request passes the Host check against the bridge's
 * own port, then the Origin check, and is then dispatched by method and path to the preflight, the
 * status answer or a measurement. measureResponse writes every answer and adds
 * Access-Control-Allow-Origin only for an origin that measureOriginAllowed accepts. parseBody
 * holds a POST body to exactly two keys. A POST runs the engine on this thread and maps its result
 * kind to a status code, with busy taken from both the engine and the caller's radioBusy flag.
 */
#include "app/measure/MeasureRoute.h"

#include <algorithm>

#include "app/bridge/Origins.h"

namespace ferrowave {

namespace {

// Lower-cases ASCII only, so header values compare without locale effects; every other byte passes
// through unchanged.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The host name of the web application's origin: after the scheme, before any port.
std::string webAppHost() {
    std::string_view origin = webAppOrigin();
    constexpr std::string_view scheme = "https://";
    if (origin.substr(0, scheme.size()) == scheme) origin.remove_prefix(scheme.size());
    return std::string(origin.substr(0, origin.find(':')));
}

bool validRequestId(const std::string& id) {
    // An empty id and one over 64 characters are both refused before any character is looked at.
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

struct MeasureBody {
    std::int64_t dwellMs;
    std::string requestId;
};

std::optional<MeasureBody> parseBody(std::string_view body) {
    auto json = parseJson(body);
    // An extra key makes size() differ from 2 and is refused even when both expected keys are
    // present.
    if (!json || !json->is_object() || json->size() != 2) return std::nullopt;
    auto dwell = json->find("dwellMs");
    auto id = json->find("requestId");
    if (dwell == json->end() || id == json->end()) return std::nullopt;
    // Only a number written as an integer: 5000.0 and 5e3 are refused like true and "5000".
    if (!dwell->is_number_integer()) return std::nullopt;
    std::int64_t ms = 0;
    // Non-negative integers parse as unsigned, so a large one is capped at 15000 before the cast;
    // a value above INT64_MAX therefore cannot wrap to a negative dwell.
    if (dwell->is_number_unsigned()) {
        auto u = dwell->get<std::uint64_t>();
        if (u > 15000) return std::nullopt;
        ms = static_cast<std::int64_t>(u);
    } else {
        ms = dwell->get<std::int64_t>();
    }
    // The accepted dwell runs from 3000 to 15000 ms inclusive: 2999 and -1 are refused here, and
    // 15001 is already refused above when unsigned.
    if (ms < 3000 || ms > 15000) return std::nullopt;
    if (!id->is_string()) return std::nullopt;
    std::string requestId = id->get<std::string>();
    if (!validRequestId(requestId)) return std::nullopt;
    return MeasureBody{ms, std::move(requestId)};
}

Json errorBody(const char* code) { return Json{{"error", code}}; }

}  // namespace

bool measureOriginAllowed(std::string_view origin) {
    // The three exact origins are accepted before any pattern matching.
    if (origin == webAppOrigin() || origin == "http://127.0.0.1:8765" || origin == "http://localhost:8765") return true;
    constexpr std::string_view scheme = "https://";
    const std::string host = webAppHost();
    // Checking the length first keeps begin()+24 and substr(26) in range. For a 5-character host,
    // only a 8 + 24 + 2 + 5 = 39-character origin goes on.
    if (origin.size() != scheme.size() + 24 + 2 + host.size()) return false;
    if (origin.substr(0, scheme.size()) != scheme) return false;
    std::string_view rest = origin.substr(scheme.size());
    if (!std::all_of(rest.begin(), rest.begin() + 24, isLowerHex)) return false;
    return rest.substr(24, 2) == "--" && rest.substr(26) == host;
}

void measureResponse(int fd, std::string_view status, const Json& body, const std::optional<std::string>& origin,
                     bool preflight, bool privateNetwork) {
    // nlohmann's objects keep their keys sorted, so dump() writes them in order at every level.
    const std::string bytes = status.substr(0, 3) == "204" ? std::string() : serializeOrEmptyObject(body);
    std::string head = "HTTP/1.1 " + std::string(status) + "\r\n";
    head += "Content-Type: application/json; charset=utf-8\r\n";
    head += "Cache-Control: no-store\r\n";
    head += "Vary: Origin\r\n";
    head += "Connection: close\r\n";
    // The caller passes only an allowed origin; without this line a browser withholds the answer
    // from the page.
    if (origin) head += "Access-Control-Allow-Origin: " + *origin + "\r\n";
    if (preflight) {
        head += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
        head += "Access-Control-Allow-Headers: Content-Type\r\n";
        head += "Access-Control-Max-Age: 600\r\n";
        // Sent only when the preflight asked for private-network access.
        if (privateNetwork) head += "Access-Control-Allow-Private-Network: true\r\n";
    }
    head += "Content-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
    writeAll(fd, head);
    writeAll(fd, bytes);
}

bool handleMeasureRoute(const LocalRequest& request, int fd, std::uint16_t port, Measuring& engine, bool radioBusy) {
    // Returning false leaves other paths to the caller; every branch below writes an answer and
    // returns true.
    if (request.path != "/measure" && request.path != "/measure/status") return false;

    const std::optional<std::string> originHeader = request.header("origin");
    // origin holds the header only when it is allowed. A missing header and a refused one both
    // give nothing here; originHeader tells them apart below.
    const std::optional<std::string> origin =
        originHeader && measureOriginAllowed(*originHeader) ? originHeader : std::nullopt;
    auto reply = [&](std::string_view status, const Json& body) { measureResponse(fd, status, body, origin); };

    const std::string host = request.header("host").value_or("");
    const std::string portText = std::to_string(port);
    // Host must be the loopback address or localhost with the bridge's own port, e.g.
    // "localhost:7099" for port 7099. A missing Host becomes "" and is refused.
    if (host != "127.0.0.1:" + portText && host != "localhost:" + portText) {
        reply("403 Forbidden", errorBody("forbidden"));
        return true;
    }
    // A present but unlisted Origin is refused on both paths, while a request with no Origin at
    // all may still read the status.
    if (originHeader && !origin) {
        reply("403 Forbidden", errorBody("forbidden"));
        return true;
    }

    if (request.method == "OPTIONS") {
        // A preflight needs an allowed origin and is answered for either path before the method
        // checks below.
        if (!origin) {
            reply("403 Forbidden", errorBody("forbidden"));
            return true;
        }
        // The private-network request header is compared with "true" case-insensitively.
        const bool privateNetwork = lowered(request.header("access-control-request-private-network").value_or("")) == "true";
        measureResponse(fd, "204 No Content", Json::object(), origin, true, privateNetwork);
        return true;
    }

    if (request.path == "/measure/status" && request.method == "GET") {
        // These are the same two conditions that make a POST answer 409.
        const bool busy = engine.isBusy() || radioBusy;
        reply("200 OK", Json{{"service", "ferrowave-measure"},
                             {"version", 1},
                             {"supported", true},
                             {"busy", busy},
                             {"locationAuthorised", engine.locationAuthorised()},
                             {"app", {{"version", MeasureEngine::text(engine.appVersion())}}}});
        return true;
    }

    // This covers any non-GET method on /measure/status and anything but POST on /measure.
    if (request.path != "/measure" || request.method != "POST") {
        reply("405 Method Not Allowed", errorBody("methodNotAllowed"));
        return true;
    }

    // A POST needs an allowed Origin, although a request without one passed the earlier check.
    if (!origin) {
        reply("403 Forbidden", errorBody("forbidden"));
        return true;
    }
    // Only the bare media type is accepted, case aside: a parameter such as "; charset=utf-8"
    // makes it differ and gives 415.
    if (lowered(request.header("content-type").value_or("")) != "application/json") {
        reply("415 Unsupported Media Type", errorBody("unsupportedMediaType"));
        return true;
    }
    const auto body = parseBody(request.body);
    if (!body) {
        reply("400 Bad Request", errorBody("badRequest"));
        return true;
    }
    // Refuses at once when busy; the engine may still report busy itself, which maps to the same
    // 409.
    if (radioBusy || engine.isBusy()) {
        reply("409 Conflict", errorBody("busy"));
        return true;
    }

    // Runs on this thread; nothing is written until the engine returns.
    MeasureResult result = engine.measure(body->dwellMs, body->requestId);
    switch (result.kind) {
        case MeasureResult::Kind::complete: reply("200 OK", result.json); break;
        case MeasureResult::Kind::notOnWiFi: reply("422 Unprocessable Entity", errorBody("notOnWiFi")); break;
        case MeasureResult::Kind::failed: reply("500 Internal Server Error", errorBody("measureFailed")); break;
        case MeasureResult::Kind::busy: reply("409 Conflict", errorBody("busy")); break;
    }
    return true;
}

}  // namespace ferrowave
