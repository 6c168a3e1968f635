#pragma once
// The fake monitoring service (tests/peers/fake_monitoring_service.py) as a child process on
// 127.0.0.1, with its certificate authority made at start, its behaviour file and its record.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/Json.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::test {

class FakeService {
public:
    // `authorityOf`: another service whose certificate authority and server certificate this
    // one uses too (a second origin the same trust reaches).
    explicit FakeService(const std::string& token = "test-token-1", int rateLimit = 0,
                         const FakeService* authorityOf = nullptr);
    ~FakeService();

    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }
    std::filesystem::path caFile() const { return tlsDir_ / "ca.pem"; }
    const std::string& token() const { return token_; }

    // Replaces the behaviour (route scripts, "targets", "logRequest", "ingestUrl"); the service
    // reads it at its next request and restarts its per-route counts.
    void behave(const Json& behaviour);
    // Every request seen so far, oldest first.
    std::vector<Json> requests() const;
    std::vector<Json> requests(const std::string& route) const;

private:
    TempDir dir_;
    std::filesystem::path tlsDir_;
    std::string token_;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
    int behaviourVersion_ = 0;
};

}  // namespace ferrowave::test
