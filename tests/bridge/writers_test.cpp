// The answer writers, byte for byte, through a real socket pair.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/bridge/LocalHttp.h"
#include "app/bridge/Origins.h"
#include "app/bridge/PiResponse.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

// Runs `write` on one end of a socket pair and returns everything the other end received.
std::string captured(const std::function<void(int)>& write) {
    // sv[0] is the end handed to the writer and sv[1] the end the reader drains.
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string out;
    // The reader runs on its own thread so that a writer sending more than the socket buffer
    // holds, such as the 200000-byte capture below, is drained while it writes instead of
    // blocking.
    std::thread reader([&] {
        char buf[65536];
        // Reads append whatever arrived until read returns 0 at end of stream or -1 on error.
        ssize_t n;
        while ((n = ::read(sv[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    });
    // The writer runs on the calling thread and must finish before its end is closed.
    write(sv[0]);
    ::close(sv[0]);
    // Closing sv[0] just above is what lets read return 0 on sv[1]; joining before returning makes
    // sure out holds every byte.
    reader.join();
    ::close(sv[1]);
    return out;
}

TEST(Writers, RespondAnswersCorsOnlyForAllowedOrigins) {
    // Content-Length 15 is the length of the compact body {"bridge":"ok"}, which has no spaces.
    auto allowed = captured([](int fd) { respond(fd, "200 OK", Json{{"bridge", "ok"}}, "http://localhost:8765"); });
    EXPECT_EQ(allowed,
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Access-Control-Allow-Origin: http://localhost:8765\r\n"
              "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type\r\n"
              "Cache-Control: no-store\r\n"
              "Content-Length: 15\r\n"
              "Connection: close\r\n\r\n"
              "{\"bridge\":\"ok\"}");
    // The origin must match exactly: a trailing slash, an upper-case scheme and host, an empty
    // string and an unlisted host all get no Allow-Origin header at all.
    for (const char* origin : {"http://evil.example", "http://localhost:8765/", "HTTP://LOCALHOST:8765", ""}) {
        auto other = captured([&](int fd) { respond(fd, "200 OK", Json::object(), std::string(origin)); });
        EXPECT_EQ(other.find("Access-Control-Allow-Origin"), std::string::npos) << origin;
    }
    // The web app's origin is allowed too and is echoed back unchanged.
    auto web = captured([](int fd) { respond(fd, "200 OK", Json::object(), webAppOrigin()); });
    EXPECT_NE(web.find("Access-Control-Allow-Origin: " + webAppOrigin() + "\r\n"), std::string::npos);
}

TEST(Writers, UnserialisableBodyIsSentAsAnEmptyObject) {
    // A lone 0xff byte is not valid UTF-8, so this body can't be serialised; the response still
    // goes out, carrying {} with Content-Length 2.
    auto out = captured([](int fd) { respond(fd, "200 OK", Json{{"bad", std::string("\xff")}}, std::nullopt); });
    EXPECT_NE(out.find("Content-Length: 2\r\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 2), "{}");
}

TEST(Writers, CaptureResponseFor204HasNoBodyButKeepsTheJsonType) {
    // The 204 drops the {"x":1} body and sends Content-Length 0 while keeping the JSON
    // Content-Type; unlike respond's, these headers allow POST, cache the preflight for 600
    // seconds and allow private network access.
    auto out = captured([](int fd) { captureResponse(fd, "204 No Content", Json{{"x", 1}}, "http://localhost:8765", true); });
    EXPECT_EQ(out,
              "HTTP/1.1 204 No Content\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Access-Control-Allow-Origin: http://localhost:8765\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type\r\n"
              "Access-Control-Max-Age: 600\r\n"
              "Access-Control-Allow-Private-Network: true\r\n"
              "Cache-Control: no-store\r\n"
              "Content-Length: 0\r\n"
              "Connection: close\r\n\r\n");
}

TEST(Writers, PiResponseReasonPhrasesAndSortedCors) {
    struct Row {
        int status;
        const char* line;
    };
    for (Row row : {Row{200, "HTTP/1.1 200 OK"}, {204, "HTTP/1.1 204 No Content"}, {401, "HTTP/1.1 401 Unauthorized"},
                    {404, "HTTP/1.1 404 Bad Gateway"}, {504, "HTTP/1.1 504 Bad Gateway"},
                    {500, "HTTP/1.1 500 Internal Server Error"}}) {
        // Only the status line, up to the first CRLF, is compared for each status.
        auto out = captured([&](int fd) { sendPiResponse(fd, PiBridgeResponse{row.status, "{}", "application/json"}, false); });
        EXPECT_EQ(out.substr(0, out.find("\r\n")), row.line);
    }
    // With the last argument true, the CORS headers name the web app's origin and come in
    // alphabetical order, between the response's own Content-Type and the no-store, nosniff and
    // sandbox headers.
    auto out = captured([](int fd) { sendPiResponse(fd, PiBridgeResponse{200, "hi", "text/plain"}, true); });
    EXPECT_EQ(out,
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/plain\r\n"
              "Access-Control-Allow-Headers: Content-Type\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Access-Control-Allow-Origin: " + webAppOrigin() + "\r\n"
              "Access-Control-Allow-Private-Network: true\r\n"
              "Cache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Content-Security-Policy: sandbox; default-src 'none'; frame-ancestors 'none'\r\n"
              "Content-Length: 2\r\n"
              "Connection: close\r\n\r\nhi");
    // A 403 with the same argument gets no Access-Control header of any kind.
    auto forbidden = captured([](int fd) { sendPiResponse(fd, PiBridgeResponse{403, "", "application/json"}, true); });
    EXPECT_EQ(forbidden.find("Access-Control"), std::string::npos);
}

TEST(Writers, DownloadNames) {
    struct Row {
        const char* in;
        const char* out;
    };
    // Each non-ASCII scalar, whether two or four bytes long or a combining mark after a plain
    // letter, becomes a single underscore, as do quote, backslash and tab; spaces, digits, hyphens
    // and underscores stay.
    for (Row row : {Row{"capture-2026_12-16.pcap", "capture-2026_12-16.pcap"},
                    {"my capture.pcap", "my capture.pcap"},
                    {"caf\xc3\xa9.pcap", "caf_.pcap"},             // one precomposed scalar
                    {"cafe\xcc\x81.pcap", "cafe_.pcap"},           // e + combining accent
                    {"a\"b\\c.pcap", "a_b_c.pcap"},
                    {"tab\there.pcap", "tab_here.pcap"},
                    {"\xf0\x9f\x93\xa1.pcap", "_.pcap"}}) {
        EXPECT_EQ(downloadName(row.in), row.out) << row.in;
    }
}

TEST(Writers, CaptureFileStreamsInChunksAndMissingFileIs404) {
    test::TempDir dir;
    // i * 31 truncated to a char runs through every byte value including zero, so the body check
    // covers binary content; 200000 bytes is also more than the reader's 65536-byte buffer.
    std::string content(200000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
    // The stored name has a non-ASCII letter, which the Content-Disposition checked below turns
    // into an underscore.
    auto file = dir.path() / "Wi-Fi caf\xc3\xa9.pcap";
    test::writeFile(file, content);
    // The loopback origin on port 8765 is accepted and echoed back in the Allow-Origin check
    // below.
    auto out = test::parseRawResponse(captured([&](int fd) { sendCaptureFile(fd, file, "http://127.0.0.1:8765"); }));
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.header("Content-Type"), "application/vnd.tcpdump.pcap");
    EXPECT_EQ(out.header("Content-Length"), "200000");
    EXPECT_EQ(out.header("Content-Disposition"), "attachment; filename=\"Wi-Fi caf_.pcap\"");
    EXPECT_EQ(out.header("Access-Control-Allow-Origin"), "http://127.0.0.1:8765");
    EXPECT_EQ(out.body, content);

    // An empty file still gets a response, with Content-Length 0 and no body.
    auto empty = dir.path() / "empty.pcap";
    test::writeFile(empty, "");
    auto e = test::parseRawResponse(captured([&](int fd) { sendCaptureFile(fd, empty, "http://127.0.0.1:8765"); }));
    EXPECT_EQ(e.header("Content-Length"), "0");
    EXPECT_EQ(e.body, "");

    // A missing file is answered with a 404 carrying a JSON error and the same Allow-Origin
    // header.
    auto missing = test::parseRawResponse(
        captured([&](int fd) { sendCaptureFile(fd, dir.path() / "gone.pcap", "http://127.0.0.1:8765"); }));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "{\"error\":\"Not found\"}");
    EXPECT_EQ(missing.header("Access-Control-Allow-Origin"), "http://127.0.0.1:8765");

    // A FIFO put where the capture was is not a file: answered 404 at once, where opening it to
    // read would wait for a writer that never comes.
    auto fifo = dir.path() / "fifo.pcap";
    // ASSERT stops the test if the FIFO can't be made, since the check below would then only test
    // a missing file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto f = test::parseRawResponse(captured([&](int fd) { sendCaptureFile(fd, fifo, "http://127.0.0.1:8765"); }));
    EXPECT_EQ(f.status, 404);
}

TEST(Writers, WriteToAClosedPeerFailsQuietly) {
    int sv[2];
    // The peer end is closed before anything is written, so the write meets a connection with no
    // reader.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[1]);
    // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
    writeAll(sv[0], std::string(100000, 'x'));
    ::close(sv[0]);
    // Reaching this line is the test: writeAll returned instead of the process being killed.
    SUCCEED();
}

}  // namespace
}  // namespace ferrowave
