#include "app/bridge/LocalServer.h"

#include <malloc.h>

#include "app/bridge/Origins.h"
#include "app/bridge/PiResponse.h"
#include "app/bridge/Timeline.h"
#include "shared/capture-core/CaptureCore.h"

namespace ferrowave {

namespace {

Json errorBody(const char* text) { return Json{{"error", text}}; }

bool isCaptureFileId(std::string_view id) {
    // A lower-case UUID and nothing else: 8-4-4-4-12 hexadecimal digits.
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool asksPrivateNetwork(const LocalRequest& r) {
    auto v = r.header("access-control-request-private-network");
    return v && lower(*v) == "true";
}

}  // namespace

Json recordingAwareScanPayload(bool radioBusy, const std::function<Json()>& scanner) {
    if (radioBusy) return Json{{"supported", false}, {"networks", Json::array()}, {"note", kRecordingNote}};
    return scanner();
}

LocalServer::LocalServer(std::uint16_t port, BridgeServices services) : port_(port), services_(std::move(services)) {}

LocalServer::~LocalServer() = default;

bool LocalServer::start() {
    LoopbackServer::Limits limits;
    limits.ownUserOnly = true;  // other local accounts get nothing, whatever headers they send
    auto server = std::make_unique<LoopbackServer>(port_, [this](LoopbackServer::Exchange& e) { serve(e); }, limits);
    if (!server->start()) return false;
    port_ = server->port();
    server_ = std::move(server);
    return true;
}

bool LocalServer::hostAccepted(const LocalRequest& request) const {
    std::string host = request.header("host").value_or("");
    std::string suffix = ":" + std::to_string(port_);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

void LocalServer::handle(int fd) {
    auto request = readLocalRequest(fd);
    if (!request) return;
    LoopbackServer::Exchange exchange(fd, *request);
    serve(exchange);
}

void LocalServer::answerScan(LoopbackServer::Exchange& exchange, const std::optional<std::string>& origin) {
    // Requests that arrive while a scan runs share it: the radio scans once (a second scan could
    // not start while one runs anyway), and one serialised copy of the payload answers them all.
    std::unique_lock lock(scanMutex_);
    const bool runner = !scanRunning_;
    if (!runner) {
        if (auto reply = exchange.defer()) {
            FERROWAVE_MARK("scan-wait", 0, static_cast<long long>(scanWaiters_.size()), "fd=" + std::to_string(exchange.fd()));
            scanWaiters_.emplace_back(std::move(reply), origin);
            return;
        }
    }
    scanRunning_ = scanRunning_ || runner;
    lock.unlock();

    decltype(scanWaiters_) waiters;
    auto endRound = [&] {
        if (!runner) return;
        std::lock_guard relock(scanMutex_);
        scanRunning_ = false;
        waiters.swap(scanWaiters_);
    };
    LoopbackServer::Piece body;
    FERROWAVE_MARK_START(buildStart);
    try {
        // The payload is gone once it is text: only the serialised copy stays while it is sent.
        body = std::make_shared<const std::string>(services_.scanText ? services_.scanText()
                                                                      : serializeOrEmptyObject(services_.scanner()));
    } catch (...) {
        endRound();  // the waiters' connections close without an answer, as this one does
        throw;
    }
    endRound();
    FERROWAVE_MARK("scan-build", buildStart, 0, static_cast<long long>(body->size()),
                   "fd=" + std::to_string(exchange.fd()) + " waiters=" + std::to_string(waiters.size()));
    auto answer = [&](const std::optional<std::string>& to) {
        return std::vector<LoopbackServer::Piece>{
            std::make_shared<const std::string>(respondHead("200 OK", body->size(), to)), body};
    };
    for (auto& [reply, to] : waiters) reply->send(answer(to));
    for (auto& piece : answer(origin)) exchange.sendLater(std::move(piece));
    // A large payload leaves its freed nodes in this thread's arena; give them back.
    if (body->size() >= (1u << 20)) {
        FERROWAVE_MARK_START(trimStart);
        ::malloc_trim(0);
        FERROWAVE_MARK("trim", trimStart, 0, 0, "pool");
    }
}

void LocalServer::serve(LoopbackServer::Exchange& exchange) {
    const int fd = exchange.fd();
    const LocalRequest* request = &exchange.request();
    auto origin = request->header("origin");

    PiStreamToBridgeClient stream(fd, asksPrivateNetwork(*request));
    if (auto pi = services_.piHandle(*request, &stream)) {
        sendPiResponse(fd, *pi, asksPrivateNetwork(*request));
        return;
    }
    if (request->path.rfind("/capture/", 0) == 0) {
        handleCapture(exchange);
        return;
    }
    const bool ownPath = request->path == "/health" || request->path == "/scan";
    if (ownPath && (request->method == "OPTIONS" || request->method == "GET")) {
        // A page that rebinds its own host name to 127.0.0.1 must not read nearby networks,
        // which locate the user: only the bridge's own Host values are served.
        if (!hostAccepted(*request)) {
            respond(fd, "403 Forbidden", errorBody("Forbidden"), std::nullopt);
            return;
        }
        if (request->method == "OPTIONS") {
            respond(fd, "200 OK", Json::object(), origin);
        } else if (request->path == "/health") {
            respond(fd, "200 OK", Json{{"bridge", "ok"}}, origin);
        } else if (services_.isRadioBusy()) {
            respond(fd, "200 OK", recordingAwareScanPayload(true, services_.scanner), origin);
        } else {
            answerScan(exchange, origin);
        }
        return;
    }
    bool busy = services_.isRadioBusy();
    if (services_.measureRoute(*request, fd, port_, busy)) return;
    respond(fd, "404 Not Found", errorBody("Not found"), origin);
}

void LocalServer::handleCapture(LoopbackServer::Exchange& exchange) {
    const int fd = exchange.fd();
    const LocalRequest& request = exchange.request();
    auto origin = request.header("origin");
    if (!hostAccepted(request) || !origin || !captureOrigins().count(*origin)) {
        captureResponse(fd, "403 Forbidden", errorBody("Forbidden"), std::nullopt);
        return;
    }
    const std::string& path = request.path;
    const std::string& method = request.method;
    if (method == "OPTIONS") {
        captureResponse(fd, "204 No Content", Json::object(), origin, asksPrivateNetwork(request));
        return;
    }
    auto methodNotAllowed = [&] { captureResponse(fd, "405 Method Not Allowed", errorBody("Method not allowed"), origin); };
    if (path == "/capture/status") {
        if (method != "GET") return methodNotAllowed();
        captureResponse(fd, "200 OK", services_.captureStatus(), origin);
    } else if (path == "/capture/start") {
        if (method != "POST") return methodNotAllowed();
        if (lower(request.header("content-type").value_or("")) != "application/json") {
            captureResponse(fd, "415 Unsupported Media Type", errorBody("Content-Type must be application/json"), origin);
            return;
        }
        std::optional<CaptureRequest> parsed;
        try {
            parsed = CaptureCore::parseRequestJSON(request.body);
        } catch (const std::exception&) {
            // The parser's own text is not sent: the web application gets one stable message.
        }
        if (!parsed) {
            captureResponse(fd, "400 Bad Request", errorBody("Invalid capture request"), origin);
            return;
        }
        auto [code, body] = services_.requestWebCapture(*parsed, *origin);
        captureResponse(fd, code == 202 ? "202 Accepted" : "409 Conflict", body, origin);
    } else if (path == "/capture/stop") {
        if (method != "POST") return methodNotAllowed();
        if (!request.body.empty()) {
            captureResponse(fd, "400 Bad Request", errorBody("Body must be empty"), origin);
            return;
        }
        captureResponse(fd, "200 OK", services_.stopCapture(), origin);
    } else if (path.rfind("/capture/file/", 0) == 0) {
        if (method != "GET") return methodNotAllowed();
        std::string id = path.substr(std::string_view("/capture/file/").size());
        if (isCaptureFileId(id)) {
            if (auto file = services_.fileForID(id)) {
                // The file goes out from the server's reader as the peer takes it, like a large
                // scan: a download that is read slowly, or not at all, holds no thread.
                if (auto download = openCaptureDownload(*file, *origin)) {
                    exchange.sendLater(std::make_shared<const std::string>(std::move(download->head)));
                    exchange.sendFileLater(download->fd, download->size);
                    return;
                }
            }
        }
        captureResponse(fd, "404 Not Found", errorBody("Not found"), origin);
    } else {
        captureResponse(fd, "404 Not Found", errorBody("Not found"), origin);
    }
}

}  // namespace ferrowave
