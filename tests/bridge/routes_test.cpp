// The bridge's route table, request by request over real loopback sockets, with the services
// behind it played by fakes that record what reached them.
#include <gtest/gtest.h>

#include <atomic>

#include "app/bridge/LocalServer.h"
#include "app/bridge/Origins.h"
#include "shared/capture-core/CaptureCore.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;

// The canonical lower-case id that fileForID recognises. The table expects 404 for its upper-case,
// braced and suffixed variants, so only this exact spelling reaches the file.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Fakes for every service behind the bridge. Each callback bumps a counter, and the tests read
// those counters after their requests to prove which service a route reached, and how often.
struct Fakes {
    std::atomic<bool> busy{false};
    std::atomic<int> scans{0}, measureCalls{0}, piCalls{0}, captureStarts{0}, stops{0};
    // Status that the capture-start fake reports. ConflictFromTheControllerIs409 sets it to 409 to
    // check that the server passes the code through with its reason phrase.
    int startCode = 202;
    // Path that fileForID returns for kUuid. SetUp fills it with "PCAPDATA", which the download
    // row expects as the exact body.
    std::filesystem::path file;

    // Every lambda captures this, so the Fakes must outlive any server built from the result.
    // Routes declares fakes_ before server_, so the server is destroyed first.
    BridgeServices services() {
        BridgeServices s;
        s.isRadioBusy = [this] { return busy.load(); };
        s.captureStatus = [] { return Json{{"state", "idle"}}; };
        // Echoes the origin the server passed in, so a response body shows which origin the route
        // accepted.
        s.requestWebCapture = [this](const CaptureRequest&, const std::string& origin) {
            ++captureStarts;
            return std::pair<int, Json>{startCode, Json{{"id", kUuid}, {"origin", origin}}};
        };
        s.stopCapture = [this] {
            ++stops;
            return Json{{"state", "stopping"}};
        };
        // Only an exact match on kUuid yields a path; any other id, including a differently cased
        // one, gets nullopt.
        s.fileForID = [this](const std::string& id) -> std::optional<std::filesystem::path> {
            if (id == kUuid) return file;
            return std::nullopt;
        };
        // Claims /wifi/current and everything under /pi/; nullopt lets the request fall through to
        // the other routes. The table's "pi bridge answers first" row sends no Host header yet
        // expects 200, while /scan without Host expects 403.
        s.piHandle = [this](const LocalRequest& r, PiAnswerSink*) -> std::optional<PiBridgeResponse> {
            if (r.path == "/wifi/current" || r.path.rfind("/pi/", 0) == 0) {
                ++piCalls;
                return PiBridgeResponse{200, "{\"pi\":true}", "application/json"};
            }
            return std::nullopt;
        };
        // Writes a complete response itself on the client's descriptor and returns true to say the
        // request is answered. It returns false for every other path so routing continues.
        s.measureRoute = [this](const LocalRequest& r, int fd, std::uint16_t, bool) {
            if (r.path != "/measure" && r.path != "/measure/status") return false;
            ++measureCalls;
            // Content-Length 10 is the size of {"m":true}. The Cache-Control and Connection
            // headers are included because the table checks both on every row, this one too.
            writeAll(fd, "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: 10\r\nConnection: close\r\n\r\n{\"m\":true}");
            return true;
        };
        // Counted so that the scan-while-recording test can prove the scanner was never called
        // while busy.
        s.scanner = [this] {
            ++scans;
            return Json{{"supported", true}, {"networks", Json::array()}};
        };
        return s;
    }
};

// Each test gets a fresh server over real loopback sockets, with a temporary directory holding the
// capture file.
class Routes : public ::testing::Test {
protected:
    void SetUp() override {
        // The file must exist before the server starts, so the download row finds content at the
        // path fileForID returns.
        fakes_.file = dir_.path() / "capture.pcap";
        test::writeFile(fakes_.file, "PCAPDATA");
        // Port 0 leaves the choice of port to the system; server_->port() reports the port
        // actually bound.
        server_ = std::make_unique<LocalServer>(0, fakes_.services());
        ASSERT_TRUE(server_->start());
        // The Host value the server is expected to accept; rows write it as "$HOST".
        host_ = "127.0.0.1:" + std::to_string(server_->port());
    }

    // Builds the request by hand so rows can send what a client library would refuse: lower-case
    // methods, missing Host, empty Origin. Content-Length is added only for a non-empty body, so
    // "stop with a body" sends Content-Length: 1.
    test::RawResponse send(const std::string& method, const std::string& target,
                           std::vector<std::pair<std::string, std::string>> headers, const std::string& body = "") {
        std::string raw = method + " " + target + " HTTP/1.1\r\n";
        for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
        if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        raw += "\r\n" + body;
        return test::sendRaw(server_->port(), raw, 10s);
    }

    test::TempDir dir_;
    Fakes fakes_;
    std::unique_ptr<LocalServer> server_;
    std::string host_;
};

// Origin the table expects to be allowed. The match is exact: a trailing slash or an upper-case
// scheme gets 403.
constexpr const char* kDev = "http://127.0.0.1:8765";
// A capture request the table expects to be accepted. Keeping only "band" turns it into a 400.
constexpr const char* kValidStart = R"({"band":"5","channel":36,"widthMhz":20,"durationSec":30})";

struct Row {
    const char* name;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // "$HOST" stands for the bridge's Host
    std::string body;
    int status;
    std::string expectBody;  // exact body; empty: not checked
    std::optional<std::string> allowOrigin;  // expected Access-Control-Allow-Origin, nullopt: absent
};

TEST_F(Routes, TableOfRequests) {
    const std::string json = "application/json";
    // Rows run in order over separate connections. Their side effects add up in the shared fakes
    // and are checked after the loop.
    std::vector<Row> rows = {
        {"health", "GET", "/health", {{"Host", "$HOST"}, {"Origin", kDev}}, "", 200, R"({"bridge":"ok"})", kDev},
        {"health with query", "GET", "/health?x=1", {{"Host", "$HOST"}}, "", 200, R"({"bridge":"ok"})", std::nullopt},
        {"health from another origin gets no CORS", "GET", "/health", {{"Host", "$HOST"}, {"Origin", "http://evil.test"}}, "",
         200, R"({"bridge":"ok"})", std::nullopt},
        {"health preflight", "OPTIONS", "/health", {{"Host", "$HOST"}, {"Origin", kDev}}, "", 200, "{}", kDev},
        {"scan preflight", "OPTIONS", "/scan", {{"Host", "$HOST"}, {"Origin", kDev}}, "", 200, "{}", kDev},
        {"health under a rebound host name", "GET", "/health", {{"Host", "attacker.example:7099"}}, "", 403,
         R"({"error":"Forbidden"})", std::nullopt},
        {"scan without Host", "GET", "/scan", {}, "", 403, R"({"error":"Forbidden"})", std::nullopt},
        {"lower-case method is not a route", "get", "/health", {{"Host", "$HOST"}}, "", 404, R"({"error":"Not found"})",
         std::nullopt},
        {"POST /health falls to 404", "POST", "/health", {{"Host", "$HOST"}}, "", 404, R"({"error":"Not found"})", std::nullopt},
        {"DELETE /health falls to 404", "DELETE", "/health", {{"Host", "$HOST"}}, "", 404, "", std::nullopt},
        {"unknown path", "GET", "/nothing", {{"Host", "$HOST"}, {"Origin", kDev}}, "", 404, R"({"error":"Not found"})", kDev},
        {"OPTIONS unknown path", "OPTIONS", "/nothing", {{"Host", "$HOST"}}, "", 404, R"({"error":"Not found"})", std::nullopt},
        {"measure route answers itself", "POST", "/measure", {{"Host", "$HOST"}}, "", 200, R"({"m":true})", std::nullopt},
        {"pi bridge answers first", "GET", "/pi/status", {}, "", 200, R"({"pi":true})", webAppOrigin()},
        // The capture routes: Host and Origin first, preflights included.
        {"capture status", "GET", "/capture/status", {{"Host", "$HOST"}, {"Origin", kDev}}, "", 200, R"({"state":"idle"})", kDev},
        {"capture status via localhost", "GET", "/capture/status", {{"Host", "localhost:$PORT"}, {"Origin", "http://localhost:8765"}},
         "", 200, "", "http://localhost:8765"},
        {"capture without Origin", "GET", "/capture/status", {{"Host", "$HOST"}}, "", 403, R"({"error":"Forbidden"})", std::nullopt},
        {"capture from a foreign origin", "GET", "/capture/status", {{"Host", "$HOST"}, {"Origin", "http://evil.test"}}, "", 403,
         R"({"error":"Forbidden"})", std::nullopt},
        {"origin with trailing slash", "GET", "/capture/status", {{"Host", "$HOST"}, {"Origin", "http://127.0.0.1:8765/"}}, "",
         403, "", std::nullopt},
        {"origin in other case", "GET", "/capture/status", {{"Host", "$HOST"}, {"Origin", "HTTP://127.0.0.1:8765"}}, "", 403, "",
         std::nullopt},
        {"empty origin", "GET", "/capture/status", {{"Host", "$HOST"}, {"Origin", ""}}, "", 403, "", std::nullopt},
        {"capture without Host", "GET", "/capture/status", {{"Origin", kDev}}, "", 403, "", std::nullopt},
        {"Host in upper case", "GET", "/capture/status", {{"Host", "LOCALHOST:$PORT"}, {"Origin", kDev}}, "", 403, "", std::nullopt},
        {"Host with another port", "GET", "/capture/status", {{"Host", "127.0.0.1:1"}, {"Origin", kDev}}, "", 403, "", std::nullopt},
        {"preflight from a foreign origin", "OPTIONS", "/capture/start", {{"Host", "$HOST"}, {"Origin", "http://evil.test"}}, "",
         403, "", std::nullopt},
        {"preflight", "OPTIONS", "/capture/start", {{"Host", "$HOST"}, {"Origin", kDev}, {"Access-Control-Request-Method", "PUT"}},
         "", 204, "", kDev},
        {"capture start", "POST", "/capture/start", {{"Host", "$HOST"}, {"Origin", kDev}, {"Content-Type", "application/json"}},
         kValidStart, 202, "", kDev},
        {"content type in other case", "POST", "/capture/start",
         {{"Host", "$HOST"}, {"Origin", kDev}, {"Content-Type", "Application/JSON"}}, kValidStart, 202, "", kDev},
        {"content type with charset", "POST", "/capture/start",
         {{"Host", "$HOST"}, {"Origin", kDev}, {"Content-Type", "application/json; charset=utf-8"}}, kValidStart, 415,
         R"({"error":"Content-Type must be application/json"})", kDev},
        {"invalid capture request", "POST", "/capture/start",
         {{"Host", "$HOST"}, {"Origin", kDev}, {"Content-Type", "application/json"}}, R"({"band":"5"})", 400,
         R"({"error":"Invalid capture request"})", kDev},
        {"start body not JSON", "POST", "/capture/start", {{"Host", "$HOST"}, {"Origin", kDev}, {"Content-Type", json}}, "{{", 400,
         R"({"error":"Invalid capture request"})", kDev},
        {"GET /capture/start", "GET", "/capture/start", {{"Host", "$HOST"}, {"Origin", kDev}}, "", 405,
         R"({"error":"Method not allowed"})", kDev},
        {"POST /capture/status", "POST", "/capture/status", {{"Host", "$HOST"}, {"Origin", kDev}}, "", 405, "", kDev},
        {"GET /capture/stop", "GET", "/capture/stop", {{"Host", "$HOST"}, {"Origin", kDev}}, "", 405, "", kDev},
        {"stop", "POST", "/capture/stop", {{"Host", "$HOST"}, {"Origin", kDev}}, "", 200, R"({"state":"stopping"})", kDev},
        {"stop with a body", "POST", "/capture/stop", {{"Host", "$HOST"}, {"Origin", kDev}}, "x", 400,
         R"({"error":"Body must be empty"})", kDev},
        {"file download", "GET", std::string("/capture/file/") + kUuid + "?download=1", {{"Host", "$HOST"}, {"Origin", kDev}}, "",
         200, "PCAPDATA", kDev},
        {"file with upper-case id", "GET", "/capture/file/0F8FAD5B-D9CB-469F-A165-70867728950E",
         {{"Host", "$HOST"}, {"Origin", kDev}}, "", 404, R"({"error":"Not found"})", kDev},
        {"file id in braces", "GET", std::string("/capture/file/{") + kUuid + "}", {{"Host", "$HOST"}, {"Origin", kDev}}, "", 404,
         "", kDev},
        {"file id with suffix", "GET", std::string("/capture/file/") + kUuid + "x", {{"Host", "$HOST"}, {"Origin", kDev}}, "", 404,
         "", kDev},
        {"unknown file id", "GET", "/capture/file/11111111-2222-3333-4444-555555555555", {{"Host", "$HOST"}, {"Origin", kDev}}, "",
         404, "", kDev},
        {"POST file", "POST", std::string("/capture/file/") + kUuid, {{"Host", "$HOST"}, {"Origin", kDev}}, "", 405, "", kDev},
        {"/capture/ itself", "GET", "/capture/", {{"Host", "$HOST"}, {"Origin", kDev}}, "", 404, R"({"error":"Not found"})", kDev},
        {"other capture path", "GET", "/capture/other", {{"Host", "$HOST"}, {"Origin", kDev}}, "", 404, "", kDev},
    };
    const std::string port = std::to_string(server_->port());
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rewrites placeholders in the row in place. For example, with port 43121,
        // "localhost:$PORT" becomes "localhost:43121". find runs again after each replace, so
        // every occurrence is substituted.
        for (auto& [k, v] : row.headers) {
            if (v == "$HOST") v = host_;
            for (auto pos = v.find("$PORT"); pos != std::string::npos; pos = v.find("$PORT")) v.replace(pos, 5, port);
        }
        auto r = send(row.method, row.target, row.headers, row.body);
        EXPECT_EQ(r.status, row.status) << r.raw.substr(0, 300);
        // An empty expectBody means the body is not compared, only the status and headers.
        if (!row.expectBody.empty()) {
            EXPECT_EQ(r.body, row.expectBody);
        }
        // Every response, whether 200, 403, 404 or 405, must carry no-store and close, and never
        // more than one Allow-Origin header.
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), row.allowOrigin);
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_LE(r.headerCount("Access-Control-Allow-Origin"), 1);
    }
    // Two starts come from "capture start" and "content type in other case". The charset row (415)
    // and the invalid rows (400) must never reach the fake. Likewise, only "stop" counts, because
    // the row with a body is refused with 400.
    EXPECT_EQ(fakes_.captureStarts, 2);
    EXPECT_EQ(fakes_.stops, 1);
    EXPECT_EQ(fakes_.measureCalls, 1);
}

// The request header's value is "TRUE" in upper case, yet the grant is expected. Without the
// header, the grant header must be absent altogether.
TEST_F(Routes, PreflightGrantsPrivateNetworkOnlyWhenAsked) {
    auto asked = send("OPTIONS", "/capture/start",
                      {{"Host", "localhost:" + std::to_string(server_->port())}, {"Origin", "http://localhost:8765"},
                       {"Access-Control-Request-Private-Network", "TRUE"}});
    EXPECT_EQ(asked.status, 204);
    EXPECT_EQ(asked.body, "");
    // A 204 preflight is still expected to state Content-Length 0 explicitly.
    EXPECT_EQ(asked.header("Content-Length"), "0");
    EXPECT_EQ(asked.header("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(asked.header("Access-Control-Max-Age"), "600");
    auto notAsked = send("OPTIONS", "/capture/start", {{"Host", host_}, {"Origin", kDev}});
    EXPECT_EQ(notAsked.header("Access-Control-Allow-Private-Network"), std::nullopt);
}

TEST_F(Routes, ConflictFromTheControllerIs409) {
    // The fake now reports a conflict; the server must relay both the code and the phrase
    // "Conflict".
    fakes_.startCode = 409;
    auto r = send("POST", "/capture/start", {{"Host", host_}, {"Origin", kDev}, {"Content-Type", "application/json"}}, kValidStart);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 409 Conflict");
}

TEST_F(Routes, ScanWhileRecordingAnswersTheNoteWithoutScanning) {
    // While busy, /scan must answer the recording note itself, without calling the scanner.
    // Clearing busy afterwards shows that the next request reaches the scanner exactly once.
    fakes_.busy = true;
    auto r = send("GET", "/scan", {{"Host", host_}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(*parseJson(r.body), (Json{{"supported", false}, {"networks", Json::array()}, {"note", kRecordingNote}}));
    EXPECT_EQ(fakes_.scans, 0);
    fakes_.busy = false;
    r = send("GET", "/scan", {{"Host", host_}});
    EXPECT_EQ((*parseJson(r.body))["supported"], true);
    EXPECT_EQ(fakes_.scans, 1);
}

TEST_F(Routes, UnreadableRequestGetsNoAnswer) {
    // A request line without method, target and version: the server is expected to close the
    // connection without writing anything.
    auto r = test::sendRaw(server_->port(), "GARBAGE\r\n\r\n", 5s);
    EXPECT_TRUE(r.closedWithoutAnswer);
}

// Both servers share one Fakes, which outlives them both. Binding a port that is already taken
// makes start() return false rather than fail later.
TEST(LocalServerStart, SecondServerOnTheSamePortCannotStart) {
    Fakes fakes;
    LocalServer first(0, fakes.services());
    ASSERT_TRUE(first.start());
    LocalServer second(first.port(), fakes.services());
    EXPECT_FALSE(second.start());
}

}  // namespace
}  // namespace ferrowave
