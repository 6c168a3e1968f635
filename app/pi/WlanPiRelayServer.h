#pragma once
// The WLAN Pi relay on 127.0.0.1:7098: the relay page and its script module, the application's
// WLAN Pi status, pairing by the Pi's code, and the allow-listed calls of the Pi's own API
// (/api/wlanpi/v1/<p> becomes the call <p>). It runs on the bounded loopback listener, so slow
// and silent peers cost it no more than they cost the bridge on 7099.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/LocalHttp.h"
#include "app/pi/PiBridge.h"

namespace ferrowave {

class LoopbackServer;

// The folder of the relay page files: "WlanPiRelay" in the program's resources.
std::filesystem::path wlanPiRelayResources();

class WlanPiRelayServer final {
public:
    explicit WlanPiRelayServer(PiBridge& bridge = PiBridge::shared(), std::uint16_t port = 7098,
                               std::optional<std::filesystem::path> resources = wlanPiRelayResources());
    ~WlanPiRelayServer();
    WlanPiRelayServer(const WlanPiRelayServer&) = delete;
    WlanPiRelayServer& operator=(const WlanPiRelayServer&) = delete;

    // True when the server listens (also when it already did); false, after one line on the
    // system log, when the port cannot be had. A failed start can be repeated.
    bool start();
    void stop();
    // The port it listens on, once start() succeeded (the system's choice for port 0).
    std::optional<std::uint16_t> boundPort() const;

    // The answer to one request; depends only on the request, the bridge, the files and the port.
    // A large answer of the Pi goes to `client` as it arrives, when one is given.
    PiBridgeResponse handle(const LocalRequest& request, PiAnswerSink* client = nullptr) const;
    // The head written before an answer's body: status line, content type, the CORS fields an
    // allowed origin gets, the security fields, the length (or, for a body of unknown length,
    // "Transfer-Encoding: chunked") and "Connection: close". Every answer but the relay page's
    // own files also forbids running it as a page.
    std::string head(const LocalRequest& request, const PiBridgeResponse& answer, bool chunked = false) const;

private:
    void serve(const LocalRequest& request, int fd) const;
    std::uint16_t listeningPort() const;

    PiBridge& bridge_;
    std::uint16_t port_;
    std::optional<std::filesystem::path> resources_;
    std::atomic<std::uint16_t> boundPort_{0};
    std::unique_ptr<LoopbackServer> server_;
};

}  // namespace ferrowave
