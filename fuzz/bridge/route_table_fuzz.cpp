// The bridge's route table fed requests as the request parser hands them over: the method, the
// target, Host and Origin picked from the values that matter (or taken from the input), any
// further header lines and a body. The services behind the routes are stand-ins that note what
// they were asked; the WLAN Pi routes run the real bridge over a stand-in transport, which may
// answer with a large body streamed to the client in pieces, whole or broken off. Whatever the
// request, the answer is one well-formed HTTP answer, a route that reads the machine or reaches
// the Pi serves only its own Host values and origins, no answer grants another origin CORS, and
// the stored token never reaches the client, however the Pi's answer is cut into pieces.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/LocalServer.h"
#include "app/bridge/Origins.h"
#include "app/pi/PiBridge.h"
#include "app/pi/PiCredentialReader.h"
#include "shared/capture-core/CaptureCore.h"

namespace {

using namespace ferrowave;

constexpr std::uint16_t kPort = 7099;
constexpr const char* kToken = "stored-token-7c1e";

// The Pi's answers carry the token in their bodies, which the bridge must take out. A large
// one goes to the sink in pieces of the chosen size, cutting the token anywhere, and may break
// off after a few pieces as a lost connection does.
const std::string kPiBody = std::string("{\"echo\":\"") + kToken + "\",\"again\":\"" + kToken + kToken +
                            "\",\"near\":\"stored-token-7cstored-token-7c1e\"}";

class PiStandIn final : public PiTransport {
public:
    int calls = 0;
    int status = 200;
    bool large = false;
    std::size_t pieceSize = 1;
    std::optional<std::size_t> breakAfterPieces;
    bool streamed = false;

    PiBridgeResponse send(const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::optional<std::string>&) override {
        ++calls;
        return PiBridgeResponse{status, kPiBody, "application/json"};
    }
    PiBridgeResponse sendStreaming(const std::string& base, const std::string& method, const std::string& path,
                                   const std::string& body, const std::optional<std::string>& bearer,
                                   PiAnswerSink* sink) override {
        if (!sink || !large) return send(base, method, path, body, bearer);
        ++calls;
        const PiBodyMode mode = sink->begin(status, "application/json");
        if (mode == PiBodyMode::keep) return PiBridgeResponse{status, kPiBody, "application/json"};
        if (mode == PiBodyMode::drop) return PiBridgeResponse{status, "", "application/json"};
        streamed = true;
        std::size_t pieces = 0;
        for (std::size_t at = 0; at < kPiBody.size(); at += pieceSize, ++pieces) {
            if (breakAfterPieces == pieces || !sink->write(std::string_view(kPiBody).substr(at, pieceSize)))
                throw PiTransportError(PiTransportError::Kind::failed, true, "connection lost", true, true);
        }
        PiBridgeResponse answer{status, "", "application/json"};
        answer.streamed = true;
        return answer;
    }
};

class Store final : public PiTokenStore {
public:
    std::optional<std::string> load() override { return kToken; }
    void save(const std::string&) override {}
    void remove() override {}
};

class NoCredentials final : public PiCredentialReader {
public:
    std::optional<std::string> token(const std::string&) override { return std::nullopt; }
};

// Takes the next field of the input: up to the next "\n", or the rest.
std::string_view field(std::string_view& input) {
    const auto end = input.find('\n');
    std::string_view out = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return out;
}

// A choice among `known`, or the field itself when the selector points past them.
std::string pick(std::uint8_t selector, std::initializer_list<std::string> known, std::string_view own) {
    if (selector < known.size()) return *(known.begin() + selector);
    return std::string(own);
}

std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// The body of a chunked answer, checked to be well-formed up to where it ends; `complete` tells
// whether it ended with the last chunk.
std::string unchunk(std::string_view in, bool& complete) {
    std::string out;
    complete = false;
    while (!in.empty()) {
        const auto lineEnd = in.find("\r\n");
        check(lineEnd != std::string_view::npos && lineEnd > 0);
        const std::string sizeText(in.substr(0, lineEnd));
        check(sizeText.find_first_not_of("0123456789abcdef") == std::string::npos);
        const std::size_t size = std::strtoull(sizeText.c_str(), nullptr, 16);
        in.remove_prefix(lineEnd + 2);
        check(in.size() >= size + 2 && in.substr(size, 2) == "\r\n");
        if (size == 0) {
            check(in.size() == 2);
            complete = true;
            break;
        }
        out.append(in.substr(0, size));
        in.remove_prefix(size + 2);
    }
    return out;
}

// The body with every occurrence of the token replaced, as the bridge sends it.
std::string scrubbed(std::string body) {
    const std::string token = kToken;
    for (auto at = body.find(token); at != std::string::npos; at = body.find(token, at))
        body.replace(at, token.size(), "[redacted]");
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || size > 12000) return 0;
    const std::uint8_t methodChoice = data[0] % 8, hostChoice = data[1] % 8, originChoice = data[2] % 10,
                       targetChoice = data[3] % 20;
    // The Pi's answer: large (streamed to the client), broken off after a few pieces, the size of
    // its pieces and its status.
    const bool piLarge = data[0] & 0x08, piBreaks = data[0] & 0x10;
    const std::size_t piPieceSize = std::size_t{1} << (data[0] >> 5);
    constexpr int kPiStatuses[] = {200, 401, 500, 204};
    const int piStatus = kPiStatuses[data[1] >> 3 & 3];
    const std::size_t piBreakAfter = data[1] >> 5;
    std::string_view input(reinterpret_cast<const char*>(data + 4), size - 4);
    const std::string_view ownMethod = field(input), ownTarget = field(input), givenHost = field(input),
                           ownOrigin = field(input), extraHeaders = field(input);
    const std::string_view body = input;

    const std::string port = std::to_string(kPort);
    const std::string method = pick(methodChoice, {"GET", "POST", "OPTIONS", "PUT", "get"}, ownMethod);
    const std::string target =
        pick(targetChoice,
             {"/health", "/scan", "/capture/status", "/capture/start", "/capture/stop",
              "/capture/file/0f8fad5b-d9cb-469f-a165-70867728950e", "/capabilities", "/wifi/current", "/app/pair",
              "/pi/status", "/pi/captures/1/download", "/pi/performance/start", "/measure", "/measure/status"},
             "") +
        std::string(ownTarget);
    const std::optional<std::string> host =
        hostChoice == 7 ? std::nullopt
                        : std::optional(pick(hostChoice, {"127.0.0.1:" + port, "localhost:" + port, "127.0.0.1",
                                                          "attacker.example:" + port, "127.0.0.1:7098"},
                                             givenHost));
    const std::optional<std::string> origin =
        originChoice == 9 ? std::nullopt
                          : std::optional(pick(originChoice,
                                               {webAppOrigin(), "http://127.0.0.1:8765", "http://localhost:8765",
                                                webSiteOrigin(), "null", "http://127.0.0.1:7098",
                                                webAppOrigin() + ".attacker.example"},
                                               ownOrigin));

    // The request as a peer would send it, through the parser the server uses.
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    if (host) raw += "Host: " + *host + "\r\n";
    if (origin) raw += "Origin: " + *origin + "\r\n";
    for (std::string_view rest = extraHeaders; !rest.empty();) {
        const auto end = rest.find('\t');
        raw += std::string(rest.substr(0, end)) + "\r\n";
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    raw += body;
    const auto request = parseLocalRequest(raw);
    if (!request) return 0;

    // What each service behind the routes was asked.
    int captureCalls = 0, scans = 0, measureOffers = 0;
    BridgeServices services;
    services.isRadioBusy = [] { return false; };
    services.captureStatus = [&] { ++captureCalls; return Json{{"state", "idle"}}; };
    services.requestWebCapture = [&](const CaptureRequest&, const std::string&) {
        ++captureCalls;
        return std::pair<int, Json>(202, Json{{"id", "x"}});
    };
    services.stopCapture = [&] { ++captureCalls; return Json::object(); };
    services.fileForID = [&](const std::string&) -> std::optional<std::filesystem::path> {
        ++captureCalls;
        return std::nullopt;
    };
    auto transport = std::make_shared<PiStandIn>();
    transport->status = piStatus;
    transport->large = piLarge;
    transport->pieceSize = piPieceSize;
    if (piBreaks) transport->breakAfterPieces = piBreakAfter;
    PiBridge::Parts parts;
    parts.transport = transport;
    parts.relayTransport = transport;
    parts.tokens = std::make_shared<Store>();
    parts.bases = std::vector<std::string>{"http://198.18.42.1:7098"};
    parts.credentials = std::make_shared<NoCredentials>();
    parts.log = [](const std::string&) {};
    parts.localLinkPresent = [] { return true; };
    PiBridge pi(std::move(parts));
    pi.setBridgePort(kPort);
    services.piHandle = [&](const LocalRequest& r, PiAnswerSink* client) {
        return pi.handle(r.method, r.path, r.target, r.headers, r.body, client);
    };
    services.measureRoute = [&](const LocalRequest&, int, std::uint16_t, bool) {
        ++measureOffers;
        return false;
    };
    services.scanner = [&] { ++scans; return Json{{"networks", Json::array()}}; };

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int buffer = 1 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    {
        LocalServer server(kPort, services);
        LoopbackServer::Exchange exchange(sv[0], *request);
        server.serve(exchange);
    }
    ::shutdown(sv[0], SHUT_WR);
    const std::string answer = drain(sv[1]);
    ::close(sv[0]);
    ::close(sv[1]);

    // One answer with a status line and a complete head.
    check(answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() > 12);
    const auto headEnd = answer.find("\r\n\r\n");
    check(headEnd != std::string::npos);
    const int status = std::atoi(answer.substr(9, 3).c_str());
    check(status >= 200 && status <= 599);
    std::string head = answer.substr(0, headEnd + 2);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string rawBody = answer.substr(headEnd + 4);
    const bool chunked = head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos;
    std::string bodyOut = rawBody;
    if (const auto at = head.find("\r\ncontent-length: "); at != std::string::npos) {
        check(!chunked);
        check(std::strtoull(head.c_str() + at + 18, nullptr, 10) == bodyOut.size());
    }
    // Only a large answer of the Pi is streamed; it arrives whole, or without the last chunk when
    // the Pi's answer broke off.
    check(chunked == transport->streamed);
    if (chunked) {
        bool complete = false;
        bodyOut = unchunk(rawBody, complete);
        const bool brokeOff = piBreaks && piBreakAfter * piPieceSize < kPiBody.size();
        check(complete == !brokeOff);
        if (complete) check(bodyOut == scrubbed(kPiBody));
    }
    check(rawBody.find(kToken) == std::string::npos && bodyOut.find(kToken) == std::string::npos);

    const std::string& path = request->path;
    const auto sentHost = request->header("host");
    const auto sentOrigin = request->header("origin");
    const bool ownHost = sentHost == "127.0.0.1:" + port || sentHost == "localhost:" + port;
    // Only the bridge's own Host values and the allowed origins reach the recording.
    if (captureCalls > 0) check(ownHost && sentOrigin && captureOrigins().count(*sentOrigin));
    // Nearby networks locate the user: a scan only for the bridge's own Host values.
    if (scans > 0) check(ownHost && path == "/scan");
    // The Pi is reached only for the web application, under its own Host values.
    if (transport->calls > 0)
        check(ownHost && sentOrigin == webAppOrigin() && (path.rfind("/pi/", 0) == 0 || path == "/app/pair"));
    // A request the recording or WLAN Pi routes claim never falls through to the measurement routes.
    if (measureOffers > 0) check(path.rfind("/capture/", 0) != 0 && path.rfind("/pi/", 0) != 0);
    // CORS is granted only to the origin that asked, and only where that origin is allowed.
    if (const auto at = head.find("\r\naccess-control-allow-origin: "); at != std::string::npos) {
        const auto end = head.find("\r\n", at + 2);
        const std::string granted = answer.substr(at + 31, end - at - 31);
        check(sentOrigin && granted == *sentOrigin && captureOrigins().count(granted));
    }
    return 0;
}
