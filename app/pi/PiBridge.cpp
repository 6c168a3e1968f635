#include "app/pi/PiBridge.h"

#include <syslog.h>

#include "app/bridge/LocalHttp.h"
#include "app/bridge/LoopbackServer.h"
#include "app/bridge/Origins.h"

namespace ferrowave {

PiBridge& PiBridge::shared() {
    static PiBridge instance;
    return instance;
}

std::optional<PiBridgeResponse> PiBridge::handle(const std::string&, const std::string&, const std::string&,
                                                 const std::map<std::string, std::string>&, const std::string&) {
    return std::nullopt;
}

void PiBridge::probe() {}

std::map<std::string, std::string> piCORSHeaderFields(int status, bool privateNetwork) {
    if (status == 403) return {};
    std::map<std::string, std::string> fields{
        {"Access-Control-Allow-Origin", webAppOrigin()},
        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type"},
    };
    if (privateNetwork) fields["Access-Control-Allow-Private-Network"] = "true";
    return fields;
}

WlanPiRelayServer::WlanPiRelayServer(PiBridge& bridge, std::uint16_t port) : bridge_(bridge), port_(port) {}

WlanPiRelayServer::~WlanPiRelayServer() = default;

bool WlanPiRelayServer::start() {
    server_ = std::make_unique<LoopbackServer>(port_, [](LoopbackServer::Exchange& e) {
        respond(e.fd(), "404 Not Found", Json{{"error", "Not found"}}, std::nullopt);
    });
    if (!server_->start()) {
        syslog(LOG_WARNING, "WLAN Pi relay cannot listen on 127.0.0.1:%u", static_cast<unsigned>(port_));
        server_.reset();
        return false;
    }
    return true;
}

}  // namespace ferrowave
