#pragma once
// The capture helper's radio control on a live machine: the state is read over nl80211 as the
// Wi-Fi client reads it, and every change goes through the radio control functions (rfkill for
// power, nl80211 for the interface type and the channel). The changes sit behind a small seam
// so that tests can see what would be changed without a radio.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/wifi/RadioControl.h"
#include "platform/wifi/nl80211/Nl80211Control.h"
#include "platform/wifi/nl80211/Nl80211WiFi.h"

namespace ferrowave::nl80211 {

class RadioWriter {
public:
    virtual ~RadioWriter() = default;
    virtual ControlResult setPower(const std::string& phyName, bool on) = 0;
    virtual ControlResult setInterfaceType(std::uint32_t ifindex, std::uint32_t iftype) = 0;
    // `ht` as for channelSetting: whether the channel's band has HT capabilities.
    virtual ControlResult setChannel(std::uint32_t ifindex, const wifi::Channel& channel, bool ht) = 0;
};

// rfkill through `sysfsRoot` and /dev/rfkill; the type and channel over nl80211.
std::shared_ptr<RadioWriter> makeLiveRadioWriter(std::filesystem::path sysfsRoot = "/sys");

// The radio control over a transport and a writer. Each interface it hands out stays bound to
// the kernel's interface index it had: a radio that disappears reads as off, with no channels,
// and refuses every change.
std::shared_ptr<wifi::RadioControl> makeNl80211Radio(std::shared_ptr<Transport> transport,
                                                     std::shared_ptr<RadioWriter> writer, ClientSettings settings = {});
// Over libnl and the live writer.
std::shared_ptr<wifi::RadioControl> makeNl80211Radio();

}  // namespace ferrowave::nl80211
