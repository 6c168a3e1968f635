#include "app/bridge/ScanPayload.h"

#include "platform/wifi/WiFi.h"

namespace ferrowave {

Json scanPayload() {
    auto wifi = wifi::currentWiFi();
    if (!wifi->interfaceState())
        return Json{{"supported", false}, {"networks", Json::array()}, {"note", "No Wi-Fi interface is available."}};
    return Json{{"supported", false},
                {"networks", Json::array()},
                {"note", "Wi-Fi scan failed. Check Location Services access and try again."}};
}

}  // namespace ferrowave
