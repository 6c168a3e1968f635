/*
 * Serves the loopback relay. For each connection's request, serve asks handle for an answer and
 * writes head plus body; when the bridge streamed a large Pi answer through RelayStream, serve
 * only closes the chunked body. handle checks Host, Origin and target first. It then routes to the
 * preflight, the page files, pairing, the status record or the bridge's relay of an API path. head
 * adds CORS fields only for allowed origins, built from the same listening port that handle uses,
 * so the two agree on which origins count.
 */
#include "app/pi/WlanPiRelayServer.h"

#include <syslog.h>

#include <cerrno>
#include <set>

#include "app/bridge/LoopbackServer.h"
#include "app/bridge/Origins.h"
#include "common/FileRead.h"
#include "platform/paths/Paths.h"

namespace ferrowave {

namespace {

// Its length includes the trailing slash, and handle cuts one character less, so the call path
// keeps its leading slash: "/api/wlanpi/v1/status" becomes "/status".
constexpr std::string_view kApiPrefix = "/api/wlanpi/v1/";
constexpr const char* kEnterCode = "Enter the 6 digit code shown on WLAN Pi";
// The page files are small; anything larger standing in their place is not served.
constexpr std::size_t kMaxPageFile = 1024 * 1024;

// Every refusal the relay makes itself is a JSON object with an "error" text, at the given status.
PiBridgeResponse relayError(int status, const char* message) {
    return PiBridgeResponse::json(status, Json{{"error", message}});
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces and tabs only; a text of nothing but those becomes empty.
std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Every requested header is Content-Type (or none is requested).
bool onlyContentType(const std::string& requested) {
    const std::string all = lower(requested);
    std::size_t from = 0;
    // Splits the lower-cased list at commas and skips empty pieces, so "" and "Content-Type," pass
    // while "content-type, x-token" fails. The loop runs until from passes the size, so the piece
    // after the last comma is checked too.
    while (from <= all.size()) {
        std::size_t comma = all.find(',', from);
        if (comma == std::string::npos) comma = all.size();
        const std::string piece = all.substr(from, comma - from);
        if (!piece.empty() && trimmed(piece) != "content-type") return false;
        from = comma + 1;
    }
    return true;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: break;
    }
    // A status without its own phrase gets its class's phrase: 418 becomes "Client Error".
    if (status >= 200 && status < 300) return "Success";
    if (status >= 300 && status < 400) return "Redirection";
    if (status >= 400 && status < 500) return "Client Error";
    return "Server Error";
}

}  // namespace

std::filesystem::path wlanPiRelayResources() { return paths::resourceDir() / "WlanPiRelay"; }

WlanPiRelayServer::WlanPiRelayServer(PiBridge& bridge, std::uint16_t port,
                                     std::optional<std::filesystem::path> resources)
    : bridge_(bridge), port_(port), resources_(std::move(resources)) {}

WlanPiRelayServer::~WlanPiRelayServer() { stop(); }

bool WlanPiRelayServer::start() {
    // A second start while already listening changes nothing.
    if (server_) return true;
    LoopbackServer::Limits limits;
    limits.send.grace = std::chrono::seconds(5);
    limits.ownUserOnly = true;  // other local accounts get nothing, whatever headers they send
    // Requests are collected by the server's reader, so slow and silent peers hold no thread
    // here either.
    auto server = std::make_unique<LoopbackServer>(
        port_, [this](LoopbackServer::Exchange& e) { serve(e.request(), e.fd()); }, limits);
    // Cleared first, so the logged number comes from this failed start and not from an earlier
    // call.
    errno = 0;
    if (!server->start()) {
        const int error = errno;
        syslog(LOG_WARNING, "WLAN Pi relay could not listen on 127.0.0.1:%u (error %d). The app bridge remains available.",
               static_cast<unsigned>(port_), error);
        return false;
    }
    // Stored before the server is kept, so boundPort() reports the port the system chose when
    // port_ is 0.
    boundPort_ = server->port();
    server_ = std::move(server);
    return true;
}

void WlanPiRelayServer::stop() { server_.reset(); }

std::optional<std::uint16_t> WlanPiRelayServer::boundPort() const {
    const auto port = boundPort_.load();
    if (port == 0) return std::nullopt;
    return port;
}

// Until start() succeeds this is the configured port; handle and head both build the expected Host
// and allowed origins from this value.
std::uint16_t WlanPiRelayServer::listeningPort() const { return boundPort().value_or(port_); }

PiBridgeResponse WlanPiRelayServer::handle(const LocalRequest& request, PiAnswerSink* client) const {
    const std::uint16_t port = listeningPort();
    const std::string ownOrigin = "http://127.0.0.1:" + std::to_string(port);
    const auto origin = request.header("origin");
    const std::string& method = request.method;
    const std::string& path = request.path;

    if (request.header("host") != "127.0.0.1:" + std::to_string(port)) return relayError(403, "Forbidden");
    // A request without Origin passes here; an Origin that is present must be in the relay's
    // allowed set.
    if (origin && !wlanPiRelayOrigins(port).count(*origin)) return relayError(403, "Forbidden");
    // The raw target must equal the parsed path, so a target carrying anything beyond the path is
    // refused.
    if (request.target != path) return relayError(403, "Forbidden");
    std::optional<std::string> apiPath;
    if (path.rfind(kApiPrefix, 0) == 0) apiPath = path.substr(kApiPrefix.size() - 1);

    // Preflight needs both Origin and the requested method. It passes for an API path the bridge
    // allows, GET of /app-status, or POST to /app/pair from the relay's own origin. It also passes
    // only when no header but Content-Type is asked for; the 204 gets its CORS fields from head.
    if (method == "OPTIONS") {
        const auto asked = request.header("access-control-request-method");
        if (!origin || !asked) return relayError(403, "Forbidden");
        const bool api = apiPath && (PiBridge::allowed(*asked, *apiPath) || (*apiPath == "/app-status" && *asked == "GET"));
        const bool pairing = path == "/app/pair" && *asked == "POST" && *origin == ownOrigin;
        if (!api && !pairing) return relayError(403, "Forbidden");
        if (!onlyContentType(request.header("access-control-request-headers").value_or("")))
            return relayError(403, "Forbidden");
        return PiBridgeResponse{204, "", kPiJsonContentType};
    }
    if (method == "GET" && (path == "/wlanpi/relay.html" || path == "/wlanpi/wlanpi-relay.mjs")) {
        if (!resources_) return relayError(404, "Not found");
        // Read on every request: the page files are few and small, and a changed file is served at once.
        const auto file = readRegularFile(*resources_ / path.substr(8), kMaxPageFile);
        // path.substr(8) above drops "/wlanpi/", so "/wlanpi/relay.html" is read as "relay.html"
        // in the resource folder; when no contents come back the answer is 404.
        if (!file.contents) return relayError(404, "Not found");
        // The suffix picks the type: ".html" is served as HTML, the module as JavaScript.
        const bool html = path.size() >= 5 && path.compare(path.size() - 5, 5, ".html") == 0;
        return PiBridgeResponse{200, *file.contents,
                                html ? "text/html; charset=utf-8" : "text/javascript; charset=utf-8"};
    }
    if (path == "/app/pair") {
        const std::string type = request.header("content-type").value_or("");
        // Pairing only from the relay's own origin (an absent Origin fails too) and with a JSON
        // body. The media type before any ';' is compared lower-cased, so "Application/JSON;
        // charset=utf-8" passes.
        if (method != "POST" || origin != ownOrigin || !request.header("content-type") ||
            lower(type.substr(0, type.find(';'))) != "application/json")
            return relayError(403, "Forbidden");
        const auto parsed = parseJson(request.body);
        // A body that is not a JSON object, or that lacks a string "code", gets the prompt to
        // enter the code rather than a bare error.
        if (!parsed || !parsed->is_object()) return relayError(400, kEnterCode);
        const auto code = parsed->find("code");
        if (code == parsed->end() || !code->is_string()) return relayError(400, kEnterCode);
        return bridge_.pairCode(code->get<std::string>());
    }
    // Answered from the bridge's own state, never sent to the Pi; GET only.
    if (apiPath && *apiPath == "/app-status") {
        if (method != "GET") return relayError(405, "Method not allowed");
        return PiBridgeResponse::json(200, bridge_.appStatus());
    }
    if (apiPath) {
        // A call that changes something needs a page of an allowed origin behind it, never a
        // bare form post or a link.
        if (method != "GET" && !origin) return relayError(403, "Forbidden");
        // Every other API path goes to the bridge, which decides what is allowed and may stream a
        // large answer to client.
        return bridge_.relay(method, *apiPath, request.body, client);
    }
    return relayError(404, "Not found");
}

std::string WlanPiRelayServer::head(const LocalRequest& request, const PiBridgeResponse& answer, bool chunked) const {
    std::string cors;
    const auto origin = request.header("origin");
    // CORS fields only for an allowed Origin, and never on a 403 unless the bridge marked it a
    // readable refusal, so a page cannot read the relay's own refusals.
    if (origin && wlanPiRelayOrigins(listeningPort()).count(*origin) && (answer.status != 403 || answer.readableRefusal)) {
        cors.append("Access-Control-Allow-Origin: ").append(*origin).append("\r\n");
        cors.append("Vary: Origin\r\n");
        cors.append("Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n");
        cors.append("Access-Control-Allow-Headers: Content-Type\r\n");
        // Private-network access is granted only when the browser asked for it.
        if (lower(request.header("access-control-request-private-network").value_or("")) == "true")
            cors.append("Access-Control-Allow-Private-Network: true\r\n");
    }
    std::string out;
    out.append("HTTP/1.1 ").append(std::to_string(answer.status)).append(" ").append(reasonPhrase(answer.status)).append("\r\n");
    out.append("Content-Type: ").append(answer.contentType).append("\r\n");
    out.append(cors);
    out.append("Cache-Control: no-store\r\n");
    // The page and its module keep the page's own policy; everything else is data.
    const bool pageFile = request.method == "GET" && answer.status == 200 &&
                          (request.path == "/wlanpi/relay.html" || request.path == "/wlanpi/wlanpi-relay.mjs");
    out.append(pageFile ? "X-Content-Type-Options: nosniff\r\n" : kPiPassThroughFields);
    out.append("Referrer-Policy: no-referrer\r\n");
    // A streamed answer's length is unknown when its head goes out; otherwise the length is the
    // held body's size.
    if (chunked)
        out.append("Transfer-Encoding: chunked\r\n");
    else
        out.append("Content-Length: ").append(std::to_string(answer.body.size())).append("\r\n");
    out.append("Connection: close\r\n\r\n");
    return out;
}

namespace {

// The relay's client end of a large answer of the Pi: the relay's head, then chunks.
class RelayStream final : public PiAnswerSink {
public:
    RelayStream(const WlanPiRelayServer& server, const LocalRequest& request, int fd)
        : server_(server), request_(request), fd_(fd) {}
    // Writes the chunked head as soon as the body outgrows memory, then always chooses stream
    // mode, so the bridge hands every later piece to write.
    PiBodyMode begin(int status, const std::string& contentType) override {
        (void)writeWhileTaken(fd_, server_.head(request_, PiBridgeResponse{status, "", contentType}, true), kStall);
        return PiBodyMode::stream;
    }
    // Each piece goes out as one chunk with kStall as its stall limit; false ends the bridge's
    // call.
    bool write(std::string_view piece) override { return writeChunk(fd_, piece, kStall); }

    static constexpr std::chrono::milliseconds kStall{5000};

private:
    // Held by reference: the stream lives only inside serve, within the lifetime of the server and
    // request it names.
    const WlanPiRelayServer& server_;
    const LocalRequest& request_;
    int fd_;
};

}  // namespace

void WlanPiRelayServer::serve(const LocalRequest& request, int fd) const {
    RelayStream stream(*this, request, fd);
    const auto answer = handle(request, &stream);
    // Head and chunks already went out through the stream. A broken body, or a last chunk that
    // cannot be written, resets the connection so the client never sees a complete chunked answer.
    if (answer.streamed) {
        if (!answer.complete || !writeLastChunk(fd, RelayStream::kStall)) resetConnectionOnClose(fd);
        return;
    }
    // A held answer: the head with Content-Length, then the body.
    writeAll(fd, head(request, answer));
    writeAll(fd, answer.body);
}

}  // namespace ferrowave
