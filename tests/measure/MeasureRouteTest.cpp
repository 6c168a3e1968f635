// The /measure routes over real loopback connections: a small accept loop reads each request
// with the bridge's reader and hands it to the route, as the bridge does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app/bridge/LocalHttp.h"
#include "app/bridge/Origins.h"
#include "app/measure/Measure.h"
#include "tests/measure/MeasureFakes.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

// A scripted engine: answers a fixed result and counts the measurements asked of it.
class ScriptedEngine final : public Measuring {
public:
    // Every call to measure returns this value unchanged. The default is a failure, which the
    // route answers with 500 measureFailed, so only tests that expect an accepted POST set a
    // complete result.
    MeasureResult result = MeasureResult::failed();
    // When set, isBusy reports true and the route answers 409 without calling measure.
    // BusyAndEngineResults checks this with the measurement count.
    bool busy = false;
    // Reported as app.version in the status answer. One test puts bytes here that are not UTF-8,
    // and the field then comes back as null.
    std::string version = "9.9 (99)";
    // Atomic because each connection is handled on its own worker thread, while the test thread
    // reads the count after the answers arrive.
    std::atomic<int> measured{0};
    std::string appVersion() const override { return version; }
    bool locationAuthorised() const override { return false; }
    bool isBusy() const override { return busy; }
    // Ignores the dwell and the request id and only counts the call. A count of zero after a
    // refusal proves the request never reached the engine.
    MeasureResult measure(std::int64_t, const std::string&) override {
        ++measured;
        return result;
    }
};

// Serves loopback connections one request each. An accept thread starts a worker per connection;
// the worker reads the request with readLocalRequest and hands it to handleMeasureRoute. If the
// route does not claim the target, the worker answers a JSON 404 itself. If no request can be
// read, the socket is just closed with no answer.
class RouteServer {
public:
    // The engine is held by reference, so it must outlive the server. Each test declares its
    // engine before its server, so the engine is destroyed after the server's threads are joined.
    RouteServer(Measuring& engine, bool radioBusy) : engine_(engine), radioBusy_(radioBusy) {
        port_ = test::freeLoopbackPort();
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
            throw std::runtime_error("cannot listen on loopback");
        // The thread starts last, once port_ is set and the socket is listening, because
        // acceptLoop reads both without any locking.
        loop_ = std::thread([this] { acceptLoop(); });
    }
    // The order matters. stopping_ is set first. shutdown then wakes the blocked accept4, which
    // fails and ends the loop. join waits for the loop, and the loop joins every worker. The
    // listener is closed only after that, so its descriptor cannot be reused while accept4 still
    // uses it.
    ~RouteServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        loop_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    void acceptLoop() {
        std::vector<std::thread> workers;
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Any failed accept ends the loop, including the failure caused on purpose by the
            // destructor's shutdown.
            if (fd < 0) break;
            workers.emplace_back([this, fd] {
                if (auto request = readLocalRequest(fd)) {
                    // port_ is passed so the route can compare the Host header's port with the one
                    // actually listened on. For an unclaimed target such as "/measure/", the 404
                    // body {"error":"Not found"} is exactly 21 bytes, which matches its
                    // Content-Length.
                    if (!handleMeasureRoute(*request, fd, port_, engine_, radioBusy_))
                        writeAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
                                     "{\"error\":\"Not found\"}");
                }
                ::close(fd);
            });
        }
        for (auto& w : workers) w.join();
    }

    Measuring& engine_;
    bool radioBusy_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    // Written by the destructor's thread and read by the accept loop, hence atomic.
    std::atomic<bool> stopping_{false};
    std::thread loop_;
};

struct Req {
    std::string method = "GET";
    std::string target = "/measure/status";
    std::optional<std::string> host;  // default: 127.0.0.1:<port>
    std::optional<std::string> origin;
    std::vector<std::string> extraHeaders;
    std::string body;
};

// The request text is built by hand so a test can send headers a client library would fix or
// refuse. Content-Length is added only for a non-empty body, so post("") sends neither a length
// nor a body.
test::RawResponse send(std::uint16_t port, const Req& r) {
    std::string raw = r.method + " " + r.target + " HTTP/1.1\r\n";
    const std::string host = r.host ? *r.host : "127.0.0.1:" + std::to_string(port);
    if (host != "<none>") raw += "Host: " + host + "\r\n";
    if (r.origin) raw += "Origin: " + *r.origin + "\r\n";
    for (const auto& h : r.extraHeaders) raw += h + "\r\n";
    if (!r.body.empty()) raw += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    raw += "\r\n" + r.body;
    return test::sendRaw(port, raw);
}

std::string errorOf(const test::RawResponse& r) {
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<none>";
}

const std::string kDev = "http://localhost:8765";

std::string preview(const std::string& hex, const std::string& tail = "") {
    std::string host = webAppOrigin().substr(std::string("https://").size());
    return "https://" + hex + "--" + host + tail;
}

// A refused Host still carries the Allow-Origin header when the origin itself is allowed (the
// capitals case). A refused origin never gets the header. A query string does not change the
// route, but a trailing slash falls through to the server's 404.
TEST(MeasureRoute, HostOriginAndStatus) {
    ScriptedEngine engine;
    RouteServer server(engine, false);
    const std::string port = std::to_string(server.port());
    // Exactly 24 lower-case hex digits. The cases built from it show that 23, 25, upper case or
    // any text after the host is refused.
    const std::string hex24 = "0123456789abcdef01234567";
    const struct {
        const char* name;
        Req req;
        int status;
        std::optional<std::string> allowOrigin;
    } cases[] = {
        {"no origin", {}, 200, std::nullopt},
        {"development origin", {.origin = kDev}, 200, kDev},
        {"other development origin", {.origin = "http://127.0.0.1:8765"}, 200, "http://127.0.0.1:8765"},
        {"web application", {.origin = webAppOrigin()}, 200, webAppOrigin()},
        {"deploy preview", {.origin = preview(hex24)}, 200, preview(hex24)},
        {"localhost host", {.host = "localhost:" + port}, 200, std::nullopt},
        {"host in capitals", {.host = "LOCALHOST:" + port, .origin = kDev}, 403, kDev},
        {"host without port", {.host = "127.0.0.1"}, 403, std::nullopt},
        {"host with another port", {.host = "127.0.0.1:1"}, 403, std::nullopt},
        {"no host", {.host = "<none>"}, 403, std::nullopt},
        {"preview of 23", {.origin = preview(hex24.substr(1))}, 403, std::nullopt},
        {"preview of 25", {.origin = preview(hex24 + "8")}, 403, std::nullopt},
        {"preview in upper case", {.origin = preview("0123456789ABCDEF01234567")}, 403, std::nullopt},
        {"preview with a tail", {.origin = preview(hex24, ".evil.example")}, 403, std::nullopt},
        {"other origin", {.origin = "https://evil.example"}, 403, std::nullopt},
        {"GET /measure", {.target = "/measure"}, 405, std::nullopt},
        {"POST /measure/status", {.method = "POST", .target = "/measure/status"}, 405, std::nullopt},
        {"lower-case method", {.method = "get"}, 405, std::nullopt},
        {"query is part of the target only", {.target = "/measure/status?x=1"}, 200, std::nullopt},
        {"trailing slash is not ours", {.target = "/measure/"}, 404, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = send(server.port(), c.req);
        EXPECT_EQ(r.status, c.status) << r.raw;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.allowOrigin);
        if (c.status == 403) {
            EXPECT_EQ(errorOf(r), "forbidden");
        }
        if (c.status == 405) {
            EXPECT_EQ(errorOf(r), "methodNotAllowed");
        }
        // The status body is compact with its keys in alphabetical order. busy follows the
        // radioBusy given to the server, here false, and locationAuthorised comes from the engine.
        if (c.status == 200) {
            EXPECT_EQ(r.body, R"J({"app":{"version":"9.9 (99)"},"busy":false,"locationAuthorised":false,)J"
                              R"J("service":"ferrowave-measure","supported":true,"version":1})J");
        }
    }
}

// The whole raw answer is compared byte for byte, so header order and spelling are pinned too. A
// radio that is busy still gets 200 on status, with busy:true in the body.
TEST(MeasureRoute, AnswerHeadIsExact) {
    ScriptedEngine engine;
    RouteServer server(engine, true);
    auto r = send(server.port(), {.origin = kDev});
    const std::string body =
        R"J({"app":{"version":"9.9 (99)"},"busy":true,"locationAuthorised":false,"service":"ferrowave-measure","supported":true,"version":1})J";
    // Content-Length is computed from the expected body, so the comparison stays correct if the
    // body text changes.
    EXPECT_EQ(r.raw, "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
                     "Vary: Origin\r\nConnection: close\r\nAccess-Control-Allow-Origin: http://localhost:8765\r\n"
                     "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(MeasureRoute, Preflight) {
    ScriptedEngine engine;
    RouteServer server(engine, false);
    {
        // The private-network request header is sent as "TRUE" in capitals and is still granted,
        // with "true" in the answer.
        auto r = send(server.port(), {.method = "OPTIONS", .target = "/measure", .origin = kDev,
                                      .extraHeaders = {"Access-Control-Request-Private-Network: TRUE"}});
        EXPECT_EQ(r.raw, "HTTP/1.1 204 No Content\r\nContent-Type: application/json; charset=utf-8\r\n"
                         "Cache-Control: no-store\r\nVary: Origin\r\nConnection: close\r\n"
                         "Access-Control-Allow-Origin: http://localhost:8765\r\n"
                         "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                         "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Max-Age: 600\r\n"
                         "Access-Control-Allow-Private-Network: true\r\nContent-Length: 0\r\n\r\n");
    }
    {
        // Without the private-network request header, the preflight answers 204 but leaves that
        // grant out.
        auto r = send(server.port(), {.method = "OPTIONS", .target = "/measure/status", .origin = kDev});
        EXPECT_EQ(r.status, 204);
        EXPECT_EQ(r.headerCount("Access-Control-Allow-Private-Network"), 0);
        EXPECT_EQ(r.header("Access-Control-Max-Age"), "600");
    }
    {
        // A preflight without Origin is refused outright, with none of the CORS method headers.
        auto r = send(server.port(), {.method = "OPTIONS", .target = "/measure"});
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(errorOf(r), "forbidden");
        EXPECT_EQ(r.headerCount("Access-Control-Allow-Methods"), 0);
    }
}

// Builds a POST to /measure from the development origin. An empty content type leaves the
// Content-Type header out.
Req post(std::string body, std::string contentType = "application/json") {
    Req r{.method = "POST", .target = "/measure", .origin = kDev, .body = std::move(body)};
    if (!contentType.empty()) r.extraHeaders.push_back("Content-Type: " + contentType);
    return r;
}

// Every refusal runs before any accepted request and the count stays at 0, which shows validation
// finishes before the engine is asked. Together the cases fix the rules. dwellMs must be an
// integer literal from 3000 to 15000 inclusive. requestId must be text of 1 to 64 characters with
// no underscore. There must be exactly these two keys, in either order. The content type must be
// application/json with no parameter, in any letter case.
TEST(MeasureRoute, PostRefusals) {
    ScriptedEngine engine;
    engine.result = MeasureResult::complete(Json{{"ok", true}});
    RouteServer server(engine, false);
    const std::string good = R"({"dwellMs":3000,"requestId":"abc-123"})";
    Req noOrigin = post(good);
    noOrigin.origin.reset();
    const struct {
        const char* name;
        Req req;
        int status;
        const char* error;
    } cases[] = {
        {"no origin", noOrigin, 403, "forbidden"},
        {"charset parameter", post(good, "application/json; charset=utf-8"), 415, "unsupportedMediaType"},
        {"no content type", post(good, ""), 415, "unsupportedMediaType"},
        {"not JSON", post("dwellMs=3000"), 400, "badRequest"},
        {"empty body", post(""), 400, "badRequest"},
        {"array", post("[3000]"), 400, "badRequest"},
        {"dwell 2999", post(R"({"dwellMs":2999,"requestId":"a"})"), 400, "badRequest"},
        {"dwell 15001", post(R"({"dwellMs":15001,"requestId":"a"})"), 400, "badRequest"},
        {"dwell with a point", post(R"({"dwellMs":5000.0,"requestId":"a"})"), 400, "badRequest"},
        {"dwell with an exponent", post(R"({"dwellMs":5e3,"requestId":"a"})"), 400, "badRequest"},
        {"dwell as text", post(R"({"dwellMs":"5000","requestId":"a"})"), 400, "badRequest"},
        {"dwell as boolean", post(R"({"dwellMs":true,"requestId":"a"})"), 400, "badRequest"},
        {"huge dwell", post(R"({"dwellMs":184467440737095516150,"requestId":"a"})"), 400, "badRequest"},
        {"third key", post(R"({"dwellMs":3000,"requestId":"a","x":1})"), 400, "badRequest"},
        {"missing id", post(R"({"dwellMs":3000})"), 400, "badRequest"},
        {"empty id", post(R"({"dwellMs":3000,"requestId":""})"), 400, "badRequest"},
        {"id of 65", post(R"({"dwellMs":3000,"requestId":")" + std::string(65, 'a') + "\"}"), 400, "badRequest"},
        {"id with underscore", post(R"({"dwellMs":3000,"requestId":"a_b"})"), 400, "badRequest"},
        {"id not text", post(R"({"dwellMs":3000,"requestId":7})"), 400, "badRequest"},
        {"invalid UTF-8", post("{\"dwellMs\":3000,\"requestId\":\"\xff\"}"), 400, "badRequest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = send(server.port(), c.req);
        EXPECT_EQ(r.status, c.status) << r.raw;
        EXPECT_EQ(errorOf(r), c.error);
    }
    EXPECT_EQ(engine.measured.load(), 0);

    const struct {
        const char* name;
        Req req;
    } accepted[] = {
        {"dwell 3000", post(good)},
        {"dwell 15000, id of 64", post(R"({"requestId":")" + std::string(64, 'Z') + R"(","dwellMs":15000})")},
        {"content type in capitals", post(good, "APPLICATION/JSON")},
        {"query on the path", [&] {
             // A query on the POST path is accepted like the bare path.
             Req r = post(good);
             r.target = "/measure?from=test";
             return r;
         }()},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(server.port(), c.req).status, 200);
    }
    // Exactly the four accepted requests reached the engine.
    EXPECT_EQ(engine.measured.load(), 4);
}

// The radio's busy state is checked before the engine's. Both give 409 with no measurement, and
// the 409 keeps the Allow-Origin header.
TEST(MeasureRoute, BusyAndEngineResults) {
    const std::string good = R"({"dwellMs":3000,"requestId":"abc"})";
    {
        SCOPED_TRACE("radio busy");
        ScriptedEngine engine;
        RouteServer server(engine, true);
        auto r = send(server.port(), post(good));
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(errorOf(r), "busy");
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kDev);
        EXPECT_EQ(engine.measured.load(), 0);
    }
    {
        SCOPED_TRACE("engine busy");
        ScriptedEngine engine;
        engine.busy = true;
        RouteServer server(engine, false);
        EXPECT_EQ(send(server.port(), post(good)).status, 409);
        EXPECT_EQ(engine.measured.load(), 0);
    }
    const struct {
        MeasureResult result;
        int status;
        const char* error;
    } results[] = {{MeasureResult::notOnWiFi(), 422, "notOnWiFi"},
                   {MeasureResult::failed(), 500, "measureFailed"},
                   {MeasureResult::busy(), 409, "busy"}};
    for (const auto& c : results) {
        SCOPED_TRACE(c.status);
        ScriptedEngine engine;
        engine.result = c.result;
        RouteServer server(engine, false);
        auto r = send(server.port(), post(good));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(errorOf(r), c.error);
        // A busy result from the engine is different from isBusy: measure was already called once,
        // then mapped to 409.
        EXPECT_EQ(engine.measured.load(), 1);
    }
}

TEST(MeasureRoute, WholeMeasurementOverTheWire) {
    auto clock = std::make_shared<test::FakeClock>();
    auto pinger = std::make_shared<test::FakePinger>();
    pinger->outputs = {{"127.0.0.1", test::pingText(15, 15, {0.5, 0.7})},
                       {"127.0.0.2", test::pingText(15, 15, {9})},
                       {"127.0.0.3", test::pingText(15, 13, {1})}};
    MeasureEngine engine(std::make_shared<test::FakeSampler>(clock, std::deque<std::optional<LinkSample>>{}),
                         std::make_shared<test::FakeGateway>("127.0.0.1"), pinger, clock,
                         std::make_shared<test::FixedDeviceID>(), "1.0 (1)", [] { return true; },
                         {"127.0.0.2", "127.0.0.3"});
    RouteServer server(engine, false);
    auto r = send(server.port(), post(R"({"dwellMs":3000,"requestId":"wire-1"})"));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kDev);
    auto j = Json::parse(r.body);
    // Compact, with the keys sorted at every level.
    EXPECT_EQ(r.body, j.dump());
    // Key order is checked at the top level ("app" before "link") and inside the link object
    // ("bssidsSeen" before "rssi").
    EXPECT_LT(r.body.find("\"app\""), r.body.find("\"link\""));
    EXPECT_LT(r.body.find("\"bssidsSeen\""), r.body.find("\"rssi\""));
    EXPECT_EQ(j["snapshot"]["sessionId"], "wire-1");
    EXPECT_EQ(j["snapshot"]["local"]["target"], "127.0.0.1");
    EXPECT_EQ(j["snapshot"]["internet"]["target"], "127.0.0.2");
    EXPECT_EQ(j["link"]["samples"], 3);
    // The declared length must match the bytes actually received.
    EXPECT_EQ(std::stoul(*r.header("Content-Length")), r.body.size());
}

// A text whose bytes are not UTF-8 (an interface name is any bytes to the kernel) cannot be
// written as JSON: that one value is null, and the rest of the measurement still arrives.
TEST(MeasureRoute, TextThatIsNotUtf8LeavesOnlyItselfOut) {
    // The literal is split in two because "\xfean0" would read "a" as part of the hex escape. 0xFF
    // and 0xFE never occur in valid UTF-8.
    const std::string bad = "wl\xff\xfe" "an0";
    // Each case spoils one text and lists the JSON pointers that must come out null. The network
    // name shows up in two places, so both are listed.
    const struct {
        const char* what;
        std::function<void(LinkSample&)> spoil;
        std::string appVersion;
        std::string secondTarget;
        std::vector<const char*> nulls;
    } cases[] = {
        {"interface name", [&](LinkSample& s) { s.interfaceName = bad; }, "1.0 (1)", "127.0.0.3", {"/snapshot/interface"}},
        {"network name", [&](LinkSample& s) { s.ssid = bad; }, "1.0 (1)", "127.0.0.3", {"/snapshot/ssid", "/link/ssid"}},
        {"PHY label", [&](LinkSample& s) { s.phy = bad; }, "1.0 (1)", "127.0.0.3", {"/link/phy"}},
        {"application version", [](LinkSample&) {}, bad, "127.0.0.3", {"/app/version"}},
        {"internet target", [](LinkSample&) {}, "1.0 (1)", bad, {"/snapshot/internet/target"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto clock = std::make_shared<test::FakeClock>();
        auto pinger = std::make_shared<test::FakePinger>();
        // The second internet leg loses nothing, so it is the one reported.
        pinger->outputs = {{"127.0.0.1", test::pingText(15, 15, {0.5})},
                           {"127.0.0.2", test::pingText(15, 10, {9})},
                           {c.secondTarget, test::pingText(15, 15, {1})}};
        // The fake sampler reports this sample, with at most one field spoiled. In the
        // internet-target case, the bad name is the leg that loses nothing, so it is the one
        // reported, and only its target goes null.
        LinkSample sample = test::wifiSample();
        c.spoil(sample);
        MeasureEngine engine(std::make_shared<test::FakeSampler>(clock, std::deque<std::optional<LinkSample>>{}, sample),
                             std::make_shared<test::FakeGateway>("127.0.0.1"), pinger, clock,
                             std::make_shared<test::FixedDeviceID>(), c.appVersion, [] { return true; },
                             {"127.0.0.2", c.secondTarget});
        RouteServer server(engine, false);
        auto r = send(server.port(), post(R"({"dwellMs":3000,"requestId":"utf-1"})"));
        ASSERT_EQ(r.status, 200) << r.raw;
        // Guards against the serialiser giving up on the whole answer instead of on the one bad
        // value.
        ASSERT_NE(r.body, "{}");
        auto j = Json::parse(r.body);
        for (const char* pointer : c.nulls) EXPECT_TRUE(j.at(Json::json_pointer(pointer)).is_null()) << pointer;
        EXPECT_EQ(j["snapshot"]["sessionId"], "utf-1");
        // The fields that follow are untouched by the spoiled text and must arrive intact,
        // including both ping counts and the sample total.
        EXPECT_EQ(j["snapshot"]["bssid"], "aa:bb:cc:dd:ee:01");
        EXPECT_EQ(j["snapshot"]["local"]["received"], 15);
        EXPECT_EQ(j["snapshot"]["internet"]["received"], 15);
        EXPECT_EQ(j["link"]["samples"], 3);
    }
    // The status answer carries the version too.
    ScriptedEngine engine;
    // The same rule holds for the status answer: only app.version becomes null, and the rest is
    // still served.
    engine.version = bad;
    RouteServer server(engine, false);
    auto r = send(server.port(), Req{});
    ASSERT_EQ(r.status, 200) << r.raw;
    auto j = Json::parse(r.body);
    EXPECT_TRUE(j["app"]["version"].is_null());
    EXPECT_EQ(j["service"], "ferrowave-measure");
}

}  // namespace
}  // namespace ferrowave
