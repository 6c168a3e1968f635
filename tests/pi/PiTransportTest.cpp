// The live libcurl transport against the fake WLAN Pi process on loopback: what it sends, what
// it passes back, and that every hostile answer ends within its bound.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/pi/PiTransport.h"
#include "tests/peers/FakeWlanPi.h"
#include "tests/pi/PiFakes.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeWlanPi;

// Each row expects the base's trailing slash to be dropped, any path the base already has to be
// kept, and /api/wlanpi/v1 to go before the path. The path is percent-encoded so that a space,
// '?', '#', CR or LF stays inside the path. A percent sign is encoded too, so "/%2e%2e" arrives as
// "%252e%252e" and the Pi never decodes it into a ".." segment.
TEST(PiURL, Building) {
    const struct {
        std::string base, path, url;
    } rows[] = {
        {"http://198.18.42.1:7098", "/status", "http://198.18.42.1:7098/api/wlanpi/v1/status"},
        {"http://198.18.42.1:7098/", "/status", "http://198.18.42.1:7098/api/wlanpi/v1/status"},
        {"http://h:1/pre", "/captures/A.b_c-1/stop", "http://h:1/pre/api/wlanpi/v1/captures/A.b_c-1/stop"},
        {"http://h:1", "/a b", "http://h:1/api/wlanpi/v1/a%20b"},
        {"http://h:1", "/s?x=1#f", "http://h:1/api/wlanpi/v1/s%3Fx=1%23f"},
        {"http://h:1", "/%2e%2e", "http://h:1/api/wlanpi/v1/%252e%252e"},
        {"http://h:1", "/\r\nX", "http://h:1/api/wlanpi/v1/%0D%0AX"},
    };
    for (const auto& r : rows) EXPECT_EQ(piRequestURL(r.base, r.path), r.url) << r.path;

    const std::pair<std::string, std::optional<std::string>> hosts[] = {
        {"http://198.18.42.1:7098", "198.18.42.1"}, {"HTTP://169.254.42.1", "169.254.42.1"},
        {"http://h/p", "h"},  {"https://198.18.42.1", std::nullopt}, {"http://user@198.18.42.1", std::nullopt},
        {"http://:7098", std::nullopt}, {"file:///etc/passwd", std::nullopt}, {"http://", std::nullopt},
    };
    for (const auto& [base, host] : hosts) EXPECT_EQ(piBaseHost(base), host) << base;
}

// A body that cannot be serialised, such as the lone byte 0xff, is expected to fall back to "{}"
// rather than fail. The CORS rows expect no fields for 403, three for 204 with false, and four for
// 502 with true, the fourth being Access-Control-Allow-Private-Network.
TEST(PiBridgeResponseRecord, JsonAndCORS) {
    const auto empty = PiBridgeResponse::json(200, Json::object());
    EXPECT_EQ(empty.body, "{}");
    EXPECT_EQ(empty.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(PiBridgeResponse::json(200, Json{{"bad", "\xff"}}).body, "{}");
    EXPECT_TRUE(piCORSHeaderFields(403, true).empty());
    EXPECT_EQ(piCORSHeaderFields(204, false).size(), 3u);
    const auto four = piCORSHeaderFields(502, true);
    EXPECT_EQ(four.size(), 4u);
    EXPECT_EQ(four.at("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(four.at("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(four.at("Access-Control-Allow-Headers"), "Content-Type");
}

// Every row that is sent expects 401 from the freshly reset fake, so the test checks only the
// request as the fake recorded it.
TEST(PiTransport, RequestFields) {
    FakeWlanPi pi;
    auto transport = test::loopbackTransport();
    const struct {
        const char* name;
        std::string method, body;
        std::optional<std::string> bearer;
        // GET and HEAD with a body are the two rows refused before any byte goes out.
        bool refused = false;  // nothing is sent: the method would not reach the Pi as asked
    } rows[] = {
        {"get without bearer", "GET", "", std::nullopt},
        {"post with body and bearer", "POST", "{\"a\":1}", "tok"},
        {"post without body", "POST", "", "tok"},
        {"empty bearer", "GET", "", ""},
        {"get with a body", "GET", "{\"a\":1}", "tok", true},
        {"head with a body", "HEAD", "{}", "tok", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Resetting the fake clears what it recorded, so requestCount() and requests() cover only
        // this row.
        pi.configure({{"reset", true}});
        if (row.refused) {
            try {
                transport->send(pi.base(), row.method, "/diagnostics", row.body, row.bearer);
                ADD_FAILURE() << "sent";
            } catch (const PiTransportError& e) {
                // requestSent() false is what tells a caller that nothing reached the Pi.
                EXPECT_FALSE(e.requestSent());
            }
            EXPECT_EQ(pi.requestCount(), 0u);
            continue;
        }
        const auto answer = transport->send(pi.base(), row.method, "/diagnostics", row.body, row.bearer);
        EXPECT_EQ(answer.status, 401);
        const auto seen = pi.requests();
        ASSERT_EQ(seen.size(), 1u);
        const auto& h = seen[0]["headers"];
        EXPECT_EQ(seen[0]["method"], row.method);
        EXPECT_EQ(seen[0]["path"], "/api/wlanpi/v1/diagnostics");
        EXPECT_EQ(seen[0]["body"], row.body);
        EXPECT_EQ(h.value("accept", ""), "application/json");
        // Content-Type and Content-Length are expected only with a non-empty body, so the bodiless
        // POST row carries neither.
        EXPECT_EQ(h.contains("content-type"), !row.body.empty());
        if (!row.body.empty()) {
            EXPECT_EQ(h["content-type"], "application/json");
        }
        EXPECT_EQ(h.contains("content-length"), !row.body.empty());
        // An empty bearer still counts as present, so that row expects the header "Bearer " with
        // nothing after it.
        EXPECT_EQ(h.contains("authorization"), row.bearer.has_value());
        if (row.bearer) {
            EXPECT_EQ(h["authorization"], "Bearer " + *row.bearer);
        }
        EXPECT_FALSE(h.contains("cookie"));
    }
}

// Each answer is expected back with its own status, body and type. Location is not followed, and
// Set-Cookie is not kept.
TEST(PiTransport, AnswersComeBackAsTheyCame) {
    FakeWlanPi pi;
    pi.behave("GET /a", {{"status", 302}, {"body", "moved"}, {"contentType", "text/plain"},
                         {"headers", {{"Location", "http://127.0.0.1:1/x"}, {"Set-Cookie", "s=1"}}}});
    pi.behave("GET /b", {{"status", 200}, {"body", ""}, {"contentType", nullptr}});
    pi.behave("GET /c", {{"status", 418}, {"body", "plain text, not JSON"}, {"contentType", "application/octet-stream"}});
    auto transport = test::loopbackTransport();
    auto a = transport->send(pi.base(), "GET", "/a", "", std::nullopt);
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.body, "moved");
    EXPECT_EQ(a.contentType, "text/plain");
    auto b = transport->send(pi.base(), "GET", "/b", "", std::nullopt);
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.body, "");
    EXPECT_EQ(b.contentType, "application/json; charset=utf-8");
    auto c = transport->send(pi.base(), "GET", "/c", "", std::nullopt);
    EXPECT_EQ(c.status, 418);
    EXPECT_EQ(c.contentType, "application/octet-stream");
    const auto seen = pi.requests();
    // Three recorded requests means the 302 on /a did not lead to a fourth one, to its Location.
    ASSERT_EQ(seen.size(), 3u);  // the redirect was not followed
    EXPECT_FALSE(seen[1]["headers"].contains("cookie"));  // and its cookie not kept
}

// Only a valid media type passes; anything that could add header lines, or is no type at all,
// becomes application/octet-stream.
TEST(PiContentType, Table) {
    // Surrounding spaces are trimmed. A parameter needs a name, '=' and closed quotes. CR, LF,
    // NUL, an inner space, a comma-separated list, non-ASCII bytes, a missing type or subtype, and
    // the empty string all fall back to application/octet-stream.
    const struct {
        std::string given, passed;
    } rows[] = {
        {"application/json", "application/json"},
        {"application/json; charset=utf-8", "application/json; charset=utf-8"},
        {"  text/plain;charset=\"utf-8\"  ", "text/plain;charset=\"utf-8\""},
        {"application/vnd.tcpdump.pcap", "application/vnd.tcpdump.pcap"},
        {"text/html", "text/html"},
        {"text/plain\rSet-Cookie: injected=1", "application/octet-stream"},
        {"text/plain\r\nSet-Cookie: injected=1", "application/octet-stream"},
        {"text/plain; a=b\nX: y", "application/octet-stream"},
        {std::string("text/plain\0x", 12), "application/octet-stream"},
        {"text", "application/octet-stream"},
        {"text/", "application/octet-stream"},
        {"/plain", "application/octet-stream"},
        {"text/plain; charset", "application/octet-stream"},
        {"text/plain; charset=\"open", "application/octet-stream"},
        {"text/pl ain", "application/octet-stream"},
        {"text/plain, text/html", "application/octet-stream"},
        {"t\xc3\xa9xt/plain", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& row : rows) EXPECT_EQ(piSafeContentType(row.given), row.passed) << row.given;

    // The transport passes on only the checked type.
    FakeWlanPi pi;
    // The same injected CR as in the table, now sent by the fake as a real header value, to show
    // the transport filters what it receives.
    pi.behave("GET /x", {{"status", 200}, {"body", "a"}, {"contentType", "text/plain\rSet-Cookie: injected=1"}});
    EXPECT_EQ(test::loopbackTransport()->send(pi.base(), "GET", "/x", "", std::nullopt).contentType,
              "application/octet-stream");
}

// A body larger than what is held goes to the sink piece by piece, at the sink's pace, and the
// answer comes back marked as streamed; a sink that stops reading ends the call.
TEST(PiTransport, LargeAnswersStreamToTheSink) {
    FakeWlanPi pi;
    constexpr std::size_t size = 24u << 20;
    pi.behave("GET /captures/a/download", {{"status", 200}, {"stream", size}, {"contentType", "application/vnd.tcpdump.pcap"}});
    pi.behave("GET /small", {{"status", 200}, {"body", {{"ok", true}}}});
    auto settings = test::loopbackTransport(2.0)->settings();
    settings.maxAnswerBytes = 4u << 20;  // far below the answer: it must not be held
    settings.streamAbove = 256u << 10;
    CurlPiTransport transport(settings);

    // The sink asks to stream every answer. It counts bytes and pieces, and it checks each byte
    // against the fake's pattern. Byte n should be n % 65536 % 251, so a lost, repeated or
    // reordered piece breaks patternHolds.
    struct Counting final : PiAnswerSink {
        int status = 0;
        std::string type;
        std::size_t bytes = 0, pieces = 0, stopAfter = SIZE_MAX;
        bool patternHolds = true;
        PiBodyMode begin(int s, const std::string& t) override {
            status = s;
            type = t;
            return PiBodyMode::stream;
        }
        bool write(std::string_view piece) override {
            for (std::size_t i = 0; i < piece.size(); ++i)
                patternHolds = patternHolds && static_cast<unsigned char>(piece[i]) == (bytes + i) % 65536 % 251;
            bytes += piece.size();
            ++pieces;
            // Returning false once bytes reaches stopAfter tells the transport to stop. With the
            // default SIZE_MAX it never stops.
            return bytes < stopAfter;
        }
    } sink;
    const auto answer = transport.sendStreaming(pi.base(), "GET", "/captures/a/download", "", "tok", &sink);
    EXPECT_TRUE(answer.streamed);
    EXPECT_TRUE(answer.body.empty());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(sink.status, 200);
    EXPECT_EQ(sink.type, "application/vnd.tcpdump.pcap");
    EXPECT_EQ(sink.bytes, size);
    // More than ten pieces shows the body arrived incrementally, not as one buffer.
    EXPECT_GT(sink.pieces, 10u);
    EXPECT_TRUE(sink.patternHolds);

    // A small answer is held whole, as ever.
    Counting untouched;
    // A body below streamAbove is held whole even though a sink is given, so the sink's write is
    // never called and untouched.bytes stays 0.
    const auto small = transport.sendStreaming(pi.base(), "GET", "/small", "", "tok", &untouched);
    EXPECT_FALSE(small.streamed);
    EXPECT_EQ(small.body, R"({"ok": true})");
    EXPECT_EQ(untouched.bytes, 0u);

    Counting quitter;
    // The sink stops at 1 MiB. The call is then expected to throw with answerStarted() true, and
    // fewer than the full 24 MiB are read.
    quitter.stopAfter = 1u << 20;
    try {
        transport.sendStreaming(pi.base(), "GET", "/captures/a/download", "", "tok", &quitter);
        ADD_FAILURE() << "finished";
    } catch (const PiTransportError& e) {
        EXPECT_TRUE(e.answerStarted());
    }
    EXPECT_LT(quitter.bytes, size);
}

// What a call that gets no answer throws, and that it ends within its bound.
TEST(PiTransport, Failures) {
    using Kind = PiTransportError::Kind;
    FakeWlanPi pi;
    pi.behave("GET /hang", {{"hang", true}});
    pi.behave("GET /trickle", {{"status", 200}, {"body", std::string(200, 'x')}, {"trickle", true}});
    pi.behave("GET /close", {{"close", true}});
    pi.behave("GET /huge", {{"status", 200}, {"huge", 3 * 1024 * 1024}});
    CurlPiTransport::Settings s;
    s.timeoutInterval = 1.0;
    s.maxAnswerBytes = 1024 * 1024;
    s.route = [](const std::string&) { return std::optional<std::string>(""); };
    CurlPiTransport transport(s);
    const struct {
        const char* name;
        std::string base, path;
        Kind kind;
        bool sent;
    } rows[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()), "/status", Kind::notReached, false},
        {"never answers", pi.base(), "/hang", Kind::timedOut, true},
        {"trickles a byte a second", pi.base(), "/trickle", Kind::timedOut, true},
        {"closes without an answer", pi.base(), "/close", Kind::failed, true},
        {"answer larger than allowed", pi.base(), "/huge", Kind::failed, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto started = Clock::now();
        try {
            transport.send(row.base, "GET", row.path, "", std::nullopt);
            ADD_FAILURE() << "answered";
        } catch (const PiTransportError& e) {
            EXPECT_EQ(e.kind(), row.kind) << e.what();
            EXPECT_EQ(e.requestSent(), row.sent);
        }
        // With a one-second time-out, 15 s leaves wide room on a loaded machine while still
        // catching an unbounded wait.
        EXPECT_LT(Clock::now() - started, 15s);
    }
}

TEST(PiTransport, ScanTimeOutAppliesToScanExactly) {
    FakeWlanPi pi;
    for (const char* call : {"POST /scan", "POST /scan/", "POST /scans"}) pi.behave(call, {{"hang", true}});
    // Time-outs far apart, so that a loaded machine cannot make the short one look like the long.
    auto transport = test::loopbackTransport(1.0, 12.0);
    auto timed = [&](const std::string& path) {
        const auto started = Clock::now();
        EXPECT_THROW(transport->send(pi.base(), "POST", path, "", std::nullopt), PiTransportError);
        return Clock::now() - started;
    };
    EXPECT_GE(timed("/scan"), 11s);
    EXPECT_LT(timed("/scan/"), 11s);
    EXPECT_LT(timed("/scans"), 11s);
}

// Without a link to the host nothing is sent at all, and the bearer never goes to a proxy that
// the environment names.
TEST(PiTransport, NoLinkNoProxyNoHeaderInjection) {
    FakeWlanPi pi, proxy;
    CurlPiTransport::Settings s;
    // A route that yields nullopt means no link to the host. The call must fail as notReached
    // before anything is sent.
    s.route = [](const std::string&) { return std::nullopt; };
    CurlPiTransport unlinked(s);
    try {
        unlinked.send(pi.base(), "GET", "/status", "", "tok");
        ADD_FAILURE() << "sent without a link";
    } catch (const PiTransportError& e) {
        EXPECT_EQ(e.kind(), PiTransportError::Kind::notReached);
        EXPECT_FALSE(e.requestSent());
    }
    EXPECT_EQ(pi.requestCount(), 0u);

    // The default route is the USB link's interface; loopback is not one.
    CurlPiTransport live;
    EXPECT_THROW(live.send(pi.base(), "GET", "/status", "", "tok"), PiTransportError);
    EXPECT_EQ(pi.requestCount(), 0u);

    // Every common proxy variable points at the second fake, and no_proxy is cleared. The request
    // must still go straight to the Pi: the proxy records nothing and the Pi records exactly one
    // request.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, proxy.base().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto transport = test::loopbackTransport();
    EXPECT_EQ(transport->send(pi.base(), "GET", "/status", "", "tok").status, 401);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    EXPECT_EQ(proxy.requestCount(), 0u);
    EXPECT_EQ(pi.requestCount(), 1u);

    // Bearers holding CR, LF or NUL must each throw, and the count staying at 1 shows none of them
    // was sent.
    for (const std::string& bad : std::vector<std::string>{"tok\r\nX-Injected: 1", std::string("tok\0x", 5), "tok\n"})
        EXPECT_THROW(transport->send(pi.base(), "GET", "/status", "", bad), PiTransportError);
    EXPECT_EQ(pi.requestCount(), 1u);
}

}  // namespace
}  // namespace ferrowave
