#pragma once
// What the capture helper needs of the radio beyond reading it: power, channel and monitor mode.
// Raw band and width numbers are those of WiFi.h. The live backend speaks nl80211 and rfkill;
// the simulated one serves machines without Wi-Fi hardware and the tests.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wifi/WiFi.h"

namespace ferrowave::wifi {

// One Wi-Fi interface. Every call may block while the driver works; none throws.
class RadioInterface {
public:
    virtual ~RadioInterface() = default;
    // The kernel's name of the interface (such as wlan0); may be empty when the driver gives none.
    virtual std::string name() = 0;
    virtual bool powerOn() = 0;
    // True when the radio reports the requested power state afterwards.
    virtual bool setPower(bool on) = 0;
    virtual std::vector<Channel> supportedChannels() = 0;
    // Asks for the channel; the caller reads `channel()` back to learn what the radio did.
    virtual bool setChannel(const Channel& channel) = 0;
    virtual std::optional<Channel> channel() = 0;
    // None while the interface is not associated with a network.
    virtual PhyMode activePHYMode() = 0;
    virtual bool setMonitorMode(bool on) = 0;
    // Whether the interface is a monitor interface now (else a station, or another type).
    virtual bool inMonitorMode() = 0;
};

class RadioControl {
public:
    virtual ~RadioControl() = default;
    // The default Wi-Fi interface; nothing when the machine has none.
    virtual std::shared_ptr<RadioInterface> defaultInterface() = 0;
};

// A machine without Wi-Fi.
std::shared_ptr<RadioControl> makeNoRadio();

}  // namespace ferrowave::wifi
