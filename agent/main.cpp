// vrn-tessaly-mac: the sensor agent's command line (pair CODE | run | status | selftest).
#include <iostream>

#include "agent/AgentSettings.h"
#include "agent/SensorEngine.h"
#include "platform/wifi/WiFi.h"

int main(int argc, char** argv) {
    using namespace ferrowave;
    using namespace ferrowave::agent;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Settings are read, and any simulated Wi-Fi installed, only when the lambda runs. The
    // simulated client is set before WiFiLayerReader is made, and the reader's default source asks
    // for the current client at each read.
    auto makeEngine = [] {
        const AgentSettings settings = agentSettingsFromEnvironment();
        if (settings.wifiEnvironment) wifi::setCurrentWiFi(wifi::makeSimulatedWiFi(*settings.wifiEnvironment));
        // settings is const, so the targets are copied here and the copy is moved into the engine.
        auto internet = settings.probes.internetTargets;
        return std::make_unique<SensorEngine>(std::make_unique<WiFiLayerReader>(),
                                              std::make_unique<LiveProber>(settings.probes),
                                              std::make_unique<APIClient>(curlTransport(settings.caFile)),
                                              LocalStore(), std::move(internet), std::cout);
    };
    return runCommandLine(arguments, makeEngine, std::cout, std::cerr);
}
