/*
 * Runs the fake monitoring service script under python3 as a child process and talks to it only
 * through files in its own temporary folder: a behaviour file this side rewrites, a port file the
 * script writes, and a JSON-lines record of requests this side reads back. The constructor writes
 * the first behaviour before starting the script, so the script finds one from the start. It then
 * waits for the port file and for the port to accept connections.
 */
#include "tests/agent-run/FakeService.h"

#include <sstream>
#include <stdexcept>
#include <thread>

namespace ferrowave::test {
namespace fs = std::filesystem;

// tlsDir_ may reach into dir_ only because dir_ is declared first and so is built first; with
// authorityOf, both services serve from one TLS folder.
FakeService::FakeService(const std::string& token, int rateLimit, const FakeService* authorityOf)
    : tlsDir_(authorityOf ? authorityOf->tlsDir_ : dir_.path() / "tls"), token_(token) {
    const fs::path script = sourceDir() / "tests" / "peers" / "fake_monitoring_service.py";
    // The first write sets the version to 1.
    behave(Json::object());
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", script.string(), "--tls-dir", tlsDir_.string(), "--port-file",
        (dir_.path() / "port").string(), "--token", token, "--behaviour", (dir_.path() / "behaviour.json").string(),
        "--record", (dir_.path() / "record.jsonl").string(), "--rate-limit", std::to_string(rateLimit)});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(dir_.path() / "port")) {
        // Giving up early when the child has exited turns a crashed script into an error carrying
        // its stderr instead of a 30-second wait.
        if (std::chrono::steady_clock::now() > deadline || !process_->running())
            throw std::runtime_error("the fake monitoring service did not start: " + process_->errors());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = static_cast<std::uint16_t>(std::stoi(readFile(dir_.path() / "port")));
    // The port file alone is not taken as readiness; the port must also accept connections within
    // 10 seconds.
    if (!waitForPort(port_, std::chrono::seconds(10))) throw std::runtime_error("the fake monitoring service is not listening");
}

FakeService::~FakeService() = default;

void FakeService::behave(const Json& behaviour) {
    // Written beside and renamed, so the service never reads half a file; the version member
    // makes every write a change the service notices.
    Json b = behaviour;
    b["_version"] = ++behaviourVersion_;
    const fs::path tmp = dir_.path() / "behaviour.json.tmp";
    writeFile(tmp, b.dump());
    // A rename within one folder replaces the file in one step.
    fs::rename(tmp, dir_.path() / "behaviour.json");
}

std::vector<Json> FakeService::requests() const {
    std::vector<Json> out;
    const fs::path file = dir_.path() / "record.jsonl";
    // Before the first request there is no record, which reads as no requests.
    if (!fs::exists(file)) return out;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);)
        if (auto j = parseJson(line)) out.push_back(std::move(*j));
    return out;
}

std::vector<Json> FakeService::requests(const std::string& route) const {
    std::vector<Json> out;
    for (auto& r : requests())
        if (r.value("route", Json()) == route) out.push_back(r);
    return out;
}

}  // namespace ferrowave::test
