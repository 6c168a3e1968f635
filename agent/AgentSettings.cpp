#include "agent/AgentSettings.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "common/FileRead.h"

namespace ferrowave::agent {

AgentSettings readAgentSettings(const std::filesystem::path& file) {
    const std::string name = "the agent settings " + file.string();
    FileRead r = readRegularFile(file, kMaxSettingsBytes);
    if (!r.contents) throw std::runtime_error(name + " " + r.message);
    std::string why;
    // A member given twice would leave one of its values standing without a word: which one, a
    // person reading the file cannot tell.
    auto j = parseJson(*r.contents, &why, DuplicateMembers::refuse);
    if (!j) throw std::runtime_error(name + " " + why);
    if (!j->is_object()) throw std::runtime_error(name + " is not a JSON object");
    static const char* const textLists[] = {"internetTargets", "dnsServers"};
    static const char* const texts[] = {"dnsName", "speedBase", "ipTool", "pingTool", "procNetRoute", "caFile",
                                        "wifiEnvironment"};
    static const char* const numbers[] = {"loadTimeoutMs", "pingTimeoutSeconds", "dnsTimeoutMs", "pingCount"};
    // A misspelt member would leave its setting at the compiled-in public default. The names are
    // quoted as JSON writes them, so no byte of the file reaches the terminal raw.
    std::string unknown;
    std::size_t unknownCount = 0;
    for (const auto& member : j->items()) {
        const auto known = [&](const auto& list) {
            return std::any_of(std::begin(list), std::end(list), [&](const char* k) { return member.key() == k; });
        };
        if (known(textLists) || known(texts) || known(numbers)) continue;
        if (unknownCount++ > 0) unknown += ", ";
        unknown += Json(member.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (unknownCount > 0)
        throw std::runtime_error(name + ": unknown " + (unknownCount == 1 ? "member " : "members ") + unknown);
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
