#pragma once
// The channel plan of the 2.4, 5 and 6 GHz bands: which channels exist at which width, and the
// centre channel of a wider channel. Pure 802.11 knowledge, shared by the capture request rules
// and the live Wi-Fi layer.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ferrowave::ieee80211 {

// `band` is "2.4", "5" or "6"; `widthMhz` 20, 40, 80 or 160.
bool isValidChannel(std::string_view band, std::int64_t channel, std::int64_t widthMhz);
// The centre channel of a valid channel at a width (the channel itself at 20 MHz); nothing
// for an invalid one. 40 MHz in 2.4 GHz lies above channels 1 to 7 and below the others.
std::optional<int> centerChannel(std::string_view band, std::int64_t channel, std::int64_t widthMhz);

}  // namespace ferrowave::ieee80211
