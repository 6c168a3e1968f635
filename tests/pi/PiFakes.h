/*
 * In-memory doubles for the bridge's token store and credential reader, plus a manually advanced
 * clock and a line log, each guarded by a mutex or atomics so several threads can use them. Tests
 * script them through public fields (tokens, failSave). They read back what happened through
 * counters and copies (loads, removes, asked(), lines()). loopbackTransport builds the real curl
 * transport, whose route lets only 127.x hosts through, with no interface binding.
 */
#pragma once
// Doubles of the bridge's collaborators that are not the Pi itself: the token store, the SSH
// credential reader, the clock and the log. The Pi is always the real fake process.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/pi/PiBridge.h"
#include "app/pi/PiCredentialReader.h"
#include "app/pi/PiTokenStore.h"
#include "app/pi/PiTransport.h"

namespace ferrowave::test {

class MemoryTokenStore final : public PiTokenStore {
public:
    explicit MemoryTokenStore(std::optional<std::string> token = std::nullopt) : token_(std::move(token)) {}
    // Counts every load so tests can check how often the bridge read the store.
    std::optional<std::string> load() override {
        std::lock_guard<std::mutex> hold(lock_);
        ++loads;
        return token_;
    }
    void save(const std::string& token) override {
        std::lock_guard<std::mutex> hold(lock_);
        // With failSave set, save throws the store's error and keeps the previous token, acting
        // like a locked keyring.
        if (failSave) throw PiTokenStoreError("the keyring is locked");
        token_ = token;
    }
    void remove() override {
        std::lock_guard<std::mutex> hold(lock_);
        ++removes;
        token_.reset();
    }
    // Test-side read that, unlike load(), is not counted.
    std::optional<std::string> token() const {
        std::lock_guard<std::mutex> hold(lock_);
        return token_;
    }
    std::atomic<bool> failSave{false};
    std::atomic<int> loads{0}, removes{0};

private:
    mutable std::mutex lock_;
    std::optional<std::string> token_;
};

class ScriptedCredentials final : public PiCredentialReader {
public:
    // Records every host asked, even ones missing from the map, then answers from tokens. A host
    // mapped to nullopt and an unmapped host both give nullopt. tokens is read under the lock, but
    // tests write it directly, so they fill it before the bridge runs.
    std::optional<std::string> token(const std::string& host) override {
        std::lock_guard<std::mutex> hold(lock_);
        asked_.push_back(host);
        auto it = tokens.find(host);
        return it == tokens.end() ? std::nullopt : it->second;
    }
    std::vector<std::string> asked() const {
        std::lock_guard<std::mutex> hold(lock_);
        return asked_;
    }
    std::map<std::string, std::optional<std::string>> tokens;

private:
    mutable std::mutex lock_;
    std::vector<std::string> asked_;
};

class ManualClock {
public:
    // Time moves only through advance(). now() is the construction instant plus the milliseconds
    // added so far, so advance(500ms) twice moves now() by exactly one second.
    PiBridge::TimePoint now() const { return start_ + std::chrono::milliseconds(elapsedMs_.load()); }
    void advance(std::chrono::milliseconds by) { elapsedMs_ += by.count(); }

private:
    PiBridge::TimePoint start_ = std::chrono::steady_clock::now();
    std::atomic<long long> elapsedMs_{0};
};

class LogLines {
public:
    void write(const std::string& line) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

// The live transport with loopback allowed in place of the USB link (no interface binding).
inline std::shared_ptr<CurlPiTransport> loopbackTransport(double timeout = 1.0, double scanTimeout = 1.0) {
    CurlPiTransport::Settings s;
    s.timeoutInterval = timeout;
    s.scanTimeoutInterval = scanTimeout;
    // An empty string is a route with no interface to bind. A host not starting with "127." has no
    // route and is refused.
    s.route = [](const std::string& host) -> std::optional<std::string> {
        if (host.rfind("127.", 0) == 0) return std::string();
        return std::nullopt;
    };
    return std::make_shared<CurlPiTransport>(s);
}

}  // namespace ferrowave::test
