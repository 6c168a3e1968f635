#include "agent/AgentSettings.h"

#include <cstdlib>
#include <stdexcept>

#include "common/FileRead.h"

namespace ferrowave::agent {

AgentSettings readAgentSettings(const std::filesystem::path& file) {
    const std::string name = "the agent settings " + file.string();
    FileRead r = readRegularFile(file, kMaxSettingsBytes);
    if (!r.contents) throw std::runtime_error(name + " " + r.message);
    std::string why;
    auto j = parseJson(*r.contents, &why);
    if (!j) throw std::runtime_error(name + " " + why);
    if (!j->is_object()) throw std::runtime_error(name + " is not a JSON object");
    static const char* const textLists[] = {"internetTargets", "dnsServers"};
    static const char* const texts[] = {"dnsName", "speedBase", "ipTool", "pingTool", "procNetRoute", "caFile",
                                        "wifiEnvironment"};
    static const char* const numbers[] = {"loadTimeoutMs", "pingTimeoutSeconds", "dnsTimeoutMs", "pingCount"};
    auto wrong = [&](const char* key) { throw std::runtime_error(name + ": \"" + key + "\" has the wrong type"); };
    for (const char* key : textLists) {
        auto it = j->find(key);
        if (it == j->end()) continue;
        if (!it->is_array()) wrong(key);
        for (const auto& v : *it)
            if (!v.is_string()) wrong(key);
    }
    for (const char* key : texts)
        if (auto it = j->find(key); it != j->end() && !it->is_string()) wrong(key);
    for (const char* key : numbers)
        if (auto it = j->find(key); it != j->end() && !it->is_number()) wrong(key);

    AgentSettings s;
    s.probes = ProbeSettings::withOverrides(*j);
    if (auto it = j->find("caFile"); it != j->end()) s.caFile = it->get<std::string>();
    if (auto it = j->find("wifiEnvironment"); it != j->end()) s.wifiEnvironment = it->get<std::string>();
    return s;
}

AgentSettings agentSettingsFromEnvironment() {
    const char* v = std::getenv(kSettingsVariable);
    if (v == nullptr || *v == '\0') return {};
    return readAgentSettings(v);
}

}  // namespace ferrowave::agent
