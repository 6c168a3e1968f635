// The WLAN Pi routes of the loopback bridge over real sockets: the bridge's own LocalServer in
// front of a PiBridge that reaches the fake WLAN Pi on loopback.
#include <gtest/gtest.h>

#include "app/bridge/LocalServer.h"
#include "app/bridge/Origins.h"
#include "tests/pi-surfaces/SurfaceRig.h"

namespace ferrowave {
namespace {

using test::kSurfaceToken;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Starts the bridge's LocalServer on a port of its choosing. Every service is a fixed stub except
// piHandle, which passes each request to the rig's PiBridge, so only the bridge's routes decide
// the answers.
class BridgeRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        BridgeServices s;
        s.isRadioBusy = [] { return false; };
        s.captureStatus = [] { return Json{{"state", "idle"}}; };
        s.requestWebCapture = [](const CaptureRequest&, const std::string&) { return std::pair<int, Json>{409, Json::object()}; };
        s.stopCapture = [] { return Json::object(); };
        s.fileForID = [](const std::string&) { return std::nullopt; };
        s.piHandle = [this](const LocalRequest& r, PiAnswerSink* client) {
            return rig_.bridge->handle(r.method, r.path, r.target, r.headers, r.body, client);
        };
        s.measureRoute = [](const LocalRequest&, int, std::uint16_t, bool) { return false; };
        s.scanner = [] { return Json{{"supported", true}, {"networks", Json::array()}}; };
        // Port 0 lets the server choose; the chosen port is read back from server_->port() once
        // start succeeds.
        server_ = std::make_unique<LocalServer>(0, std::move(s));
        ASSERT_TRUE(server_->start());
        rig_.bridge->setBridgePort(server_->port());
        host_ = "127.0.0.1:" + std::to_string(server_->port());
    }

    test::RawResponse send(const std::string& method, const std::string& target, const Headers& headers,
                           const std::string& body = "") {
        // Requests are built as raw bytes, so rows can send headers and methods that an ordinary
        // client would normalise or refuse.
        return test::sendRaw(server_->port(), test::rawRequest(method, target, headers, body));
    }
    // Gives the Host and Origin that the bridge accepts, followed by any extra headers.
    Headers good(Headers more = {}) {
        Headers h{{"Host", host_}, {"Origin", webAppOrigin()}};
        h.insert(h.end(), more.begin(), more.end());
        return h;
    }

    test::SurfaceRig rig_;
    std::unique_ptr<LocalServer> server_;
    std::string host_;
};

// Each row is one request through the server. The row checks status, error text, CORS header,
// token leaks, the security headers on the WLAN Pi routes, and how many calls the fake Pi saw.
TEST_F(BridgeRoutes, RulesTable) {
    enum class HostKind { good, localhost, upper, noPort, none };
    const struct Row {
        const char* name;
        std::string method;
        std::string target;
        HostKind host;
        std::optional<std::string> origin;
        Headers extra;
        std::string body;
        // Passed to rig_.reset before the row; rows with false that need a token expect "Pair WLAN
        // Pi first".
        bool stored;
        Json behaviour;  // for the forwarded call, when not null
        int status;
        std::string error;  // "" when the answer is not an error
        // Whether the answer carries Access-Control-Allow-Origin; in these rows every 403 carries
        // none.
        bool cors;
        int piRequests;  // calls the Pi saw; -1 leaves it unchecked
    } rows[] = {
        {"scan is the bridge's own", "GET", "/scan", HostKind::good, webAppOrigin(), {}, "", true, nullptr, 200, "", true, 0},
        {"/pi without slash is not claimed", "GET", "/pi", HostKind::good, webAppOrigin(), {}, "", true, nullptr, 404, "Not found", true, 0},
        {"Pi path / is refused", "GET", "/pi/", HostKind::good, webAppOrigin(), {}, "", true, nullptr, 403, "Forbidden", false, 0},
        {"localhost host passes", "GET", "/capabilities", HostKind::localhost, webAppOrigin(), {}, "", true, nullptr, 200, "", true, 0},
        {"upper-case host", "GET", "/capabilities", HostKind::upper, webAppOrigin(), {}, "", true, nullptr, 403, "Forbidden", false, 0},
        {"host without port", "GET", "/capabilities", HostKind::noPort, webAppOrigin(), {}, "", true, nullptr, 403, "Forbidden", false, 0},
        {"no host", "GET", "/pi/status", HostKind::none, webAppOrigin(), {}, "", true, nullptr, 403, "Forbidden", false, 0},
        {"no origin", "GET", "/pi/status", HostKind::good, std::nullopt, {}, "", true, nullptr, 403, "Forbidden", false, 0},
        {"origin with slash", "GET", "/pi/status", HostKind::good, webAppOrigin() + "/", {}, "", true, nullptr, 403, "Forbidden", false, 0},
        {"other origin", "GET", "/wifi/current", HostKind::good, "https://evil.example", {}, "", true, nullptr, 403, "Forbidden", false, 0},
        {"query string", "GET", "/pi/status?x=1", HostKind::good, webAppOrigin(), {}, "", true, nullptr, 403, "Forbidden", false, 0},
        {"preflight download GET", "OPTIONS", "/pi/captures/abc-1.pcap/download", HostKind::good, webAppOrigin(),
         {{"Access-Control-Request-Method", "GET"}}, "", true, nullptr, 204, "", true, 0},
        {"preflight download POST", "OPTIONS", "/pi/captures/abc-1.pcap/download", HostKind::good, webAppOrigin(),
         {{"Access-Control-Request-Method", "POST"}}, "", true, nullptr, 403, "Forbidden", false, 0},
        {"preflight pair GET", "OPTIONS", "/app/pair", HostKind::good, webAppOrigin(), {{"Access-Control-Request-Method", "GET"}}, "",
         true, nullptr, 403, "Forbidden", false, 0},
        {"preflight pair POST", "OPTIONS", "/app/pair", HostKind::good, webAppOrigin(), {{"Access-Control-Request-Method", "POST"}}, "",
         true, nullptr, 204, "", true, 0},
        {"preflight wifi GET", "OPTIONS", "/wifi/current", HostKind::good, webAppOrigin(), {{"Access-Control-Request-Method", "GET"}},
         "", true, nullptr, 204, "", true, 0},
        {"preflight without method", "OPTIONS", "/pi/status", HostKind::good, webAppOrigin(), {}, "", true, nullptr, 403, "Forbidden", false, 0},
        {"wifi record", "GET", "/wifi/current", HostKind::good, webAppOrigin(), {}, "", true, nullptr, 200, "", true, 0},
        {"POST wifi", "POST", "/wifi/current", HostKind::good, webAppOrigin(), {}, "", true, nullptr, 405, "Method not allowed", true, 0},
        {"GET pair", "GET", "/app/pair", HostKind::good, webAppOrigin(), {}, "", true, nullptr, 405, "Method not allowed", true, 0},
        {"POST capabilities", "POST", "/capabilities", HostKind::good, webAppOrigin(), {}, "", true, nullptr, 405, "Method not allowed", true, 0},
        {"lower-case method", "get", "/pi/status", HostKind::good, webAppOrigin(), {}, "", true, nullptr, 403, "Forbidden", false, 0},
        {"PUT is refused, not 405", "PUT", "/pi/status", HostKind::good, webAppOrigin(), {}, "", true, nullptr, 403, "Forbidden", false, 0},
        {"identifier starts with _", "POST", "/pi/captures/_x/stop", HostKind::good, webAppOrigin(), {}, "", true, nullptr, 403, "Forbidden", false, 0},
        {"identifier with . _ -", "POST", "/pi/captures/A.b_c-1/stop", HostKind::good, webAppOrigin(), {}, "", true, nullptr, 200, "", true, 1},
        {"stop by GET", "GET", "/pi/captures/A1/stop", HostKind::good, webAppOrigin(), {}, "", true, nullptr, 403, "Forbidden", false, 0},
        {"array body", "POST", "/pi/scan", HostKind::good, webAppOrigin(), {}, "[1]", true, nullptr, 400, "JSON object required", true, 0},
        {"text body", "POST", "/pi/scan", HostKind::good, webAppOrigin(), {}, "scan please", true, nullptr, 400, "JSON object required", true, 0},
        {"array body without token", "POST", "/pi/scan", HostKind::good, webAppOrigin(), {}, "[]", false, nullptr, 400, "JSON object required", true, 0},
        {"empty object body", "POST", "/pi/scan", HostKind::good, webAppOrigin(), {}, "{}", true, nullptr, 200, "", true, 1},
        {"empty body", "POST", "/pi/scan", HostKind::good, webAppOrigin(), {}, "", true, nullptr, 200, "", true, 1},
        {"no token", "GET", "/pi/status", HostKind::good, webAppOrigin(), {}, "", false, nullptr, 401, "Pair WLAN Pi first", true, 0},
        {"Pi refuses the token", "GET", "/pi/status", HostKind::good, webAppOrigin(), {}, "", true,
         Json{{"GET /status", {{"status", 401}, {"body", {{"error", "nope"}}}}}}, 401, "nope", true, 1},
        {"Pi's 409 passes", "POST", "/pi/performance/start", HostKind::good, webAppOrigin(), {}, "", true,
         Json{{"POST /performance/start", {{"status", 409}, {"body", {{"error", "busy"}}}}}}, 409, "busy", true, 1},
        {"token scrubbed", "GET", "/pi/diagnostics", HostKind::good, webAppOrigin(), {}, "", true,
         Json{{"GET /diagnostics", {{"status", 200}, {"body", {{"a", kSurfaceToken}, {"b", "x" + kSurfaceToken + kSurfaceToken}}}}}},
         200, "", true, 1},
        {"wrong pairing code", "POST", "/app/pair", HostKind::good, webAppOrigin(), {}, R"({"code":"999999"})", false, nullptr, 403,
         "WLAN Pi pairing failed", true, 1},
        {"pairing code not six digits", "POST", "/app/pair", HostKind::good, webAppOrigin(), {}, R"({"code":"12345"})", false, nullptr,
         400, "Enter the 6 digit code shown on WLAN Pi", true, 0},
        {"GET with a body is refused before sending", "GET", "/pi/status", HostKind::good, webAppOrigin(), {}, R"({"a":1})", true,
         nullptr, 400, "A GET request cannot carry a body", true, 0},
        {"Pi's content type with a line break", "GET", "/pi/diagnostics", HostKind::good, webAppOrigin(), {}, "", true,
         Json{{"GET /diagnostics", {{"status", 200}, {"body", "x"}, {"contentType", "text/plain\rSet-Cookie: injected=1"}}}}, 200, "",
         true, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Resetting before each row keeps request counts, behaviours and the stored token from
        // carrying over between rows.
        rig_.reset(row.stored);
        if (!row.behaviour.is_null()) rig_.pi.configure({{"behaviours", row.behaviour}});
        Headers h;
        const std::string p = std::to_string(server_->port());
        switch (row.host) {
            case HostKind::good: h.push_back({"Host", host_}); break;
            case HostKind::localhost: h.push_back({"Host", "localhost:" + p}); break;
            case HostKind::upper: h.push_back({"Host", "LOCALHOST:" + p}); break;
            case HostKind::noPort: h.push_back({"Host", "127.0.0.1"}); break;
            case HostKind::none: break;
        }
        if (row.origin) h.push_back({"Origin", *row.origin});
        h.insert(h.end(), row.extra.begin(), row.extra.end());
        const auto r = send(row.method, row.target, h, row.body);
        EXPECT_EQ(r.status, row.status) << r.raw;
        if (!row.error.empty()) {
            EXPECT_EQ(test::errorOf(r), row.error) << r.body;
        }
        // An accepted preflight answers 204 with an empty body.
        if (row.status == 204) {
            EXPECT_EQ(r.body, "");
        }
        EXPECT_EQ(r.header("Access-Control-Allow-Origin").has_value(), row.cors) << r.raw;
        // Checked on every row, including "token scrubbed", where the Pi returns the token in its
        // body.
        EXPECT_EQ(r.body.find(kSurfaceToken), std::string::npos) << "the token leaked: " << r.body;
        // The row whose Pi content type carries "\rSet-Cookie: injected=1" must not produce a
        // cookie header.
        EXPECT_EQ(r.header("Set-Cookie"), std::nullopt) << r.raw;
        // Header checks run only when the whole header block arrived.
        if (r.raw.find("\r\n\r\n") != std::string::npos) {
            // Every answer of the WLAN Pi routes is data that a browser must neither guess nor run.
            const bool piRoute = row.target.rfind("/pi/", 0) == 0 || row.target == "/app/pair" ||
                                 row.target == "/wifi/current" || row.target == "/capabilities";
            if (piRoute) {
                EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << r.raw;
                EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox; default-src 'none'; frame-ancestors 'none'") << r.raw;
                // The first CR after "Content-Type:" must be the one that starts that header's
                // CRLF, so no bare CR from the Pi's content type survives inside the line.
                EXPECT_EQ(r.raw.find("\r", r.raw.find("Content-Type:")) , r.raw.find("\r\n", r.raw.find("Content-Type:"))) << r.raw;
            }
        }
        // piRequests of -1 skips this check.
        if (row.piRequests >= 0) {
            EXPECT_EQ(static_cast<int>(rig_.pi.requestCount()), row.piRequests);
        }
        // For a successful forwarded route, "/pi/status" must reach the Pi as
        // "/api/wlanpi/v1/status" (substr(3) drops "/pi"), with the stored token as a bearer token
        // and the body passed on unchanged.
        if (row.piRequests > 0 && row.status == 200 && row.target.rfind("/pi/", 0) == 0) {
            const auto seen = rig_.pi.requests();
            EXPECT_EQ(seen.back()["path"], "/api/wlanpi/v1" + row.target.substr(3));
            EXPECT_EQ(seen.back()["headers"].value("authorization", ""), "Bearer " + kSurfaceToken);
            EXPECT_EQ(seen.back()["body"], row.body);
        }
    }
    // Both fields hold the token and both must be replaced; the expected text also fixes the
    // spacing of the re-serialised JSON.
    rig_.reset(true);
    rig_.pi.configure({{"behaviours", {{"GET /diagnostics", {{"status", 200}, {"body", {{"a", kSurfaceToken}, {"b", kSurfaceToken}}}}}}}});
    EXPECT_EQ(send("GET", "/pi/diagnostics", good()).body, R"({"a": "[redacted]", "b": "[redacted]"})");
}

// Each allow-list entry must pass PiBridge::allowed and reach the Pi exactly once with a 200. Its
// near misses must fail allowed.
TEST_F(BridgeRoutes, EveryAllowListEntryAndItsNearMisses) {
    const std::vector<std::string> entries{
        "GET /status", "GET /connected-network", "GET /captures/current", "GET /diagnostics", "GET /performance/status",
        "GET /performance/current", "POST /performance/start", "POST /performance/stop", "POST /performance/speedtest",
        "POST /pairing/forget", "POST /scan", "POST /captures", "POST /captures/x1/stop", "GET /captures/Z.9-_/download"};
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry);
        const auto space = entry.find(' ');
        // "POST /captures/x1/stop" splits into "POST" and "/captures/x1/stop".
        const std::string method = entry.substr(0, space), path = entry.substr(space + 1);
        EXPECT_TRUE(PiBridge::allowed(method, path));
        rig_.reset(true);
        const auto r = send(method, "/pi" + path, good());
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(rig_.pi.requestCount(), 1u);
        // The same call by the other method is never allowed, and neither is a neighbour path.
        const std::string other = method == "GET" ? "POST" : "GET";
        // For "GET /status" the misses are POST /status, GET /status/, GET /status#x, GET
        // /status?, HEAD /status and get /status.
        for (const auto& [m, p] : std::vector<std::pair<std::string, std::string>>{
                 {other, path}, {method, path + "/"}, {method, path + "#x"}, {method, path + "?"}, {"HEAD", path},
                 {method == "GET" ? "get" : "post", path}}) {
            EXPECT_FALSE(PiBridge::allowed(m, p)) << m << " " << p;
        }
    }
    for (const auto& [m, p] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/Status"}, {"GET", "/status/x"}, {"DELETE", "/status"}, {"GET", "/captures//download"},
             {"GET", "/captures/a/b/download"}, {"POST", "/captures/-a/stop"}, {"POST", "/captures/a%2F/stop"},
             {"GET", "/captures/a/downloads"}, {"POST", "/captures/a/stop/"}, {"GET", "/"}, {"GET", ""},
             {"POST", "/pairing"}, {"GET", "/../status"}}) {
        SCOPED_TRACE(m + " " + p);
        EXPECT_FALSE(PiBridge::allowed(m, p));
        rig_.reset(true);
        // An empty path is sent only to allowed(), because "/pi" alone is not a Pi route; the
        // table expects 404 for it.
        if (!p.empty()) {
            EXPECT_EQ(send(m, "/pi" + p, good()).status, 403);
        }
        // None of these requests may reach the Pi.
        EXPECT_EQ(rig_.pi.requestCount(), 0u);
    }
}

// The fake Pi trades code 123456 for kSurfaceToken. Pairing must store the token and mark the
// bridge connected, and forgetting must clear the token and ask for pairing again.
TEST_F(BridgeRoutes, PairingStoresTheTokenAndForgettingRemovesIt) {
    rig_.reset(false);
    rig_.pi.offerCode("123456", kSurfaceToken);
    auto r = send("POST", "/app/pair", good(), R"({"code":"123456"})");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(rig_.tokens->token(), kSurfaceToken);
    EXPECT_EQ(rig_.bridge->state(), PiAppState::connected);
    r = send("POST", "/pi/pairing/forget", good());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(rig_.tokens->token(), std::nullopt);
    EXPECT_EQ(rig_.bridge->state(), PiAppState::needsPairing);
}

TEST(BridgeRoutesNoPi, NoBaseAnswersGives502) {
    // The base points at a free loopback port where nothing listens, and handle is called directly
    // without the server, so the forwarded call cannot connect.
    test::SurfaceRig rig({"http://127.0.0.1:" + std::to_string(test::freeLoopbackPort())});
    rig.tokens->save(kSurfaceToken);
    rig.bridge->setConnection(true, true);
    const auto answer = rig.bridge->handle("GET", "/pi/status", "/pi/status",
                                           {{"host", "127.0.0.1:7099"}, {"origin", webAppOrigin()}}, "");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 502);
    EXPECT_EQ(answer->body, R"({"error":"WLAN Pi is not plugged in"})");
    EXPECT_EQ(rig.bridge->state(), PiAppState::notPluggedIn);
}

// Each occurrence of the secret is replaced from left to right without overlap, so "aaa" with "aa"
// leaves a trailing "a". Matching is case-sensitive, an empty secret changes nothing, non-UTF-8
// bytes pass through untouched, and the status and content type are kept.
TEST(TokenScrub, Table) {
    const struct {
        std::string body, secret, expected;
    } rows[] = {
        {"a SECRET b SECRET", "SECRET", "a [redacted] b [redacted]"},
        {"SECRETSECRET", "SECRET", "[redacted][redacted]"},
        {"aaa", "aa", "[redacted]a"},
        {"no token here", "SECRET", "no token here"},
        {"secret", "SECRET", "secret"},
        {"SECRET", "", "SECRET"},
        {std::string("\xff SECRET", 8), "SECRET", std::string("\xff SECRET", 8)},
    };
    for (const auto& row : rows) {
        const auto out = PiBridge::scrub(PiBridgeResponse{418, row.body, "text/plain"}, row.secret);
        EXPECT_EQ(out.body, row.expected);
        EXPECT_EQ(out.status, 418);
        EXPECT_EQ(out.contentType, "text/plain");
    }
}

}  // namespace
}  // namespace ferrowave
