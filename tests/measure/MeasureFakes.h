#pragma once
// Test doubles of the measurement engine's collaborators.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/measure/MeasureEngine.h"

namespace ferrowave::test {

// Virtual time: sleep() moves uptime on at once.
class FakeClock final : public MeasureClock {
public:
    // Uptime starts here. Tests subtract it to get seconds since the engine started.
    static constexpr double kStart = 1000.0;
    std::chrono::system_clock::time_point epoch =
        std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z

    std::chrono::system_clock::time_point now() override {
        std::lock_guard g(m);
        // Wall time is the epoch plus the uptime elapsed since kStart, so both clocks move
        // together.
        return epoch + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           std::chrono::duration<double>(t - kStart));
    }
    double uptime() override {
        std::lock_guard g(m);
        return t;
    }
    void sleep(std::int64_t ms) override {
        std::lock_guard g(m);
        sleeps.push_back(ms);
        // Each requested sleep is logged in milliseconds and moves uptime forward at once.
        t += static_cast<double>(ms) / 1000.0;
    }
    // Moves time forward without logging a sleep. The sampler uses this to model a slow reading.
    void advance(double seconds) {
        std::lock_guard g(m);
        t += seconds;
    }
    std::vector<std::int64_t> sleepLog() {
        std::lock_guard g(m);
        return sleeps;
    }

private:
    std::mutex m;
    double t = kStart;
    std::vector<std::int64_t> sleeps;
};

// These defaults supply the values the JSON tests expect, such as noise -92, rate 866.7 and
// channel 36 at 80 MHz.
inline LinkSample wifiSample(std::optional<std::int64_t> rssi = -60, std::optional<std::string> bssid = "aa:bb:cc:dd:ee:01",
                             std::optional<std::string> ssid = "Office") {
    LinkSample s;
    s.interfaceName = "wlan0";
    s.ssid = std::move(ssid);
    s.bssid = std::move(bssid);
    s.rssi = rssi;
    s.noise = -92;
    s.txRate = 866.7;
    s.channel = 36;
    s.band = "5";
    s.channelWidthMhz = 80;
    s.phy = "Wi-Fi 5";
    s.associated = true;
    return s;
}

// Gives the queued samples in order, then repeats `fallback`; notes the clock at every call.
class FakeSampler final : public LinkSampling {
public:
    FakeSampler(std::shared_ptr<FakeClock> clock, std::deque<std::optional<LinkSample>> queue,
                std::optional<LinkSample> fallback = wifiSample())
        : clock_(std::move(clock)), queue_(std::move(queue)), fallback_(std::move(fallback)) {}
    std::optional<LinkSample> sample() override {
        // The time is noted before any slow-reading delay, so `times` holds when each reading
        // started.
        times.push_back(clock_->uptime() - FakeClock::kStart);
        if (slowReading > 0) clock_->advance(slowReading);
        // Once the queue is used up, every call returns the fallback, which may itself be empty.
        if (queue_.empty()) return fallback_;
        auto s = queue_.front();
        queue_.pop_front();
        return s;
    }
    std::vector<double> times;
    double slowReading = 0;

private:
    std::shared_ptr<FakeClock> clock_;
    std::deque<std::optional<LinkSample>> queue_;
    std::optional<LinkSample> fallback_;
};

class FakeGateway final : public GatewayFinding {
public:
    explicit FakeGateway(std::optional<std::string> address) : address_(std::move(address)) {}
    std::optional<std::string> gateway(const std::string& name) override {
        asked.push_back(name);
        return address_;
    }
    std::vector<std::string> asked;

private:
    std::optional<std::string> address_;
};

struct PingCall {
    std::string target;
    std::int64_t count;
    double interval;
    std::int64_t timeoutMs;
    std::optional<std::string> interfaceName;
};

// Answers a fixed text per target (nothing for unknown targets), optionally after a real delay
// or once released; notes every call and the most runs in flight at once.
class FakePinger final : public Pinging {
public:
    std::map<std::string, std::string> outputs;
    std::chrono::milliseconds delay{0};
    bool gated = false;

    std::optional<std::string> ping(const std::string& target, std::int64_t count, double interval,
                                    std::int64_t timeoutMs, const std::optional<std::string>& interfaceName) override {
        {
            std::lock_guard g(m_);
            // The call is logged before the ping blocks, so a test polling calls() sees it as soon
            // as the ping begins.
            calls_.push_back({target, count, interval, timeoutMs, interfaceName});
        }
        int now = ++inFlight_;
        int seen = maxInFlight_.load();
        // Raises the recorded maximum only when this count is higher. The compare-exchange retries
        // when another thread changed it in between.
        while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
        }
        // Real time, not the fake clock, so concurrent pings really overlap.
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        if (gated) {
            std::unique_lock g(m_);
            // released_ is never reset, so once release() has been called, later gated pings pass
            // straight through.
            cv_.wait(g, [&] { return released_; });
        }
        // The in-flight count drops before the output lookup. Maximum-overlap figures cover only
        // the delay and gate.
        --inFlight_;
        std::lock_guard g(m_);
        auto it = outputs.find(target);
        // Targets without a scripted output behave like a ping that produced no text.
        if (it == outputs.end()) return std::nullopt;
        return it->second;
    }
    void release() {
        std::lock_guard g(m_);
        released_ = true;
        cv_.notify_all();
    }
    std::vector<PingCall> calls() {
        std::lock_guard g(m_);
        return calls_;
    }
    int maxInFlight() const { return maxInFlight_.load(); }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    std::vector<PingCall> calls_;
    std::atomic<int> inFlight_{0};
    std::atomic<int> maxInFlight_{0};
};

class FixedDeviceID final : public DeviceID {
public:
    std::string id() const override { return "0f8fad5b-d9cb-469f-a165-70867728950e"; }
};

inline std::string pingText(int sent, int received, std::initializer_list<double> times) {
    std::string out;
    // Each reply line carries one reply time. The summary line that follows supplies the sent and
    // received counts.
    for (double t : times) out += "64 bytes from x: icmp_seq=1 ttl=64 time=" + std::to_string(t) + " ms\n";
    return out + std::to_string(sent) + " packets transmitted, " + std::to_string(received) + " received, 0% packet loss\n";
}

}  // namespace ferrowave::test
