#pragma once
// The real vrn-tessaly-mac program in a temporary home, with every outside target on loopback:
// the fake monitoring service over HTTPS, an HTTP peer for targets and the speed test, a DNS
// peer, a simulated radio, a route table whose gateway is 127.0.0.2 and real pings to 127.0.0.x.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/Json.h"
#include "tests/agent-run/FakeService.h"
#include "tests/agent/AgentPeers.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::test {

struct ProgramResult {
    int status = -1;
    std::string out;
    std::string err;
};

class AgentWorld {
public:
    explicit AgentWorld(bool associated = true);

    std::filesystem::path home() const { return home_.path(); }
    std::filesystem::path folder() const { return home_.path() / ".config" / "vrn-tessaly-mac"; }
    std::filesystem::path file(const std::string& name) const { return folder() / name; }
    std::filesystem::path log() const { return home_.path() / "Library" / "Logs" / "Ferrowave" / "tessaly-sensor.log"; }

    // config.json as given (nothing: removed).
    void config(const std::optional<Json>& value);
    // Paired with the fake service.
    void pair();
    std::optional<Json> json(const std::string& name) const;

    std::vector<std::string> command(const std::vector<std::string>& words) const;
    std::map<std::string, std::string> environment() const;
    ProgramResult run(const std::vector<std::string>& words, std::chrono::seconds limit = std::chrono::seconds(60)) const;

    FakeService service;
    HttpPeer http;
    DnsPeer dns{DnsPeer::Mode::answer};

private:
    TempDir home_;
    TempDir setup_;
};

}  // namespace ferrowave::test
