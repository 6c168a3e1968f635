/*
 * Runs fake_wlanpi.py as a child process, optionally behind a launcher command, and talks to its
 * control routes under /_fake/ over plain HTTP. The constructor blocks until the script prints the
 * port it listens on, so port() and base() are usable once construction returns. configure is the
 * single path that acceptToken, offerCode and behave go through; requests reads the Pi's request
 * log back. httpExchange is the small socket client that all of these use.
 */
#include "tests/peers/FakeWlanPi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace ferrowave::test {

using namespace std::chrono;

// Sends the request with Connection: close, then reads until the peer closes or a receive fails or
// times out, and parses whatever arrived. It returns nothing only when the address is not an IPv4
// literal, the socket cannot be made or the connection fails.
std::optional<RawResponse> httpExchange(const std::string& host, std::uint16_t port, const std::string& method,
                                        const std::string& target, const std::string& body, milliseconds timeout) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // host must be a dotted IPv4 address; a name such as "localhost" gives no answer.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::nullopt;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Splits the timeout into seconds and microseconds, so 1500 ms becomes 1 s and 500000 µs. It
    // bounds each send and recv call, not the whole exchange.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (!body.empty()) request += "Content-Type: application/json\r\n";
    // Content-Length is always sent, with 0 for an empty body, so the peer knows where the request
    // ends.
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t off = 0;
    while (off < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error result instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        // A failed send stops the sending, but the loop still reads whatever the peer answered.
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // 0 means the peer closed the connection, as Connection: close asks; a negative result
        // means an error or a receive timeout. Either way, the bytes gathered so far are parsed.
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parseRawResponse(std::move(raw));
}

std::string FakeWlanPi::script() { return (sourceDir() / "tests/peers/fake_wlanpi.py").string(); }

// Port 0 is handed to the script; the real port is learned from its output.
FakeWlanPi::FakeWlanPi() : FakeWlanPi({}, "127.0.0.1", 0, "127.0.0.1") {}

FakeWlanPi::FakeWlanPi(std::vector<std::string> launcher, std::string listenHost, std::uint16_t port,
                       std::string controlHost)
    : controlHost_(std::move(controlHost)) {
    // The launcher's words come first and the Python command after them, so the launcher ends by
    // running the script.
    std::vector<std::string> argv = std::move(launcher);
    for (const auto& a : {std::string("/usr/bin/python3"), script(), std::string("--host"), listenHost,
                          std::string("--port"), std::to_string(port)})
        argv.push_back(a);
    process_ = std::make_unique<ChildProcess>(argv);
    waitForPort(seconds(60));  // a Python start on a loaded machine, not what is tested
}

// Polls the child's output every 20 ms. When the process exits or the deadline passes without a
// port, it throws with the child's error output.
void FakeWlanPi::waitForPort(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
        const std::string out = process_->output();
        const auto at = out.find("PORT ");
        // Waiting for the newline after "PORT " keeps a number still being written from being read
        // half-done; "PORT 41234\n" gives 41234.
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
            port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + 5)));
            return;
        }
        if (!process_->running()) break;
        std::this_thread::sleep_for(milliseconds(20));
    }
    throw std::runtime_error("the fake WLAN Pi did not start: " + process_->errors());
}

// Built from the control host rather than the listen host, because the control host is the address
// tests reach the Pi through.
std::string FakeWlanPi::base() const { return "http://" + controlHost_ + ":" + std::to_string(port_); }

// A failed connection and any status other than 200 both throw, so a test never goes on against a
// Pi that ignored its setup.
void FakeWlanPi::configure(const Json& config) {
    const auto answer = httpExchange(controlHost_, port_, "POST", "/_fake/config", config.dump());
    if (!answer || answer->status != 200) throw std::runtime_error("the fake WLAN Pi refused its configuration");
}

void FakeWlanPi::acceptToken(const std::string& token) { configure(Json{{"tokens", {token}}}); }

void FakeWlanPi::offerCode(const std::string& code, const std::string& token, const std::string& key) {
    // For example, offerCode("123456", t) sends {"codes": {"123456": {"key": "token", "token":
    // t}}}.
    configure(Json{{"codes", {{code, {{"key", key}, {"token", token}}}}}});
}

void FakeWlanPi::behave(const std::string& call, const Json& behaviour) {
    configure(Json{{"behaviours", {{call, behaviour}}}});
}

// Throws when the Pi cannot be reached, answers other than 200, or sends back something that is
// not a JSON array.
Json FakeWlanPi::requests() {
    const auto answer = httpExchange(controlHost_, port_, "GET", "/_fake/requests");
    if (!answer || answer->status != 200) throw std::runtime_error("the fake WLAN Pi gave no request log");
    auto parsed = parseJson(answer->body);
    if (!parsed || !parsed->is_array()) throw std::runtime_error("the fake WLAN Pi's request log is not a list");
    return *parsed;
}

}  // namespace ferrowave::test
