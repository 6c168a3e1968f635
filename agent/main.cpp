// vrn-tessaly-mac: the sensor agent's command line (pair CODE | run | status | selftest).
#include <iostream>

#include "agent/AgentSettings.h"
#include "agent/SensorEngine.h"
#include "platform/wifi/WiFi.h"
#include "platform/wifi/nl80211/Nl80211WiFi.h"

int main(int argc, char** argv) {
    using namespace ferrowave;
    using namespace ferrowave::agent;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    auto makeEngine = [] {
        const AgentSettings settings = agentSettingsFromEnvironment();
        // The machine's own radio over nl80211 unless a simulated one is named; without a Wi-Fi
        // driver the reading is simply not associated.
        wifi::setCurrentWiFi(settings.wifiEnvironment ? wifi::makeSimulatedWiFi(*settings.wifiEnvironment)
                                                      : nl80211::makeNl80211WiFi());
        auto internet = settings.probes.internetTargets;
        return std::make_unique<SensorEngine>(std::make_unique<WiFiLayerReader>(),
                                              std::make_unique<LiveProber>(settings.probes),
                                              std::make_unique<APIClient>(curlTransport(settings.caFile)),
                                              LocalStore(), std::move(internet), std::cout);
    };
    return runCommandLine(arguments, makeEngine, std::cout, std::cerr);
}
