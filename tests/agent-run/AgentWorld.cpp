/*
 * Runs the real vrn-tessaly-mac program against files and peers built per test. The constructor
 * writes a simulated radio, a route table and a settings file into a private setup folder, and
 * scripts the HTTP peer's routes. config() and pair() write config.json in the program's folder
 * under the temporary home. run() starts the program with an environment naming that home and the
 * settings file, then collects its exit status and output.
 */
#include "tests/agent-run/AgentWorld.h"

#include <stdexcept>

namespace ferrowave::test {
namespace fs = std::filesystem;

AgentWorld::AgentWorld(bool associated) {
    Json interface{{"name", "wlan0"},   {"powerOn", true}, {"bssid", "AA:BB:CC:00:11:22"}, {"ssid", "Lab"},
                   {"rssi", -58},       {"noise", -95},    {"txRateMbps", 573.5},          {"activePhyMode", 6},
                   {"security", 4}};
    // The channel is only written when associated, so an unassociated world's interface has no
    // channel object at all.
    if (associated) interface["channel"] = {{"number", 36}, {"band", 2}, {"width", 3}};
    writeFile(setup_.path() / "radio.json", Json{{"interface", interface}, {"networks", Json::array()}}.dump());
    writeFile(setup_.path() / "route",
              "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
              "wlan0\t00000000\t0200007F\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
    http.script("/ok", {200, 1000});
    http.script("/no-content", {204, 0});
    HttpScript down{200};
    down.bodyFromQuery = true;
    http.script("/__down", down);
    http.script("/__up", {200});
    // Each path is stored as an absolute string, so the program, running as a separate process,
    // reads the same files this world wrote.
    const Json settings{
        {"wifiEnvironment", (setup_.path() / "radio.json").string()},
        {"procNetRoute", (setup_.path() / "route").string()},
        {"ipTool", "/nonexistent/ip"},
        {"internetTargets", {"127.0.0.3", "127.0.0.4"}},
        {"pingCount", 1},
        {"pingTimeoutSeconds", 4},
        {"dnsName", "timing.example"},
        {"dnsServers", {dns.server()}},
        {"dnsTimeoutMs", 1000},
        {"speedBase", http.base()},
        {"loadTimeoutMs", 2000},
        {"caFile", service.caFile().string()},
    };
    writeFile(setup_.path() / "settings.json", settings.dump());
}

void AgentWorld::config(const std::optional<Json>& value) {
    if (!value) {
        fs::remove(file("config.json"));
        return;
    }
    // A string value is written as its raw text, so the file can hold content that is not JSON;
    // any other value is written as its JSON dump.
    writeFile(file("config.json"), value->is_string() ? value->get<std::string>() : value->dump());
}

void AgentWorld::pair() { config(Json{{"apiBase", service.base()}, {"token", service.token()}}); }

std::optional<Json> AgentWorld::json(const std::string& name) const {
    // An absent file gives nothing rather than an error.
    if (!fs::exists(file(name))) return std::nullopt;
    return parseJson(readFile(file(name)));
}

std::vector<std::string> AgentWorld::command(const std::vector<std::string>& words) const {
    std::vector<std::string> argv{(binDir() / "vrn-tessaly-mac").string()};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

std::map<std::string, std::string> AgentWorld::environment() const {
    return {{"FERROWAVE_HOME", home().string()}, {"FERROWAVE_AGENT_SETTINGS", (setup_.path() / "settings.json").string()}};
}

// The limit bounds the wait; past it this throws instead of returning, so a hung program fails the
// test.
ProgramResult AgentWorld::run(const std::vector<std::string>& words, std::chrono::seconds limit) const {
    ChildProcess child(command(words), environment());
    auto status = child.wait(limit);
    if (!status) throw std::runtime_error("vrn-tessaly-mac did not end in time");
    return ProgramResult{*status, child.output(), child.errors()};
}

}  // namespace ferrowave::test
