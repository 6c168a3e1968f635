#pragma once
// A radio that lives in memory: the capture helper's stand-in on machines without Wi-Fi hardware
// and the double its tests script. Knobs make each operation fail or succeed; every call is
// noted (and, with a log file, appended to it) so a test in another process can see what was
// done to the radio.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wifi/RadioControl.h"

namespace ferrowave::wifi {

struct SimulatedRadioBehaviour {
    bool hasInterface = true;
    std::string name = "wlan0";
    bool powerOn = true;
    bool powerOffFails = false;
    bool powerOnFails = false;
    // The first this many channel requests leave the channel as it was.
    int setChannelFailures = 0;
    // The radio ignores channel requests and keeps reporting this channel.
    std::optional<Channel> stuckChannel;
    bool monitorModeFails = false;
    // Monitor mode is switched on but the call fails, as when the type changes and the link
    // then does not come up.
    bool monitorModeFailsHalfway = false;
    // Associated at the start; whether it associates again after every power-on.
    bool associated = true;
    bool rejoinsAfterPowerOn = false;
    // Empty: every channel of the three bands at every width the bands allow.
    std::vector<Channel> supported;
};

class SimulatedRadio final : public RadioControl {
public:
    explicit SimulatedRadio(SimulatedRadioBehaviour behaviour = {}, std::filesystem::path logFile = {});

    // "NAME[,power=off][,rejoin][,monitor=fail]" as given on a command line; nothing when malformed.
    static std::optional<SimulatedRadioBehaviour> parseDescription(const std::string& description);

    std::shared_ptr<RadioInterface> defaultInterface() override;

    // Calls in order: "power? on", "setPower off", "setChannel 6/1/1", "monitor on", ...
    std::vector<std::string> calls() const;
    bool poweredOn() const;
    bool inMonitorMode() const;
    std::optional<Channel> currentChannel() const;
    // Changes the knobs while the radio is in use.
    void change(const std::function<void(SimulatedRadioBehaviour&)>& edit);

private:
    friend class SimulatedInterface;
    void note(const std::string& call);

    mutable std::mutex mutex_;
    SimulatedRadioBehaviour b_;
    std::filesystem::path log_;
    std::vector<std::string> calls_;
    std::optional<Channel> channel_;
    bool monitor_ = false;
};

// Every (number, band, width) of the 2.4, 5 and 6 GHz channel plans.
std::vector<Channel> standardChannelTable();

}  // namespace ferrowave::wifi
