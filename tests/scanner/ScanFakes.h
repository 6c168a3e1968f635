#pragma once
// Test doubles for what a scan reaches: the radio and the location manager.
#include <atomic>

#include "app/scanner/LocationAccess.h"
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
    // When set, every scan hands out this very object, as a radio does while its networks stay
    // as they were; replaced by the test when they change.
    std::shared_ptr<const wifi::ScanResult> shared;

    wifi::ScanResult scan() override {
        ++scans;
        return shared ? *shared : result;
    }
    std::shared_ptr<const wifi::ScanResult> sharedScan() override {
        if (!shared) return WiFiClient::sharedScan();
        ++scans;
        return shared;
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
