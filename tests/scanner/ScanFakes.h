#pragma once
// Test doubles for what a scan reaches: the radio and the location manager.
#include <atomic>

#include "app/bridge/LocationAccess.h"
#include "platform/wifi/WiFi.h"

namespace ferrowave::test {

inline wifi::InterfaceState poweredInterface() {
    wifi::InterfaceState s;
    s.name = "wlan0";
    s.powerOn = true;
    return s;
}

class FakeWiFi final : public wifi::WiFiClient {
public:
    std::optional<wifi::InterfaceState> iface = poweredInterface();
    wifi::ScanResult result;
    int scans = 0;

    std::string backendName() const override { return "fake"; }
    std::optional<wifi::InterfaceState> interfaceState() override { return iface; }
    wifi::ScanResult scan() override {
        ++scans;
        return result;
    }
};

class FakeLocationManager final : public LocationManager {
public:
    explicit FakeLocationManager(LocationAuthorization s) : status(s) {}
    std::atomic<LocationAuthorization> status;
    std::atomic<int> requests{0};

    LocationAuthorization authorizationStatus() const override { return status; }
    void requestWhenInUseAuthorization() override { ++requests; }
};

}  // namespace ferrowave::test
