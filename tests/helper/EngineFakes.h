#pragma once
// Doubles for the capture engine's services: a clock that only moves when told, a capture
// source that hands out the frames of a real capture file pass by pass, and recording stand-ins
// for the link tool, NetworkManager and the sleep lock.
#include <pcap/pcap.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "helper/EngineServices.h"

namespace ferrowave::helper::test {

class FakeClock final : public EngineClock {
public:
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard g(m_);
        return std::chrono::steady_clock::time_point(t_);
    }
    std::chrono::system_clock::time_point wallNow() override {
        std::lock_guard g(m_);
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)) + t_;
    }
    void sleep(std::chrono::milliseconds d) override {
        std::function<void(std::chrono::milliseconds)> hook;
        {
            std::lock_guard g(m_);
            t_ += d;
            slept_.push_back(d);
            hook = onSleep;
        }
        if (hook) hook(d);
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard g(m_);
        t_ += d;
    }
    std::vector<std::chrono::milliseconds> slept() {
        std::lock_guard g(m_);
        return slept_;
    }
    // Runs after each sleep, on the sleeping thread.
    std::function<void(std::chrono::milliseconds)> onSleep;

private:
    std::mutex m_;
    std::chrono::steady_clock::duration t_{std::chrono::hours(1)};
    std::vector<std::chrono::milliseconds> slept_;
};

struct Frame {
    pcap_pkthdr header;
    std::vector<u_char> bytes;
};

// Reads every frame of a capture file, for a fake source to hand out.
std::vector<Frame> framesOf(const std::string& file);

class FakeSource final : public CaptureSource {
public:
    FakeSource(std::shared_ptr<FakeClock> clock, std::vector<Frame> frames) : clock_(std::move(clock)), frames_(std::move(frames)) {}

    bool openFails = false;
    bool radiotapFails = false;
    int framesPerPass = 10;
    int failOnPass = -1;  // this pass (0-based) reports a read error
    std::chrono::milliseconds openTakes{120};
    std::function<void(int pass)> onPass;  // runs at the start of each pass

    std::unique_ptr<CaptureHandle> open(const std::string& name) override;
    int opened() const { return opened_; }
    int closed() const { return closed_; }
    // The longest each read pass was allowed to wait, in order.
    std::vector<std::chrono::milliseconds> waits() {
        std::lock_guard g(m_);
        return waits_;
    }
    std::string lastName() {
        std::lock_guard g(m_);
        return lastName_;
    }

private:
    class Handle;
    void noteWait(std::chrono::milliseconds wait) {
        std::lock_guard g(m_);
        waits_.push_back(wait);
    }
    std::shared_ptr<FakeClock> clock_;
    std::vector<Frame> frames_;
    std::atomic<int> opened_{0}, closed_{0};
    std::mutex m_;
    std::string lastName_;
    std::vector<std::chrono::milliseconds> waits_;
};

// Calls noted in order, readable from any thread.
class CallLog {
public:
    void note(std::string call) {
        std::lock_guard g(m_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() {
        std::lock_guard g(m_);
        return calls_;
    }

private:
    std::mutex m_;
    std::vector<std::string> calls_;
};

class FakeLink final : public LinkControl, public CallLog {
public:
    std::set<std::string> wifiNames{"wlan0"};
    bool offWorks = true, onWorks = true;
    bool isWifiInterfaceName(const std::string& name) override { return wifiNames.count(name) != 0; }
    bool setLinkPower(const std::string& name, bool on) override {
        note((on ? "up " : "down ") + name);
        return on ? onWorks : offWorks;
    }
};

class FakeHandoff final : public NetworkHandoff, public CallLog {
public:
    bool managed = true;
    bool release(const std::string& name) override {
        note("release " + name);
        return managed;
    }
    void giveBack(const std::string& name) override { note("giveBack " + name); }
};

class FakeInhibitor final : public PowerInhibitor {
public:
    std::atomic<int> held{0}, acquired{0};
    bool available = true;
    std::unique_ptr<Hold> acquire(const std::string&) override;
};

}  // namespace ferrowave::helper::test
