// The WLAN Pi's routes on the loopback bridge, the allow-list of the Pi's API, the token scrubber
// and the proxy behind the relay page. Every call that leaves here goes through a PiTransport,
// which reaches the Pi only over its USB link.
#include <set>

#include "app/bridge/Origins.h"
#include "app/pi/PiBridge.h"
#include "common/Utf8.h"

namespace ferrowave {

namespace {

constexpr const char* kForbidden = "Forbidden";
constexpr const char* kJsonObjectRequired = "JSON object required";
constexpr const char* kPairFirst = "Pair WLAN Pi first";
constexpr const char* kNeedsPairing = "WLAN Pi needs pairing";
constexpr const char* kRelayNotPluggedIn = "WLAN Pi not plugged in";
constexpr const char* kNotResponding = "Pi not responding";

PiBridgeResponse refusal(int status, const char* message) {
    return PiBridgeResponse::json(status, Json{{"error", message}});
}

bool success(int status) { return status >= 200 && status <= 299; }
bool idempotent(const std::string& method) { return method == "GET"; }

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// An empty body, or one whose top level is a JSON object.
bool emptyOrJsonObject(const std::string& body) {
    if (body.empty()) return true;
    const auto parsed = parseJson(body);
    return parsed && parsed->is_object();
}

// "[A-Za-z0-9][A-Za-z0-9._-]*", the whole text.
bool captureIdentifier(std::string_view id) {
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (id.empty() || !alnum(id.front())) return false;
    for (char c : id) {
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

// "/captures/<identifier><suffix>", the whole path.
bool captureCall(const std::string& path, std::string_view suffix) {
    constexpr std::string_view prefix = "/captures/";
    if (!startsWith(path, prefix) || path.size() < prefix.size() + suffix.size()) return false;
    if (path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    return captureIdentifier(std::string_view(path).substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

}  // namespace

bool PiBridge::allowed(const std::string& method, const std::string& path) {
    static const std::set<std::string> fixedRoutes{
        "GET /status",          "GET /connected-network",   "GET /captures/current",     "GET /diagnostics",
        "GET /performance/status", "GET /performance/current", "POST /performance/start", "POST /performance/stop",
        "POST /performance/speedtest", "POST /pairing/forget", "POST /scan",             "POST /captures",
    };
    if (path.find_first_of("?#") != std::string::npos) return false;
    if (fixedRoutes.count(method + " " + path)) return true;
    if (method == "POST") return captureCall(path, "/stop");
    if (method == "GET") return captureCall(path, "/download");
    return false;
}

PiBridgeResponse PiBridge::scrub(PiBridgeResponse answer, const std::string& secret) {
    if (secret.empty() || !isValidUtf8(answer.body)) return answer;
    std::size_t at = answer.body.find(secret);
    if (at == std::string::npos) return answer;
    std::string out;
    std::size_t from = 0;
    for (; at != std::string::npos; at = answer.body.find(secret, from)) {
        out.append(answer.body, from, at - from).append("[redacted]");
        from = at + secret.size();
    }
    out.append(answer.body, from, std::string::npos);
    answer.body = std::move(out);
    return answer;
}

void PiBridge::setBridgePort(std::uint16_t port) { bridgePort_ = port; }

std::optional<PiBridgeResponse> PiBridge::handle(const std::string& method, const std::string& path,
                                                 const std::string& target,
                                                 const std::map<std::string, std::string>& headers,
                                                 const std::string& body) {
    const bool underPi = startsWith(path, "/pi/");
    if (!underPi && path != "/app/pair" && path != "/wifi/current" && path != "/capabilities") return std::nullopt;

    auto header = [&](const char* name) -> std::optional<std::string> {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    };
    const std::string port = std::to_string(bridgePort_.load());
    const std::string host = header("host").value_or("");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) return refusal(403, kForbidden);
    if (header("origin") != webAppOrigin()) return refusal(403, kForbidden);
    if (!target.empty() && target != path) return refusal(403, kForbidden);

    if (method == "OPTIONS") {
        const std::string asked = header("access-control-request-method").value_or("");
        const bool ok = (path == "/app/pair" && asked == "POST") ||
                        ((path == "/wifi/current" || path == "/capabilities") && asked == "GET") ||
                        (underPi && allowed(asked, path.substr(3)));
        if (!ok) return refusal(403, kForbidden);
        return PiBridgeResponse{204, "", kPiJsonContentType};
    }
    const auto methodNotAllowed = [] { return refusal(405, "Method not allowed"); };
    if (path == "/wifi/current") {
        if (method != "GET") return methodNotAllowed();
        return PiBridgeResponse::json(200, wifi_->value());
    }
    if (path == "/capabilities") {
        if (method != "GET") return methodNotAllowed();
        return PiBridgeResponse::json(200, Json{{"pi", true}});
    }
    if (path == "/app/pair") {
        if (method != "POST") return methodNotAllowed();
        return pair(body);
    }
    const std::string piPath = path.substr(3);
    if (!allowed(method, piPath)) return refusal(403, kForbidden);
    if (!emptyOrJsonObject(body)) return refusal(400, kJsonObjectRequired);
    const auto token = tokens_->load();
    if (!token) return refusal(401, kPairFirst);
    return scrub(forward(method, piPath, body, token), *token);
}

PiBridgeResponse PiBridge::relay(const std::string& method, const std::string& path, const std::string& body) {
    if (!allowed(method, path)) return refusal(403, kForbidden);
    if (!emptyOrJsonObject(body)) return refusal(400, kJsonObjectRequired);
    const auto token = tokens_->load();
    // Without a token nothing the page asked for is sent: a bare probe tells whether the Pi is there.
    const std::string sentMethod = token ? method : "GET";
    const std::string sentPath = token ? path : "/status";
    const std::string sentBody = token ? body : "";

    bool timedOut = false;
    bool sentWithoutAnswer = false;
    for (const auto& base : bases_) {
        PiBridgeResponse answer;
        try {
            answer = relayTransport_->send(base, sentMethod, sentPath, sentBody, token);
        } catch (const PiTransportError& e) {
            if (e.timedOut()) timedOut = true;
            // Both bases are the same Pi: a call that may have run there is not run twice.
            if (!idempotent(sentMethod) && e.requestSent()) {
                sentWithoutAnswer = true;
                break;
            }
            continue;
        } catch (const std::exception&) {
            if (!idempotent(sentMethod)) {
                sentWithoutAnswer = true;
                break;
            }
            continue;
        }
        if (!token) {
            setConnection(true, false);
            return refusal(401, kNeedsPairing);
        }
        if (answer.status == 401 || answer.status == 403) {
            setConnection(true, false);
            auto rejected = refusal(answer.status, kNeedsPairing);
            rejected.readableRefusal = true;
            return rejected;
        }
        // A Pi that fails the call has not shown that it works: the state stays as it was, and
        // the next probe decides.
        if (answer.status < 500) setConnection(true, true);
        if (method == "POST" && path == "/pairing/forget" && success(answer.status)) {
            tokens_->remove();
            setConnection(true, false);
        }
        return scrub(std::move(answer), *token);
    }
    if (sentWithoutAnswer || (timedOut && localLinkPresent_())) {
        setNotResponding();
        return refusal(504, kNotResponding);
    }
    setConnection(false, false);
    return refusal(502, kRelayNotPluggedIn);
}

}  // namespace ferrowave
