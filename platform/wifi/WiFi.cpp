/*
 * Holds the process-wide Wi-Fi client behind one mutex. When no client is set, it lazily falls
 * back to a backend that has no interface and whose scan fails with an error. It also answers a
 * scanned network's PHY-mode and security questions by a linear search of its lists.
 */
#include "platform/wifi/WiFi.h"

#include <algorithm>
#include <mutex>

namespace ferrowave::wifi {

bool ScannedNetwork::supportsPHYMode(PhyMode m) const {
    return std::find(phyModes.begin(), phyModes.end(), m) != phyModes.end();
}

bool ScannedNetwork::supportsSecurity(Security s) const {
    return std::find(securities.begin(), securities.end(), s) != securities.end();
}

namespace {

class NoWiFi final : public WiFiClient {
public:
    std::string backendName() const override { return "none"; }
    std::optional<InterfaceState> interfaceState() override { return std::nullopt; }
    ScanResult scan() override { return ScanResult{{}, std::string("no Wi-Fi interface")}; }
};

std::mutex currentMutex;
std::shared_ptr<WiFiClient> current;

}  // namespace

std::shared_ptr<WiFiClient> makeNoWiFi() { return std::make_shared<NoWiFi>(); }

std::shared_ptr<WiFiClient> currentWiFi() {
    std::lock_guard lock(currentMutex);
    // A null client, whether never set or set as null, is replaced here by a fresh no-Wi-Fi
    // client, so this never returns null.
    if (!current) current = makeNoWiFi();
    return current;
}

void setCurrentWiFi(std::shared_ptr<WiFiClient> client) {
    std::lock_guard lock(currentMutex);
    current = std::move(client);
}

}  // namespace ferrowave::wifi
