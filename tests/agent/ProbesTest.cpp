// The HTTP loads, the speed test and the timed name lookup against peers on 127.0.0.1: answers,
// 404, a body past its limit (cut off, not read whole), slow and silent peers at their time
// limits, redirects, and a small resolver that answers, refuses, stays silent or sends strays.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/DnsLookup.h"
#include "shared/sensor-support/HttpExchange.h"
#include "agent/Probes.h"
#include "tests/agent/AgentPeers.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::agent {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

ProbeSettings loopbackSettings(const test::HttpPeer& http) {
    ProbeSettings s;
    s.internetTargets = {"127.0.0.2", "127.0.0.3"};
    s.dnsServers = {"127.0.0.1:9"};
    s.speedBase = http.base();
    s.procNetRoute = "/nonexistent/route";
    s.ipTool = "/nonexistent/ip";
    s.pingCount = 3;
    s.loadTimeoutMs = 1000;  // 3 s with the margin: the bound the slow peers are held to
    return s;
}

// Each case loads one URL through the prober, timing the call from outside. `r->first` is the load
// time in milliseconds and `r->second` the HTTP status. A case with no status expects no result at
// all, and `atMost` bounds the whole call.
TEST(AgentLoad, AnswersAndTimeLimits) {
    test::HttpPeer peer;
    peer.script("/ok", {200, 1000});
    peer.script("/missing", {404, 20});
    // The fifth field is the redirect target. This one points at https on port 1, so following it
    // cannot succeed and the load gives no result.
    peer.script("/moved", {301, 0, milliseconds(0), false, "https://127.0.0.1:1/elsewhere"});
    peer.script("/to-http", {302, 0, milliseconds(0), false, "/ok"});
    peer.script("/slow", {200, 10, milliseconds(5000)});
    peer.script("/silent", {200, 0, milliseconds(0), true});
    // The "exactly at the body limit" case expects a 200 for these 8,000,000 bytes.
    // `BodyPastItsLimitIsCutOff` expects at least as many bytes sent before the cut. Together they
    // place this size right at the load limit.
    peer.script("/limit", {200, 8'000'000});
    LiveProber prober(loopbackSettings(peer));
    const std::string base = peer.base();
    // Cases are checked in order against one `LiveProber`, so a case that overruns its bound shows
    // up as its own failure.
    const struct {
        const char* what;
        std::string url;
        std::optional<long> status;  // nothing: no result
        milliseconds atMost;
    } cases[] = {
        {"200", base + "/ok", 200, milliseconds(1000)},
        {"404 is a measurement too", base + "/missing", 404, milliseconds(1000)},
        {"scheme in capitals", "HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/ok", 200, milliseconds(1000)},
        // Redirects go only to https; a redirect to plain http is the answer itself.
        {"redirect to http not followed", base + "/to-http", 302, milliseconds(1000)},
        {"exactly at the body limit", base + "/limit", 200, milliseconds(3000)},
        {"slow peer at the time limit", base + "/slow", std::nullopt, milliseconds(3500)},
        {"silent peer at the time limit", base + "/silent", std::nullopt, milliseconds(3500)},
        {"nobody listening", "http://127.0.0.1:9/", std::nullopt, milliseconds(1000)},
        {"redirect to https that fails", base + "/moved", std::nullopt, milliseconds(1000)},
    };
    // A returned time must lie between zero and the wall-clock time measured around the call. It
    // cannot be negative, and it cannot include more than the call itself took.
    for (const auto& c : cases) {
        const auto start = Clock::now();
        auto r = prober.load({"id", c.url});
        const auto took = Clock::now() - start;
        ASSERT_EQ(r.has_value(), c.status.has_value()) << c.what;
        if (r) {
            EXPECT_EQ(r->second, *c.status) << c.what;
            EXPECT_GE(r->first, 0) << c.what;
            EXPECT_LE(r->first, millis(took)) << c.what;
        }
        EXPECT_LT(took, c.atMost) << c.what;
        // The slow and silent cases are the only ones allowed more than 3 s. For them the call
        // must also take over 2.5 s, which proves the prober waited out its limit rather than
        // failing early. With `loadTimeoutMs` at 1000, the give-up falls between 2500 and 3500 ms.
        if (!c.status && c.atMost > milliseconds(3000)) {
            EXPECT_GT(took, milliseconds(2500)) << c.what;
        }
    }
    // The unfollowed redirect and its target: only the redirect was asked for.
    for (const auto& s : peer.seen()) EXPECT_EQ(s.method, "GET");
}

// A body can be too large in two ways. Its length can be declared up front, or it can only end
// when the peer closes. Each load must return nothing and hang up early.
TEST(AgentLoad, BodyPastItsLimitIsCutOff) {
    test::HttpPeer peer;
    // Announced with its length: refused before the body is read at all.
    peer.script("/huge", {200, 64'000'000});
    // Delimited by the end of the connection: cut off once the limit is passed.
    test::HttpScript unannounced{200, 64'000'000};
    // Without a length header, the client can only see the body is too large by reading it, so it
    // must count bytes as they arrive.
    unannounced.withoutLength = true;
    peer.script("/stream", unannounced);
    LiveProber prober(loopbackSettings(peer));
    EXPECT_FALSE(prober.load({"id", peer.base() + "/huge"}));
    EXPECT_FALSE(prober.load({"id", peer.base() + "/stream"}));
    // The peer records an exchange only once it is finished. This waits until both records exist
    // before they are inspected.
    ASSERT_TRUE(peer.waitHandled(2, std::chrono::seconds(10)));
    for (const auto& seen : peer.seen()) {
        SCOPED_TRACE(seen.target);
        // The client hung up instead of reading the whole body.
        EXPECT_TRUE(seen.clientLeftEarly);
        // 32,000,000 is half the 64,000,000-byte body, so the client left well before the end. For
        // `/stream` at least 8,000,000 bytes must have gone out, since passing the limit can only
        // be seen after reading that far.
        EXPECT_LT(seen.answerBytesSent, 32'000'000u);
        if (seen.target == "/stream") {
            EXPECT_GE(seen.answerBytesSent, 8'000'000u);
        }
    }
}

// Each bad URL must be refused without any connection reaching the peer.
TEST(AgentLoad, URLChecksBeforeAnyRequest) {
    test::HttpPeer peer;
    LiveProber prober(loopbackSettings(peer));
    const std::string p = std::to_string(peer.port());
    const std::string longURL = "http://127.0.0.1:" + p + "/" + std::string(501 - 18 - p.size(), 'a');
    ASSERT_EQ(longURL.size(), 501u);
    // The refused URLs are: a non-http scheme, user info with and without a password, the
    // over-long URL, text that is no URL, and the empty string.
    for (const std::string& url : {"ftp://127.0.0.1:" + p + "/", "http://user@127.0.0.1:" + p + "/",
                                   "http://u:pw@127.0.0.1:" + p + "/", longURL, std::string("not a url"),
                                   std::string()})
        EXPECT_FALSE(prober.load({"id", url})) << url;
    // The pause gives any stray connection time to be recorded before the peer's log is checked as
    // empty.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(peer.seen().empty());
}

TEST(AgentHttp, HeadersMethodsAndRedirectRules) {
    test::HttpPeer peer;
    // The peer fills scripted bodies with `'x'`, so a 3-byte body reads back as `"xxx"`.
    peer.script("/echo", {201, 3});
    // A 303 pointing at plain http is not followed. The 303 itself is the answer, even for a POST.
    peer.script("/see-other", {303, 0, milliseconds(0), false, "http://127.0.0.1:9/"});
    sensor::HttpRequest post;
    post.method = "POST";
    post.url = peer.base() + "/echo";
    post.body = std::string(1000, 'b');
    post.headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}};
    auto r = sensor::performHttp(post);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "xxx");
    sensor::HttpRequest seeOther = post;
    seeOther.url = peer.base() + "/see-other";
    // `value_or` turns a missing answer into a failed comparison instead of dereferencing an empty
    // optional.
    EXPECT_EQ(sensor::performHttp(seeOther).value_or(sensor::HttpResponse{}).status, 303);
    const auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].bodyBytes, 1000u);
    // The peer records header names in lower case. The Authorization header must arrive unchanged.
    EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer secret");
    // The 1000-byte POST body is sent without an `Expect` header, so the client never waits for an
    // interim answer before sending it.
    EXPECT_FALSE(seen[0].headers.count("expect"));
    // Anything but http and https is refused before a connection is made.
    sensor::HttpRequest file;
    file.url = "file:///etc/passwd";
    EXPECT_FALSE(sensor::performHttp(file));
}

// Two https peers on loopback with a throw-away certificate for 127.0.0.1 and localhost; each
// request is printed as one JSON line: the port, the path and the Authorization it carried.
class HttpsPeers {
public:
    HttpsPeers() {
        const auto cert = dir_.path() / "cert.pem", key = dir_.path() / "key.pem";
        test::ChildProcess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                    key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=localhost",
                                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
        if (openssl.wait(std::chrono::seconds(30)) != 0) throw std::runtime_error("openssl: " + openssl.errors());
        // The certificate is self-signed, so it also serves as the CA file a request must name to
        // trust these peers.
        caFile = cert.string();
        // Both servers share one TLS context and bind ephemeral ports. A path of the form
        // `/redirect?to=X` answers 302 with X as the Location; any other path answers 200 with a
        // 4-byte body. Each request is printed and flushed before it is answered, and
        // `log_message` is silenced so the default per-request log stays out of the output.
        test::writeFile(dir_.path() / "peers.py", R"(
import http.server, json, ssl, sys, threading
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print(json.dumps({"port": self.server.server_address[1], "path": self.path,
                          "auth": self.headers.get("Authorization")}), flush=True)
        if self.path.startswith("/redirect?to="):
            self.send_response(302)
            self.send_header("Location", self.path.split("to=", 1)[1])
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_response(200)
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.write(b"done")
    def log_message(self, *args):
        pass
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
servers = []
for _ in range(2):
    s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    s.socket = context.wrap_socket(s.socket, server_side=True)
    servers.append(s)
print(json.dumps({"ports": [s.server_address[1] for s in servers]}), flush=True)
threading.Thread(target=servers[1].serve_forever, daemon=True).start()
servers[0].serve_forever()
)");
        child_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", (dir_.path() / "peers.py").string(), cert.string(), key.string()});
        // The loop stops as soon as `ports` is filled. It only accepts the port list when the
        // first parsed line carries `"ports"`.
        for (int i = 0; i < 200 && ports.empty(); ++i) {
            auto lines = requests();
            if (!lines.empty() && lines[0].contains("ports"))
                for (const auto& p : lines[0]["ports"]) ports.push_back(p.get<int>());
            else
                std::this_thread::sleep_for(milliseconds(25));
        }
        if (ports.size() != 2) throw std::runtime_error("https peers did not start: " + child_->errors());
    }
    // Every line printed so far (the first names the ports).
    std::vector<Json> requests() const {
        std::vector<Json> out;
        const std::string text = child_->output();
        std::size_t start = 0, end;
        while ((end = text.find('\n', start)) != std::string::npos) {
            if (auto j = parseJson(std::string_view(text).substr(start, end - start))) out.push_back(*j);
            start = end + 1;
        }
        return out;
    }
    std::string caFile;
    // Index 0 is served on the Python main thread and index 1 on a daemon thread.
    std::vector<int> ports;

private:
    // `dir_` is declared before `child_`, so the child is destroyed first and the directory
    // holding its script and key outlives it.
    test::TempDir dir_;
    std::unique_ptr<test::ChildProcess> child_;
};

TEST(AgentHttp, HttpsRedirectsKeepAuthorizationToItsOrigin) {
    HttpsPeers peers;
    // `a` and `b` differ in both host and port, so they are different origins. `b` uses
    // `localhost`, which the certificate names as a DNS entry, so TLS to `b` still succeeds.
    const std::string a = "https://127.0.0.1:" + std::to_string(peers.ports[0]);
    const std::string b = "https://localhost:" + std::to_string(peers.ports[1]);
    const struct {
        const char* what;
        std::string url;
        long status;
        // These are the requests each case must add to the peers' output, in order, each with the
        // Authorization value it should carry.
        std::vector<std::pair<std::string, std::optional<std::string>>> seen;  // path, Authorization
        bool sameOriginOnly = false;
    } cases[] = {
        {"same origin keeps it", a + "/redirect?to=" + a + "/final", 200,
         {{"/redirect?to=" + a + "/final", "Bearer t"}, {"/final", "Bearer t"}}},
        {"another origin never gets it", a + "/redirect?to=" + b + "/other", 200,
         {{"/redirect?to=" + b + "/other", "Bearer t"}, {"/other", std::nullopt}}},
        {"not to plain http", a + "/redirect?to=http://127.0.0.1:9/x", 302,
         {{"/redirect?to=http://127.0.0.1:9/x", "Bearer t"}}},
        {"another origin is the answer where only the same is followed", a + "/redirect?to=" + b + "/other", 302,
         {{"/redirect?to=" + b + "/other", "Bearer t"}}, true},
        {"the same origin still followed there", a + "/redirect?to=" + a + "/final", 200,
         {{"/redirect?to=" + a + "/final", "Bearer t"}, {"/final", "Bearer t"}}, true},
    };
    // `before` starts past the port line and is moved past each case's lines. Each case then sees
    // only its own requests.
    std::size_t before = peers.requests().size();
    for (const auto& c : cases) {
        sensor::HttpRequest r;
        r.url = c.url;
        r.headers = {{"Authorization", "Bearer t"}};
        r.caFile = peers.caFile;
        r.timeoutMs = 5000;
        r.sameOriginRedirectsOnly = c.sameOriginOnly;
        auto answer = sensor::performHttp(r);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what;
        // Each request line is printed before its answer is sent. This pause gives the line time
        // to reach the parent's copy of the output.
        std::this_thread::sleep_for(milliseconds(100));
        const auto lines = peers.requests();
        // Exactly the listed requests must appear, so an unexpected extra request fails the case.
        ASSERT_EQ(lines.size() - before, c.seen.size()) << c.what;
        for (std::size_t i = 0; i < c.seen.size(); ++i) {
            const Json& line = lines[before + i];
            EXPECT_EQ(line["path"], c.seen[i].first) << c.what;
            // A header the request lacked prints as JSON null and is compared as `nullopt`.
            EXPECT_EQ(line["auth"].is_null() ? std::nullopt : std::optional<std::string>(line["auth"]),
                      c.seen[i].second)
                << c.what;
        }
        before = lines.size();
    }
    // Without trust in the peer's certificate there is no answer: verification stays on.
    sensor::HttpRequest untrusted;
    // With no CA file the self-signed certificate cannot verify. The handshake fails before any
    // HTTP request, so no line is added.
    untrusted.url = a + "/final";
    EXPECT_FALSE(sensor::performHttp(untrusted));
    EXPECT_EQ(peers.requests().size(), before);
}

// A 300,000-byte body against a 100,000-byte limit is refused by default. When
// `keepAnswerPastLimit` is set, the status is kept, `bodyCut` is set, the body is left empty and
// `bodyBytes` counts the full 300,000.
TEST(AgentHttp, LongAnswerKeptForItsStatusAndFieldsThatWouldSplitNeverSent) {
    test::HttpPeer peer;
    peer.script("/long", {201, 300'000});
    sensor::HttpRequest r;
    r.url = peer.base() + "/long";
    r.maxBody = 100'000;
    EXPECT_FALSE(sensor::performHttp(r));  // past the limit: no answer
    r.keepAnswerPastLimit = true;
    const auto answer = sensor::performHttp(r);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 201);
    EXPECT_TRUE(answer->bodyCut);
    EXPECT_EQ(answer->body, "");
    EXPECT_EQ(answer->bodyBytes, 300'000u);  // read to its end
    ASSERT_TRUE(peer.waitHandled(2, std::chrono::seconds(10)));
    // The first exchange was given up early, though the socket buffers may have taken the whole
    // answer all the same, and the peer may finish the two in either order: the second is there
    // among those the peer got out whole.
    const auto seen = peer.seen();
    // `count_if` looks for any exchange sent out whole. That is order-free, because the peer may
    // finish the two exchanges in either order.
    EXPECT_GE(std::count_if(seen.begin(), seen.end(),
                            [](const auto& s) { return !s.clientLeftEarly && s.answerBytesSent == 300'000u; }),
              1);

    // A field holding CR, LF or NUL would be cut short or start a field of its own.
    for (const std::string& value : {std::string("t\r\nX-Injected: 1"), std::string("t\nX"), std::string("t\0X", 3)}) {
        sensor::HttpRequest split;
        split.url = peer.base() + "/long";
        split.headers = {{"Authorization", "Bearer " + value}};
        EXPECT_FALSE(sensor::performHttp(split));
    }
    // Only the two earlier `/long` exchanges were recorded, so none of the unsafe header values
    // reached the peer.
    EXPECT_EQ(peer.seen().size(), 2u);
}

// The speed test downloads from `/__down` and then posts to `/__up`. Both answers are delayed so
// the measured rates have a known ceiling.
TEST(AgentSpeed, TestAgainstALoopbackService) {
    test::HttpPeer peer;
    test::HttpScript down{200};
    // With `bodyFromQuery` the peer sizes the body from the request's query, which the prober
    // sends as `bytes=1000000`.
    down.bodyFromQuery = true;
    down.delay = milliseconds(500);
    peer.script("/__down", down);
    peer.script("/__up", {200, 0, milliseconds(250)});
    LiveProber prober(loopbackSettings(peer));
    // The result's timestamp must fall between the clock readings taken before and after the test.
    const std::int64_t before = currentMillis();
    auto r = prober.speed();
    ASSERT_TRUE(r);
    EXPECT_GE(r->timestamp, before);
    EXPECT_LE(r->timestamp, currentMillis());
    // 1,000,000 bytes in no less than 0.5 s, 250,000 bytes in no less than 0.25 s: at most 16
    // and 8 Mbit/s (how much less depends on how busy the machine is).
    ASSERT_TRUE(r->download_mbps && r->upload_mbps);
    EXPECT_GT(*r->download_mbps, 0);
    // 1,000,000 bytes is 8,000,000 bits. Over at least 0.5 s that gives the 16.0 ceiling; 250,000
    // bytes is 2,000,000 bits, and over 0.25 s that gives 8.0.
    EXPECT_LE(*r->download_mbps, 16.0);
    EXPECT_GT(*r->upload_mbps, 0);
    EXPECT_LE(*r->upload_mbps, 8.0);
    // The peer notes a request after its answer has gone out: wait for the note.
    ASSERT_TRUE(peer.waitHandled(2, milliseconds(5000)));
    const auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The download is made first and carries its size in the query. The upload follows as a POST
    // with a 250,000-byte body.
    EXPECT_EQ(seen[0].target, "/__down?bytes=1000000");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].target, "/__up");
    EXPECT_EQ(seen[1].bodyBytes, 250'000u);
}

// A download that is empty, one byte over the 1,000,000 asked, or not a 200 ends the test after
// one request, with no upload sent. An upload answered with anything but 200 still leaves no
// result.
TEST(AgentSpeed, FailedDownloadMeansNoUpload) {
    const struct {
        const char* what;
        test::HttpScript down;
        test::HttpScript up;
        std::size_t requests;
    } cases[] = {
        {"empty body", {200, 0}, {200}, 1},
        {"one byte too many", {200, 1'000'001}, {200}, 1},
        {"not 200", {204, 10}, {200}, 1},
        {"upload refused", {200, 1000}, {500}, 2},
        {"upload 201 is not 200", {200, 1000}, {201}, 2},
    };
    for (const auto& c : cases) {
        test::HttpPeer peer;
        peer.script("/__down", c.down);
        peer.script("/__up", c.up);
        EXPECT_FALSE(LiveProber(loopbackSettings(peer)).speed()) << c.what;
        // The wait's own result is not checked. The exact request count is asserted right after.
        peer.waitHandled(c.requests, milliseconds(2000));
        EXPECT_EQ(peer.seen().size(), c.requests) << c.what;
    }
    // Apart from a base URL with a scheme other than http, these settings are all defaults. Speed
    // must still refuse.
    ProbeSettings badBase;
    badBase.speedBase = "ftp://127.0.0.1:9";
    EXPECT_FALSE(LiveProber(badBase).speed());
}

TEST(AgentDns, LookupAgainstALoopbackResolver) {
    using Mode = test::DnsPeer::Mode;
    test::DnsPeer answers(Mode::answer), refuses(Mode::nxdomain), silent(Mode::silent),
        stray(Mode::wrongIdThenAnswer, "127.0.0.2");
    const struct {
        const char* what;
        std::vector<std::string> servers;
        bool resolves;
        milliseconds atMost;
    } cases[] = {
        // Bounds half a time-out apart, so that a loaded machine cannot move one case past another.
        {"answered", {answers.server()}, true, milliseconds(2000)},
        {"stray answer with another id ignored", {stray.server()}, true, milliseconds(2000)},
        {"no such name", {refuses.server()}, false, milliseconds(2000)},
        {"silent resolver at the time limit", {silent.server()}, false, milliseconds(6000)},
        {"silent first, answering second", {silent.server(), answers.server()}, true, milliseconds(4000)},
        {"nobody listening", {"127.0.0.1:9"}, false, milliseconds(2000)},
        {"not an address", {"resolver.example"}, false, milliseconds(2000)},
    };
    for (const auto& c : cases) {
        // The HTTP peer only supplies the speed base that `loopbackSettings` needs. No HTTP
        // request is expected here.
        test::HttpPeer unused;
        ProbeSettings s = loopbackSettings(unused);
        s.dnsName = "dns-timing.example";
        s.dnsServers = c.servers;
        s.dnsTimeoutMs = 4000;
        const auto start = Clock::now();
        auto ms = LiveProber(s).dnsMillis();
        const auto took = Clock::now() - start;
        EXPECT_EQ(ms.has_value(), c.resolves) << c.what;
        EXPECT_LT(took, c.atMost) << c.what;
        if (ms) {
            EXPECT_LE(*ms, millis(took)) << c.what;
        }
    }
    // The silent resolver is queried in both of its cases, and the answering one in "answered" and
    // "silent first". So each must have seen at least two queries.
    EXPECT_GE(silent.queries(), 2);
    EXPECT_GE(answers.queries(), 2);

    // With no resolver named, the system resolver answers for a name it knows locally.
    ProbeSettings system;
    system.dnsName = "localhost";
    EXPECT_TRUE(LiveProber(system).dnsMillis());
}

TEST(AgentDns, QueryAndAnswerBytes) {
    // The first two bytes carry the id passed in. The name `"ab.c."` is written as length-prefixed
    // labels ending in a zero, and the trailing dot adds no empty label.
    EXPECT_EQ(dnsQuery("ab.c.", 0x1234),
              (std::vector<std::uint8_t>{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'a', 'b', 1, 'c', 0, 0, 1, 0, 1}));
    // The rejected names are: empty, a lone dot, an empty inner label, a 64-character label, and a
    // leading dot. A 63-character label is accepted, so a label may hold at most 63 characters.
    for (const std::string& bad : {std::string(), std::string("."), std::string("a..b"), std::string(64, 'x'),
                                   std::string(".a")})
        EXPECT_FALSE(dnsQuery(bad, 1)) << bad;
    EXPECT_TRUE(dnsQuery(std::string(63, 'x') + ".example", 1));

    // The header carries the same id as the queries. `answer()` appends the question and one
    // record to a header.
    const std::vector<std::uint8_t> head{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    const std::vector<std::uint8_t> question{1, 'a', 0, 0, 1, 0, 1};
    auto answer = [&](std::vector<std::uint8_t> h, std::vector<std::uint8_t> record) {
        h.insert(h.end(), question.begin(), question.end());
        h.insert(h.end(), record.begin(), record.end());
        return h;
    };
    const std::vector<std::uint8_t> a{0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 10, 0, 0, 1};
    const std::vector<std::uint8_t> aaaa{0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 9, 0, 16, 0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<std::uint8_t> cname{0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 9, 0, 2, 0xC0, 12};
    // `flags` swaps only the two flag bytes of the header. The "not an answer" and "server
    // failure" cases use it to vary those bytes alone.
    auto flags = [&](std::uint8_t hi, std::uint8_t lo) {
        auto h = head;
        h[2] = hi;
        h[3] = lo;
        return h;
    };
    // `whole` is a valid answer. "Cut short" drops its last 3 bytes, which ends its A record
    // early.
    const auto whole = answer(head, a);
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool ok;
    } cases[] = {
        {"A record", answer(head, a), true},
        {"AAAA record", answer(head, aaaa), true},
        {"CNAME only", answer(head, cname), false},
        {"not an answer", answer(flags(0x01, 0x80), a), false},
        {"server failure", answer(flags(0x81, 0x82), a), false},
        {"cut short", std::vector<std::uint8_t>(whole.begin(), whole.end() - 3), false},
        {"A with the wrong length", answer(head, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 9, 0, 3, 10, 0, 0}), false},
        {"header only", head, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(dnsAnswerHasAddress(c.bytes, 0x1234), c.ok) << c.what;
    // A valid answer still fails when its id differs from the one the query used.
    EXPECT_FALSE(dnsAnswerHasAddress(answer(head, a), 0x4321));
}

}  // namespace
}  // namespace ferrowave::agent
