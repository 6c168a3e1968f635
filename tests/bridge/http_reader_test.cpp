// The request reader over real loopback sockets: each raw request goes to a server that reads it
// with readLocalRequest and echoes what it understood, or closes without an answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/bridge/LocalHttp.h"
#include "app/bridge/LoopbackServer.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;

// A LoopbackServer whose handler parses one request with readLocalRequest and echoes its parts as
// JSON; when parsing fails the handler returns without writing, which the client sees as a close
// with no answer.
class ReaderServer {
public:
    ReaderServer()
        : server_(0, [](int fd) {
              auto r = readLocalRequest(fd);
              if (!r) return;
              Json echo{{"method", r->method}, {"path", r->path}, {"target", r->target},
                        {"headers", r->headers}, {"body", r->body}};
              respond(fd, "200 OK", echo, std::nullopt);
          }) {
        // Every test sends only after this start succeeded.
        EXPECT_TRUE(server_.start());
    }
    std::uint16_t port() const { return server_.port(); }

private:
    LoopbackServer server_;
};

// "GET / HTTP/1.1\r\nX: " is 19 bytes, so headOfSize(8192) appends 8173 'a' bytes; total must be
// at least 19 or the subtraction wraps.
std::string headOfSize(std::size_t total) {
    // "GET / HTTP/1.1\r\nX: " + padding, so that the head (before CR LF CR LF) is `total` bytes.
    std::string head = "GET / HTTP/1.1\r\nX: ";
    head.append(total - head.size(), 'a');
    return head + "\r\n\r\n";
}

// For refused cases only name, raw and accepted matter; headers lists expected entries and
// absentHeaders lists names that must not appear.
struct Case {
    const char* name;
    std::string raw;
    bool accepted;
    std::string method, path, target, body;
    std::vector<std::pair<std::string, std::string>> headers;  // expected entries
    std::vector<std::string> absentHeaders;
};

// Rules shown: head up to 8192 bytes ending in CR LF CR LF, body up to 1024 bytes by
// Content-Length, header names lower-cased and values trimmed, later duplicates winning, and the
// path being the target cut once at its first '?' after one leading '?' is skipped, so "?a?b"
// gives "a".
TEST(RequestReader, TableOfRawRequests) {
    ReaderServer server;
    // The head carries the byte 0xff, which is not valid UTF-8.
    std::string utf8Bad = "GET /\xff HTTP/1.1\r\n\r\n";
    std::vector<Case> cases = {
        {"plain GET", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:7099\r\n\r\n", true, "GET", "/health", "/health", "",
         {{"host", "127.0.0.1:7099"}}},
        {"query is cut from the path", "GET /health?x=1 HTTP/1.1\r\n\r\n", true, "GET", "/health", "/health?x=1", ""},
        {"cut once at the first ?", "GET /a?b?c HTTP/1.1\r\n\r\n", true, "GET", "/a", "/a?b?c", ""},
        {"leading ? skipped", "GET ?a?b HTTP/1.1\r\n\r\n", true, "GET", "a", "?a?b", ""},
        {"only ? gives an empty path", "GET ??? HTTP/1.1\r\n\r\n", true, "GET", "", "???", ""},
        {"no protocol version", "GET /scan\r\n\r\n", true, "GET", "/scan", "/scan", ""},
        {"extra spaces dropped", "GET   /scan   HTTP/1.1\r\n\r\n", true, "GET", "/scan", "/scan", ""},
        {"method keeps its case", "get /health HTTP/1.1\r\n\r\n", true, "get", "/health", "/health", ""},
        {"one-word request line", "GET\r\n\r\n", false},
        {"empty request line", "\r\n\r\n", false},
        {"header names lower-cased, values trimmed", "GET / HTTP/1.1\r\nX-Thing:  \t v a l \t \r\n\r\n", true, "GET", "/",
         "/", "", {{"x-thing", "v a l"}}},
        {"unicode spaces trimmed", "GET / HTTP/1.1\r\nX: \xc2\xa0v\xe3\x80\x80\r\n\r\n", true, "GET", "/", "/", "", {{"x", "v"}}},
        {"later duplicate wins", "GET / HTTP/1.1\r\nOrigin: http://a\r\norigin: http://b\r\n\r\n", true, "GET", "/", "/", "",
         {{"origin", "http://b"}}},
        {"space before the colon stays in the name", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", true, "GET", "/", "/", "",
         {{"host ", "x"}}, {"host"}},
        {"value keeps later colons", "GET / HTTP/1.1\r\nHost: localhost:7099\r\n\r\n", true, "GET", "/", "/", "",
         {{"host", "localhost:7099"}}},
        {"lines without colon skipped", "GET / HTTP/1.1\r\nnonsense\r\n\r\n", true, "GET", "/", "/", ""},
        {"body by content length", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", true, "POST", "/x", "/x", "hello"},
        {"surplus body dropped", "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nhelloGET / HTTP/1.1\r\n\r\n", true, "POST",
         "/x", "/x", "hel"},
        {"no content length: empty body", "POST /x HTTP/1.1\r\n\r\ntrailing", true, "POST", "/x", "/x", ""},
        {"plus sign accepted", "POST /x HTTP/1.1\r\nContent-Length: +2\r\n\r\nab", true, "POST", "/x", "/x", "ab"},
        {"content length 1024 accepted",
         "POST /x HTTP/1.1\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b'), true, "POST", "/x", "/x",
         std::string(1024, 'b')},
        {"content length 1025 refused", "POST /x HTTP/1.1\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'b'), false},
        {"negative content length", "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false},
        {"content length not a number", "POST /x HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", false},
        {"content length with two signs", "POST /x HTTP/1.1\r\nContent-Length: +-1\r\n\r\n", false},
        {"content length overflowing", "POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", false},
        {"body shorter than announced", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false},
        {"invalid UTF-8 head", utf8Bad, false},
        {"head of exactly 8192 bytes", headOfSize(8192), true, "GET", "/", "/", ""},
        {"head of 8193 bytes", headOfSize(8193), false},
        {"no blank line within the limit", "GET / HTTP/1.1\r\nX: " + std::string(12000, 'a'), false},
        {"bare LF is not a line end", "GET / HTTP/1.1\nHost: x\n\n", false},
    };
    // Each case opens its own connection, so a refused request cannot disturb the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = test::sendRaw(server.port(), c.raw, 8s);
        if (!c.accepted) {
            // Refused requests get no status line at all, not an error response.
            EXPECT_TRUE(r.closedWithoutAnswer) << r.raw.substr(0, 200);
            continue;
        }
        ASSERT_EQ(r.status, 200) << r.raw.substr(0, 200);
        auto echo = parseJson(r.body);
        ASSERT_TRUE(echo);
        EXPECT_EQ((*echo)["method"], c.method);
        EXPECT_EQ((*echo)["path"], c.path);
        EXPECT_EQ((*echo)["target"], c.target);
        EXPECT_EQ((*echo)["body"], c.body);
        // The "<absent>" default makes a missing header show up as a mismatch rather than a throw.
        for (const auto& [k, v] : c.headers) EXPECT_EQ((*echo)["headers"].value(k, "<absent>"), v) << k;
        for (const auto& k : c.absentHeaders) EXPECT_FALSE((*echo)["headers"].contains(k)) << k;
    }
}

// Sends the request in pieces with pauses, as a slow client would.
test::RawResponse sendInPieces(std::uint16_t port, const std::vector<std::string>& pieces, std::chrono::milliseconds pause) {
    int fd = test::connectLoopback(port);
    EXPECT_GE(fd, 0);
    // The pause after each piece lets the server read every piece separately.
    for (const auto& p : pieces) {
        ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(pause);
    }
    std::string raw;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // Reading stops when the server closes, so a response counts only once the connection ends.
    return test::parseRawResponse(raw);
}

// The head arrives with only "ab" of the six announced bytes; the reader keeps reading until
// Content-Length is met across the later pieces.
TEST(RequestReader, BodyArrivingAfterTheHeadIsCompleted) {
    ReaderServer server;
    auto r = sendInPieces(server.port(), {"POST /x HTTP/1.1\r\nContent-Length: 6\r\n\r\nab", "cd", "ef"}, 100ms);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ((*parseJson(r.body))["body"], "abcdef");
}

// The head never ends, so the server stops waiting after its per-read time-out of about 2 s,
// bounded here between 1.9 s and 4 s.
TEST(RequestReader, SilentPeerIsDroppedAfterTheReadTimeOut) {
    ReaderServer server;
    auto start = std::chrono::steady_clock::now();
    auto r = test::sendRaw(server.port(), "GET / HTTP/1.1\r\n", 10s);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.closedWithoutAnswer);
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 4s);
}

TEST(RequestReader, TricklingPeerIsDroppedAtTheRequestDeadline) {
    ReaderServer server;
    int fd = test::connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    // One byte every 500 ms never trips the per-read time-out; the whole-request bound ends it.
    std::string raw;
    // At most 40 bytes 500 ms apart, about 20 s, longer than the request deadline must allow.
    for (int i = 0; i < 40; ++i) {
        // A failed send means the server has already closed the connection.
        if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
        char buf[64];
        // A non-blocking recv returning 0 means the server closed, so the loop ends at once.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) break;
        std::this_thread::sleep_for(500ms);
    }
    auto waited = std::chrono::steady_clock::now() - start;
    ::close(fd);
    // The drop must come within one second before or two seconds after kRequestTotalTimeout.
    EXPECT_LT(waited, kRequestTotalTimeout + 2s);
    EXPECT_GE(waited, kRequestTotalTimeout - 1s);
}

TEST(RequestReader, ParsesInMemoryTheSameWay) {
    // The in-memory parser applies the same rules: the query is cut from the path, the byte beyond
    // Content-Length is dropped, and "X:1" needs no space after the colon.
    auto r = parseLocalRequest("POST /a?b HTTP/1.1\r\nContent-Length: 2\r\nX:1\r\n\r\nxyz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, "/a");
    EXPECT_EQ(r->body, "xy");
    EXPECT_EQ(r->header("X"), "1");
    // A body shorter than its Content-Length is refused here too.
    EXPECT_FALSE(parseLocalRequest("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nx"));
}

}  // namespace
}  // namespace ferrowave
