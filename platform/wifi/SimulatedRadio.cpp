/*
 * Keeps a radio's state in memory for scripted use. SimulatedRadio holds the behaviour knobs,
 * current channel, monitor flag and call log under one mutex. Each SimulatedInterface from
 * defaultInterface holds a plain reference to that radio, so the radio must outlive them, and all
 * of them share one state. Logged calls go through note, which takes the mutex itself; callers log
 * before locking or after unlocking, since std::mutex is not recursive.
 */
#include "platform/wifi/SimulatedRadio.h"

#include <fstream>
#include <sstream>

namespace ferrowave::wifi {

namespace {

// Channel 6, band 1, width 1 gives "6/1/1", the form the call log uses.
std::string describe(const Channel& c) {
    return std::to_string(c.number) + "/" + std::to_string(c.band) + "/" + std::to_string(c.width);
}

class NoRadio final : public RadioControl {
public:
    std::shared_ptr<RadioInterface> defaultInterface() override { return nullptr; }
};

}  // namespace

std::shared_ptr<RadioControl> makeNoRadio() { return std::make_shared<NoRadio>(); }

// 14 band-1 channels at 2 widths (28), plus 36 band-2 and 59 band-3 numbers at 4 widths (380),
// give 408 entries.
std::vector<Channel> standardChannelTable() {
    std::vector<Channel> table;
    for (int width = 1; width <= 2; ++width)
        for (int n = 1; n <= 14; ++n) table.push_back({n, 1, width});
    for (int width = 1; width <= 4; ++width) {
        for (int n = 36; n <= 177; n += 4) table.push_back({n, 2, width});
        for (int n = 1; n <= 233; n += 4) table.push_back({n, 3, width});
    }
    return table;
}

class SimulatedInterface final : public RadioInterface {
public:
    explicit SimulatedInterface(SimulatedRadio& radio) : r_(radio) {}

    std::string name() override {
        std::lock_guard lock(r_.mutex_);
        return r_.b_.name;
    }
    bool powerOn() override {
        bool on;
        {
            std::lock_guard lock(r_.mutex_);
            on = r_.b_.powerOn;
        }
        // Logged after the lock is released; the log shows the state that was read.
        r_.note(std::string("power? ") + (on ? "on" : "off"));
        return on;
    }
    bool setPower(bool on) override {
        r_.note(std::string("setPower ") + (on ? "on" : "off"));
        std::lock_guard lock(r_.mutex_);
        // A failing knob returns false with power, monitor mode and association untouched.
        if (on ? r_.b_.powerOnFails : r_.b_.powerOffFails) return false;
        r_.b_.powerOn = on;
        // Power off drops the association and monitor mode; a radio that rejoins does so as
        // soon as it is back on.
        if (!on) r_.monitor_ = false;
        // Off always clears association. On restores it only when rejoinsAfterPowerOn is set.
        r_.b_.associated = on && r_.b_.rejoinsAfterPowerOn;
        return true;
    }
    std::vector<Channel> supportedChannels() override {
        std::lock_guard lock(r_.mutex_);
        // An empty list yields the full standard table, rebuilt on every call.
        return r_.b_.supported.empty() ? standardChannelTable() : r_.b_.supported;
    }
    bool setChannel(const Channel& c) override {
        r_.note("setChannel " + describe(c));
        std::lock_guard lock(r_.mutex_);
        // With setChannelFailures at 2, the first two requests return false and the third takes
        // effect.
        if (r_.b_.setChannelFailures > 0) {
            --r_.b_.setChannelFailures;
            return false;
        }
        if (r_.b_.stuckChannel) return false;
        r_.channel_ = c;
        return true;
    }
    std::optional<Channel> channel() override {
        std::lock_guard lock(r_.mutex_);
        // A stuck channel overrides whatever was last set, even when nothing was.
        return r_.b_.stuckChannel ? r_.b_.stuckChannel : r_.channel_;
    }
    PhyMode activePHYMode() override {
        std::lock_guard lock(r_.mutex_);
        return r_.b_.associated ? PhyMode::AX : PhyMode::None;
    }
    bool setMonitorMode(bool on) override {
        r_.note(std::string("monitor ") + (on ? "on" : "off"));
        std::lock_guard lock(r_.mutex_);
        if (on && r_.b_.monitorModeFails) return false;
        r_.monitor_ = on;
        // Halfway failure leaves monitor_ true yet reports false, so inMonitorMode() then answers
        // true.
        return !(on && r_.b_.monitorModeFailsHalfway);
    }
    bool inMonitorMode() override {
        std::lock_guard lock(r_.mutex_);
        return r_.monitor_;
    }

private:
    SimulatedRadio& r_;
};

SimulatedRadio::SimulatedRadio(SimulatedRadioBehaviour behaviour, std::filesystem::path logFile)
    : b_(std::move(behaviour)), log_(std::move(logFile)) {}

// "wlan1,power=off,rejoin" gives name wlan1, power off and rejoining. An empty first part, an
// unknown part or an empty string gives nothing. A repeated power part keeps the last one.
std::optional<SimulatedRadioBehaviour> SimulatedRadio::parseDescription(const std::string& description) {
    SimulatedRadioBehaviour b;
    std::stringstream in(description);
    std::string part;
    bool first = true;
    while (std::getline(in, part, ',')) {
        if (first) {
            if (part.empty()) return std::nullopt;
            b.name = part;
            first = false;
        } else if (part == "power=off") {
            b.powerOn = false;
        } else if (part == "power=on") {
            b.powerOn = true;
        } else if (part == "rejoin") {
            b.rejoinsAfterPowerOn = true;
        } else if (part == "monitor=fail") {
            b.monitorModeFails = true;
        } else {
            return std::nullopt;
        }
    }
    if (first) return std::nullopt;
    return b;
}

std::shared_ptr<RadioInterface> SimulatedRadio::defaultInterface() {
    {
        std::lock_guard lock(mutex_);
        if (!b_.hasInterface) return nullptr;
    }
    // A new interface object is made on every call.
    return std::make_shared<SimulatedInterface>(*this);
}

void SimulatedRadio::note(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    // With no log file the call is kept only in memory. The file is opened and appended under the
    // mutex, so concurrent lines do not interleave.
    if (!log_.empty()) {
        std::ofstream out(log_, std::ios::app);
        out << call << '\n';
    }
}

std::vector<std::string> SimulatedRadio::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool SimulatedRadio::poweredOn() const {
    std::lock_guard lock(mutex_);
    return b_.powerOn;
}

bool SimulatedRadio::inMonitorMode() const {
    std::lock_guard lock(mutex_);
    return monitor_;
}

std::optional<Channel> SimulatedRadio::currentChannel() const {
    std::lock_guard lock(mutex_);
    return b_.stuckChannel ? b_.stuckChannel : channel_;
}

// The edit runs with the mutex held, so it must not call back into this radio.
void SimulatedRadio::change(const std::function<void(SimulatedRadioBehaviour&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(b_);
}

}  // namespace ferrowave::wifi
