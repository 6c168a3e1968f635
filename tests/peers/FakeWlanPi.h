#pragma once
// The fake WLAN Pi (fake_wlanpi.py) as a real process, and a small client for its control
// calls. It listens on 127.0.0.1 unless a test that made a network namespace starts it there.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Json.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::test {

// One HTTP/1.1 exchange with host:port (an IPv4 address); the raw answer, or nothing when no
// connection could be made.
std::optional<RawResponse> httpExchange(const std::string& host, std::uint16_t port, const std::string& method,
                                        const std::string& target, const std::string& body = "",
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

class FakeWlanPi {
public:
    // A Pi on 127.0.0.1 at a free port.
    FakeWlanPi();
    // A Pi started by `launcher` (a command that ends by running the given arguments, e.g. in a
    // namespace), listening on listenHost:port and controlled through controlHost.
    FakeWlanPi(std::vector<std::string> launcher, std::string listenHost, std::uint16_t port, std::string controlHost);

    static std::string script();

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return process_->pid(); }
    // "http://<control host>:<port>"
    std::string base() const;

    // Merges tokens, codes and behaviours (see fake_wlanpi.py); {"reset": true} starts afresh.
    void configure(const Json& config);
    void acceptToken(const std::string& token);
    void offerCode(const std::string& code, const std::string& token, const std::string& key = "token");
    // Makes "METHOD /path" misbehave: {"status": 500}, {"hang": true}, {"trickle": true}, ...
    void behave(const std::string& call, const Json& behaviour);
    // Every request the Pi has seen, oldest first.
    Json requests();
    std::size_t requestCount() { return requests().size(); }

private:
    void waitForPort(std::chrono::milliseconds timeout);

    std::unique_ptr<ChildProcess> process_;
    std::string controlHost_;
    std::uint16_t port_ = 0;
};

}  // namespace ferrowave::test
