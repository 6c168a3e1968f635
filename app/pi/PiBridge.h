#pragma once
// The WLAN Pi bridge as the loopback servers and the menu see it. It owns "/app/pair",
// "/wifi/current", "/capabilities" and everything below "/pi/"; until the WLAN Pi support is
// joined it declines every request, so those paths fall through to "404 Not Found".
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ferrowave {

class LoopbackServer;

struct PiBridgeResponse {
    int status = 0;
    std::string body;
    std::string contentType;
};

class PiBridge {
public:
    static PiBridge& shared();

    std::optional<PiBridgeResponse> handle(const std::string& method, const std::string& path,
                                           const std::string& target,
                                           const std::map<std::string, std::string>& headers,
                                           const std::string& body);
    // Checks the WLAN Pi once; a call made while another probe runs returns at once.
    void probe();
};

// The CORS fields of a proxied WLAN Pi answer: none for 403.
std::map<std::string, std::string> piCORSHeaderFields(int status, bool privateNetwork);

// The relay server on 127.0.0.1:7098.
class WlanPiRelayServer {
public:
    explicit WlanPiRelayServer(PiBridge& bridge = PiBridge::shared(), std::uint16_t port = 7098);
    ~WlanPiRelayServer();
    // Listens and serves; false (after one line on the system log) when it cannot listen.
    bool start();

private:
    PiBridge& bridge_;
    std::uint16_t port_;
    std::unique_ptr<LoopbackServer> server_;
};

}  // namespace ferrowave
