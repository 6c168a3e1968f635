// The WLAN Pi relay over real loopback sockets: its request rules, its page files, its head, and
// the relay proxy to the fake WLAN Pi behind it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/bridge/Origins.h"
#include "app/pi/WlanPiRelayServer.h"
#include "tests/pi-surfaces/SurfaceRig.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;
using test::kSurfaceToken;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The page files as the build installed them, in a folder of the test's own beside a file that
// no request may reach.
struct PageFolder {
    // secret.txt is written in dir's root, one level above folder, so any target that climbs one
    // step out of the page folder would land on it; the table's traversal rows then check that its
    // text never shows up in a body.
    test::TempDir dir;
    // This initializer reads dir.path(), so dir must stay declared above folder: members are
    // initialized in declaration order, and swapping the two would use dir before it exists.
    std::filesystem::path folder = dir.path() / "WlanPiRelay";
    PageFolder() {
        // copy_file does not create missing parent folders, so WlanPiRelay has to exist before the
        // two copies.
        std::filesystem::create_directories(folder);
        // Only these two files are copied from the build's share/ferrowave/WlanPiRelay; if either
        // is missing there, the throwing copy_file fails the fixture's construction before any
        // test body runs.
        for (const char* name : {"relay.html", "wlanpi-relay.mjs"})
            std::filesystem::copy_file(test::binDir() / ".." / "share" / "ferrowave" / "WlanPiRelay" / name, folder / name);
        test::writeFile(dir.path() / "secret.txt", "SECRET-OUTSIDE");
    }
};

// Each test gets its own rig, its own page folder and a relay on a port the kernel picks, so no
// state or port is shared between tests.
class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 asks for any free port. relay_ is given the rig's bridge and is declared after
        // rig_ and pages_, so it is destroyed before both of them.
        relay_ = std::make_unique<WlanPiRelayServer>(*rig_.bridge, 0, pages_.folder);
        ASSERT_TRUE(relay_->start());
        // The ASSERT stops SetUp before the dereference on the next line, and gtest then skips the
        // test body.
        ASSERT_TRUE(relay_->boundPort());
        port_ = *relay_->boundPort();
        // host_ is the exact Host value the relay accepts (H::good); own_ is the origin of the
        // relay's own page, used as the Origin for the pairing rows.
        host_ = "127.0.0.1:" + std::to_string(port_);
        own_ = "http://" + host_;
    }
    // One helper, so table rows and single checks build their raw requests the same way.
    test::RawResponse send(const std::string& method, const std::string& target, const Headers& headers,
                           const std::string& body = "") {
        return test::sendRaw(port_, test::rawRequest(method, target, headers, body));
    }

    test::SurfaceRig rig_;
    PageFolder pages_;
    std::unique_ptr<WlanPiRelayServer> relay_;
    std::uint16_t port_ = 0;
    std::string host_, own_;
};

// Fields every answer of the relay carries, whatever it says.
void expectRelayHead(const test::RawResponse& r) {
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.headerCount("Content-Length"), 1);
}

// Each row is one request sent to a freshly reset rig, checked for status, error text, type, CORS
// fields, what the Pi saw and the bridge state afterwards.
TEST_F(Relay, RulesTable) {
    // O picks the Origin header: own is the relay's page, app and site are the known web origins,
    // and evil is another loopback port.
    enum class O { none, own, app, site, evil };
    enum class H { good, localhost, none, otherPort };
    const struct Row {
        const char* name;
        std::string method, target;
        H host;
        O origin;
        Headers extra;
        std::string body;
        // Passed to rig_.reset: whether the row starts with a stored token; the pairing rows and
        // the bare-probe row start without one.
        bool stored;
        // Null leaves the fake Pi's behaviour as reset left it; anything else is handed to
        // configure under "behaviours" for that row only.
        Json behaviour;
        int status;
        std::string error;    // "" when not checked
        std::string type;     // "" when not checked
        // Whether Access-Control-Allow-Origin is expected; when it is, the loop also checks that
        // it echoes the request's Origin and that the other CORS fields are present.
        bool cors;
        // How many requests the fake Pi saw during the row; 0 means the relay answered without
        // sending anything to it.
        int piRequests;
        std::optional<PiAppState> state;  // after the row; the row starts at not-plugged-in
    } rows[] = {
        {"page", "GET", "/wlanpi/relay.html", H::good, O::none, {}, "", true, nullptr, 200, "", "text/html; charset=utf-8", false, 0},
        {"page from own origin", "GET", "/wlanpi/relay.html", H::good, O::own, {}, "", true, nullptr, 200, "", "text/html; charset=utf-8", true, 0},
        {"module", "GET", "/wlanpi/wlanpi-relay.mjs", H::good, O::app, {}, "", true, nullptr, 200, "", "text/javascript; charset=utf-8", true, 0},
        {"page with query", "GET", "/wlanpi/relay.html?v=1", H::good, O::none, {}, "", true, nullptr, 403, "Forbidden", "", false, 0},
        {"localhost host", "GET", "/wlanpi/relay.html", H::localhost, O::own, {}, "", true, nullptr, 403, "Forbidden", "", false, 0},
        {"no host", "GET", "/api/wlanpi/v1/app-status", H::none, O::none, {}, "", true, nullptr, 403, "Forbidden", "", false, 0},
        {"host of another port", "GET", "/api/wlanpi/v1/app-status", H::otherPort, O::none, {}, "", true, nullptr, 403, "Forbidden", "", false, 0},
        {"POST page", "POST", "/wlanpi/relay.html", H::good, O::own, {}, "", true, nullptr, 404, "Not found", "", true, 0},
        {"other file", "GET", "/wlanpi/other.js", H::good, O::none, {}, "", true, nullptr, 404, "Not found", "", false, 0},
        {"api root", "GET", "/api/wlanpi/v1", H::good, O::none, {}, "", true, nullptr, 404, "Not found", "", false, 0},
        {"dot-dot", "GET", "/wlanpi/../secret.txt", H::good, O::none, {}, "", true, nullptr, 404, "Not found", "", false, 0},
        {"encoded dot-dot", "GET", "/wlanpi/%2e%2e/secret.txt", H::good, O::none, {}, "", true, nullptr, 404, "Not found", "", false, 0},
        {"through the page", "GET", "/wlanpi/relay.html/../../secret.txt", H::good, O::none, {}, "", true, nullptr, 404, "Not found", "", false, 0},
        {"absolute", "GET", "/wlanpi//etc/passwd", H::good, O::none, {}, "", true, nullptr, 404, "Not found", "", false, 0},
        {"folder itself", "GET", "/wlanpi/", H::good, O::none, {}, "", true, nullptr, 404, "Not found", "", false, 0},
        {"foreign origin", "GET", "/api/wlanpi/v1/app-status", H::good, O::evil, {}, "", true, nullptr, 403, "Forbidden", "", false, 0},
        {"preflight status", "OPTIONS", "/api/wlanpi/v1/status", H::good, O::app, {{"Access-Control-Request-Method", "GET"}}, "", true,
         nullptr, 204, "", "application/json; charset=utf-8", true, 0},
        {"preflight content type", "OPTIONS", "/api/wlanpi/v1/scan", H::good, O::site,
         {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", " Content-TYPE ,"}}, "", true, nullptr, 204, "", "", true, 0},
        {"preflight authorization", "OPTIONS", "/api/wlanpi/v1/status", H::good, O::app,
         {{"Access-Control-Request-Method", "GET"}, {"Access-Control-Request-Headers", "content-type, authorization"}}, "", true, nullptr,
         403, "Forbidden", "", false, 0},
        {"preflight DELETE", "OPTIONS", "/api/wlanpi/v1/status", H::good, O::app, {{"Access-Control-Request-Method", "DELETE"}}, "", true,
         nullptr, 403, "Forbidden", "", false, 0},
        {"preflight app status", "OPTIONS", "/api/wlanpi/v1/app-status", H::good, O::app, {{"Access-Control-Request-Method", "GET"}}, "",
         true, nullptr, 204, "", "", true, 0},
        {"preflight pair, own", "OPTIONS", "/app/pair", H::good, O::own, {{"Access-Control-Request-Method", "POST"}}, "", true, nullptr, 204,
         "", "", true, 0},
        {"preflight pair, app", "OPTIONS", "/app/pair", H::good, O::app, {{"Access-Control-Request-Method", "POST"}}, "", true, nullptr, 403,
         "Forbidden", "", false, 0},
        {"preflight without origin", "OPTIONS", "/api/wlanpi/v1/status", H::good, O::none, {{"Access-Control-Request-Method", "GET"}}, "",
         true, nullptr, 403, "Forbidden", "", false, 0},
        {"preflight without method", "OPTIONS", "/api/wlanpi/v1/status", H::good, O::app, {}, "", true, nullptr, 403, "Forbidden", "", false, 0},
        {"pair number", "POST", "/app/pair", H::good, O::own, {{"Content-Type", "application/json; charset=utf-8"}}, R"({"code":123456})",
         false, nullptr, 400, "Enter the 6 digit code shown on WLAN Pi", "", true, 0},
        {"pair not JSON", "POST", "/app/pair", H::good, O::own, {{"Content-Type", "application/json"}}, "123456", false, nullptr, 400,
         "Enter the 6 digit code shown on WLAN Pi", "", true, 0},
        {"pair plain text", "POST", "/app/pair", H::good, O::own, {{"Content-Type", "text/plain"}}, R"({"code":"123456"})", false, nullptr,
         403, "Forbidden", "", false, 0},
        {"pair without type", "POST", "/app/pair", H::good, O::own, {}, R"({"code":"123456"})", false, nullptr, 403, "Forbidden", "", false, 0},
        {"pair from app", "POST", "/app/pair", H::good, O::app, {{"Content-Type", "application/json"}}, R"({"code":"123456"})", false, nullptr,
         403, "Forbidden", "", false, 0},
        {"pair by GET", "GET", "/app/pair", H::good, O::own, {}, "", false, nullptr, 403, "Forbidden", "", false, 0},
        {"pair wrong code is readable", "POST", "/app/pair", H::good, O::own, {{"Content-Type", "application/json"}}, R"({"code":"999999"})",
         false, nullptr, 403, "WLAN Pi pairing failed", "", true, 1},
        {"app status", "GET", "/api/wlanpi/v1/app-status", H::good, O::none, {}, "", true, nullptr, 200, "", "application/json; charset=utf-8",
         false, 0, PiAppState::notPluggedIn},
        {"POST app status", "POST", "/api/wlanpi/v1/app-status", H::good, O::app, {}, "", true, nullptr, 405, "Method not allowed", "", true, 0},
        {"relayed GET without origin", "GET", "/api/wlanpi/v1/status", H::good, O::none, {}, "", true, nullptr, 200, "", "", false, 1,
         PiAppState::connected},
        {"relayed POST without origin", "POST", "/api/wlanpi/v1/scan", H::good, O::none, {}, "", true, nullptr, 403, "Forbidden", "", false, 0},
        {"relayed POST from site", "POST", "/api/wlanpi/v1/scan", H::good, O::site, {{"Content-Type", "application/json"}}, R"({"band":"5"})",
         true, nullptr, 200, "", "", true, 1, PiAppState::connected},
        {"not allowed", "DELETE", "/api/wlanpi/v1/status", H::good, O::app, {}, "", true, nullptr, 403, "Forbidden", "", false, 0,
         PiAppState::notPluggedIn},
        {"array body", "POST", "/api/wlanpi/v1/scan", H::good, O::app, {}, "[]", true, nullptr, 400, "JSON object required", "", true, 0,
         PiAppState::notPluggedIn},
        {"no token: a bare probe", "POST", "/api/wlanpi/v1/scan", H::good, O::app, {}, "{}", false, nullptr, 401, "WLAN Pi needs pairing", "",
         true, 1, PiAppState::needsPairing},
        {"token refused with 403 is readable", "GET", "/api/wlanpi/v1/status", H::good, O::app, {}, "", true,
         Json{{"GET /status", {{"status", 403}, {"body", {{"error", "no"}}}}}}, 403, "WLAN Pi needs pairing", "", true, 1,
         PiAppState::needsPairing},
        {"Pi's 500 with the token accepted connects", "GET", "/api/wlanpi/v1/diagnostics", H::good, O::app, {}, "", true,
         Json{{"GET /diagnostics", {{"status", 500}, {"body", {{"error", "boom " + kSurfaceToken}}}}}}, 500, "boom [redacted]", "", true, 1,
         PiAppState::connected},
        {"GET with a body is refused before sending", "GET", "/api/wlanpi/v1/status", H::good, O::app, {}, R"({"a":1})", true, nullptr,
         400, "A GET request cannot carry a body", "", true, 0, PiAppState::notPluggedIn},
        {"GET with a body, no origin", "GET", "/api/wlanpi/v1/diagnostics", H::good, O::none, {}, "{}", true, nullptr, 400,
         "A GET request cannot carry a body", "", false, 0, PiAppState::notPluggedIn},
        {"Pi's content type with a line break", "GET", "/api/wlanpi/v1/diagnostics", H::good, O::app, {}, "", true,
         Json{{"GET /diagnostics", {{"status", 200}, {"body", "<script>x</script>"}, {"contentType", "text/plain\rSet-Cookie: injected=1"}}}},
         200, "", "application/octet-stream", true, 1, PiAppState::connected},
        {"Pi's HTML stays HTML in a sandbox", "GET", "/api/wlanpi/v1/diagnostics", H::good, O::app, {}, "", true,
         Json{{"GET /diagnostics", {{"status", 200}, {"body", "<p>hi</p>"}, {"contentType", "text/html"}}}}, 200, "", "text/html", true, 1,
         PiAppState::connected},
        {"Pi's 404 passes", "GET", "/api/wlanpi/v1/captures/x1/download", H::good, O::app, {}, "", true,
         Json{{"GET /captures/x1/download", {{"status", 404}, {"body", {{"error", "gone"}}}}}}, 404, "gone", "", true, 1, PiAppState::connected},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Resetting before each row restarts the Pi's request count and the bridge state, so
        // piRequests and state describe this row alone and not the rows before it.
        rig_.reset(row.stored);
        if (!row.behaviour.is_null()) rig_.pi.configure({{"behaviours", row.behaviour}});
        Headers h;
        switch (row.host) {
            case H::good: h.push_back({"Host", host_}); break;
            case H::localhost: h.push_back({"Host", "localhost:" + std::to_string(port_)}); break;
            case H::otherPort: h.push_back({"Host", "127.0.0.1:7098" + std::string(port_ == 7098 ? "1" : "")}); break;
            case H::none: break;
        }
        switch (row.origin) {
            case O::own: h.push_back({"Origin", own_}); break;
            case O::app: h.push_back({"Origin", webAppOrigin()}); break;
            case O::site: h.push_back({"Origin", webSiteOrigin()}); break;
            case O::evil: h.push_back({"Origin", "http://127.0.0.1:8765"}); break;
            case O::none: break;
        }
        // Extras go after Host and Origin, so the header order is always Host, then Origin, then
        // the row's own fields.
        h.insert(h.end(), row.extra.begin(), row.extra.end());
        const auto r = send(row.method, row.target, h, row.body);
        EXPECT_EQ(r.status, row.status) << r.raw;
        expectRelayHead(r);
        if (!row.error.empty()) {
            EXPECT_EQ(test::errorOf(r), row.error) << r.body;
        }
        if (!row.type.empty()) {
            EXPECT_EQ(r.header("Content-Type"), row.type);
        }
        EXPECT_EQ(r.header("Access-Control-Allow-Origin").has_value(), row.cors) << r.raw;
        if (row.cors) {
            // h[1] is the Origin only because Host is pushed first; every row with cors set has
            // H::good and an Origin, and a cors row without both would read the wrong field or run
            // past h's end.
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"), h[1].second);
            EXPECT_EQ(r.header("Vary"), "Origin");
            EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
            EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type");
        }
        // This holds on every row, including the Pi's 500 whose error text carries the token
        // (expected back as "boom [redacted]") and the content type with a carriage return that
        // tries to slip in a Set-Cookie.
        EXPECT_EQ(r.body.find(kSurfaceToken), std::string::npos);
        EXPECT_EQ(r.body.find("SECRET-OUTSIDE"), std::string::npos);
        EXPECT_EQ(r.header("Set-Cookie"), std::nullopt);
        // Only the page and its module may run; every other answer is data in a sandbox.
        const bool pageFile = row.status == 200 && row.target.rfind("/wlanpi/", 0) == 0;
        EXPECT_EQ(r.header("Content-Security-Policy"),
                  pageFile ? std::nullopt : std::optional<std::string>("sandbox; default-src 'none'; frame-ancestors 'none'"))
            << r.raw;
        // The cast lets the unsigned count be compared with the table's int.
        EXPECT_EQ(static_cast<int>(rig_.pi.requestCount()), row.piRequests);
        // Only rows that name a state check it; the others leave it unchecked.
        if (row.state) {
            EXPECT_EQ(rawValue(rig_.bridge->state()), std::string(rawValue(*row.state)));
        }
        // substr(8) drops "/wlanpi/" (8 characters), so "/wlanpi/relay.html" is compared byte for
        // byte with folder/relay.html.
        if (row.status == 200 && row.target.rfind("/wlanpi/", 0) == 0) {
            EXPECT_EQ(r.body, test::readFile(pages_.folder / row.target.substr(8)));
        }
    }
}

TEST_F(Relay, RelayedCallsReachThePiAsAsked) {
    rig_.reset(true);
    // A capture id with a dot, an underscore and a dash must reach the Pi unchanged, and the body
    // must pass through as sent.
    auto r = send("POST", "/api/wlanpi/v1/captures/A.b_c-1/stop", {{"Host", host_}, {"Origin", webAppOrigin()}}, R"({"why":"done"})");
    EXPECT_EQ(r.status, 200) << r.raw;
    auto seen = rig_.pi.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["path"], "/api/wlanpi/v1/captures/A.b_c-1/stop");
    EXPECT_EQ(seen[0]["body"], R"({"why":"done"})");
    // The token comes from the rig's store and not from the request, which carries no
    // Authorization header.
    EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer " + kSurfaceToken);

    // Without a token the Pi sees only a bare status probe, and no bearer.
    rig_.reset(false);
    // With no token, the POST itself is never sent: the Pi sees one GET /status with no body and
    // no bearer, and the page gets a 401.
    r = send("POST", "/api/wlanpi/v1/scan", {{"Host", host_}, {"Origin", webAppOrigin()}}, R"({"x":1})");
    EXPECT_EQ(r.status, 401);
    seen = rig_.pi.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["path"], "/api/wlanpi/v1/status");
    EXPECT_EQ(seen[0]["body"], "");
    EXPECT_FALSE(seen[0]["headers"].contains("authorization"));

    // Pairing by code through the page's route stores the token; forgetting removes it.
    rig_.pi.offerCode("123456", kSurfaceToken);
    r = send("POST", "/app/pair", {{"Host", host_}, {"Origin", own_}, {"Content-Type", "application/json"}}, R"({"code":"123456"})");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(rig_.tokens->token(), kSurfaceToken);
    r = send("GET", "/api/wlanpi/v1/app-status", {{"Host", host_}});
    EXPECT_EQ(parseJson(r.body), (Json{{"app", "ok"}, {"pi", "connected"}}));
    // once:true fails only the next forget; a failed forget must keep the token, and only the
    // following successful one clears it and moves the state to needsPairing.
    rig_.pi.configure({{"behaviours", {{"POST /pairing/forget", {{"status", 500}, {"once", true}}}}}});
    r = send("POST", "/api/wlanpi/v1/pairing/forget", {{"Host", host_}, {"Origin", webAppOrigin()}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(rig_.tokens->token(), kSurfaceToken);
    r = send("POST", "/api/wlanpi/v1/pairing/forget", {{"Host", host_}, {"Origin", webAppOrigin()}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(rig_.tokens->token(), std::nullopt);
    EXPECT_EQ(rig_.bridge->state(), PiAppState::needsPairing);
}

// The field matches "true" in any letter case; "yes", an empty value and an absent field all leave
// Access-Control-Allow-Private-Network out, while the preflight still gets its 204.
TEST_F(Relay, PrivateNetworkFieldOnlyWhenAskedForTrue) {
    for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {"true", true}, {"TRUE", true}, {"True", true}, {"yes", false}, {"", false}, {std::nullopt, false}}) {
        Headers h{{"Host", host_}, {"Origin", webAppOrigin()}, {"Access-Control-Request-Method", "GET"}};
        if (value) h.push_back({"Access-Control-Request-Private-Network", *value});
        const auto r = send("OPTIONS", "/api/wlanpi/v1/status", h);
        EXPECT_EQ(r.status, 204);
        EXPECT_EQ(r.header("Access-Control-Allow-Private-Network").has_value(), expected) << value.value_or("(none)");
    }
}

// A silent Pi counts as not responding (504) only while its link is up; with the link down, or
// with nobody listening at all, the answer is 502 and the state is notPluggedIn.
TEST(RelayProxy, BasesTable) {
    // The first base is the fake Pi made to hang or refuse; the second refuses connections.
    const struct {
        const char* name;
        bool hang;
        bool link;
        int status;
        const char* error;
        PiAppState state;
    } rows[] = {
        {"silent Pi on its link", true, true, 504, "Pi not responding", PiAppState::notResponding},
        {"silent, no link", true, false, 502, "WLAN Pi not plugged in", PiAppState::notPluggedIn},
        {"nobody there", false, true, 502, "WLAN Pi not plugged in", PiAppState::notPluggedIn},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // probe is constructed before rig, and its Pi is set to hang before relay is called, so
        // the hang is in place for the first call.
        test::SurfaceRig probe;  // only for its fake Pi's port
        // A port found free and left unused, so connections to it are refused as long as nothing
        // else takes it.
        const std::string refused = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
        test::SurfaceRig rig({row.hang ? probe.pi.base() : refused, refused});
        probe.pi.behave("GET /status", {{"hang", true}});
        rig.tokens->save(kSurfaceToken);
        rig.bridge->setConnection(true, true);
        // linkUp is set per row, so the same silent Pi gives the two different answers seen in the
        // first two rows.
        rig.linkUp = row.link;
        const auto answer = rig.bridge->relay("GET", "/status", "");
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(parseJson(answer.body), (Json{{"error", row.error}}));
        EXPECT_EQ(rig.bridge->state(), row.state);
    }
}

// A POST that reached a Pi and got no answer may already have run, so after the 504 the relay must
// not try the second base.
TEST(RelayProxy, ACallThatMayHaveRunIsNotSentTwice) {
    test::SurfaceRig rig;
    // rig's fake Pi is the second base, and first is a separate rig used only for its fake Pi; the
    // first base is set to hang on this call.
    const std::string second = rig.pi.base();
    test::SurfaceRig first;  // a second fake Pi that takes the call and never answers
    test::SurfaceRig both({first.pi.base(), second});
    first.pi.behave("POST /performance/start", {{"hang", true}});
    both.tokens->save(kSurfaceToken);
    // The second Pi would accept the token, so a retry there would go through as a normal call;
    // the zero count can only come from the call never being sent to it.
    rig.pi.acceptToken(kSurfaceToken);
    const auto answer = both.bridge->relay("POST", "/performance/start", "{}");
    EXPECT_EQ(answer.status, 504);
    EXPECT_EQ(rig.pi.requestCount(), 0u);
    EXPECT_EQ(both.bridge->state(), PiAppState::notResponding);
}

// boundPort is empty before start; a second start returns true and keeps the same port.
TEST(RelayServer, StartTwiceAndPortTaken) {
    test::SurfaceRig rig;
    WlanPiRelayServer relay(*rig.bridge, 0, std::nullopt);
    EXPECT_EQ(relay.boundPort(), std::nullopt);
    ASSERT_TRUE(relay.start());
    const auto port = relay.boundPort();
    ASSERT_TRUE(port);
    EXPECT_TRUE(relay.start());
    EXPECT_EQ(relay.boundPort(), port);
    // Without a page folder both files are missing; the rest works.
    for (const char* page : {"/wlanpi/relay.html", "/wlanpi/wlanpi-relay.mjs"}) {
        const auto r = test::sendRaw(*port, test::rawRequest("GET", page, {{"Host", "127.0.0.1:" + std::to_string(*port)}}));
        EXPECT_EQ(r.status, 404);
    }
    // A second server asking for the taken port fails to start and reports no port; once the first
    // one stops, the same object starts, so a failed start does not leave it unusable.
    WlanPiRelayServer second(*rig.bridge, *port, std::nullopt);
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.boundPort(), std::nullopt);
    relay.stop();
    EXPECT_TRUE(second.start());  // a failed start can be repeated
}

// Opening a FIFO for reading blocks until a writer appears, so the page must be refused with a 404
// without waiting for one; the 2 s limit catches a relay that would block on it.
TEST(RelayServer, AFifoInPlaceOfThePageIsRefusedAtOnce) {
    test::SurfaceRig rig;
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "relay.html").c_str(), 0600), 0);
    WlanPiRelayServer relay(*rig.bridge, 0, dir.path());
    ASSERT_TRUE(relay.start());
    const auto started = std::chrono::steady_clock::now();
    const auto r = test::sendRaw(*relay.boundPort(),
                                 test::rawRequest("GET", "/wlanpi/relay.html", {{"Host", "127.0.0.1:" + std::to_string(*relay.boundPort())}}));
    EXPECT_EQ(r.status, 404);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace ferrowave
