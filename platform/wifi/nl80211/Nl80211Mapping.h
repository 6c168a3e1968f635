#pragma once
// From nl80211's records to the Wi-Fi layer's raw numbering. nl80211 hands over frequencies and
// element bytes where the other platform gave bands, widths, PHY modes and security types
// directly, so those are derived here from the elements with the beacon parser's walkers.
#include <cstdint>
#include <optional>
#include <vector>

#include "ieee80211/BeaconElements.h"
#include "platform/wifi/WiFi.h"
#include "platform/wifi/nl80211/Nl80211Parse.h"

namespace ferrowave::nl80211 {

struct BandChannel {
    int number = 0;
    int band = 0;  // 1 = 2.4 GHz, 2 = 5 GHz, 3 = 6 GHz
    bool operator==(const BandChannel&) const = default;
};
// The channel a centre frequency in MHz names; nothing outside the three bands.
std::optional<BandChannel> channelOfFrequency(std::uint32_t mhz);
// The centre frequency of a channel; nothing for a number the band does not have.
std::optional<std::uint32_t> frequencyOfChannel(int number, int band);
// "2.4", "5", "6" for the raw bands 1, 2, 3 (the channel plan's band names).
std::optional<std::string_view> bandName(int band);

// Raw width (1..5, 0 unknown) of an enum nl80211_chan_width value.
int rawWidthOfChannelWidth(std::uint32_t chanWidth);
// Raw width of a width in MHz.
int rawWidthOfMhz(std::optional<int> mhz);

// The PHY modes a network supports, from its elements and band. 6 GHz is HE-only, so there
// only 802.11ax and 802.11be count; 802.11a is the 5 GHz legacy PHY; in 2.4 GHz a DSSS/CCK rate
// means 802.11b, an OFDM rate or an ERP element 802.11g.
std::vector<wifi::PhyMode> phyModesOf(beacon::Bytes elements, int band);
// The security types a network supports, from its RSN, WPA and OWE-transition elements and the
// privacy bit of its capability field; ascending.
std::vector<wifi::Security> securitiesOf(beacon::Bytes elements, std::optional<std::uint16_t> capability);

// A scanned network from one BSS of the scan list, with the survey's noise for its frequency.
wifi::ScannedNetwork scannedNetwork(const BssInfo& bss, const std::vector<SurveyEntry>& survey);
// The scanned networks of a scan list, one per BSSID in the order the BSSIDs first occur. The
// kernel may hold two entries for one BSSID (an access point that moved channel, a hidden one
// heard by beacon and by probe response): the one heard most recently counts, with the name
// the other one knew when it has none.
std::vector<wifi::ScannedNetwork> scannedNetworks(const std::vector<BssInfo>& list, const std::vector<SurveyEntry>& survey);

// The supported channels of a wiphy, one entry per channel and width, ordered by band, number
// and width. A width is listed where the 802.11 channel plan has it and the kernel would accept
// it (the rules of cfg80211_chandef_usable): the band's capabilities allow it (in 2.4 and 5 GHz
// HT for 40 MHz, VHT for 80 and 160 MHz; in 6 GHz, where the kernel asks none, the radio's HE
// capabilities for station use), every 20 MHz channel of the block exists and is enabled, none
// forbids the width, and for 40 MHz the primary channel allows the secondary on its side.
std::vector<wifi::Channel> supportedChannels(const WiphyInfo& wiphy);
// Whether a band (raw 1..3) of the wiphy has HT capabilities; false for a band it does not list.
bool bandHasHt(const WiphyInfo& wiphy, int band);

// The PHY mode of a transmit rate on a band; none without a rate, and none for a legacy rate
// whose bitrate the kernel could not tell.
wifi::PhyMode activePhyMode(const std::optional<RateInfo>& rate, int band);

// The noise of a frequency: the entry in use when it names that frequency, else any entry of it.
std::optional<int> noiseAt(const std::vector<SurveyEntry>& survey, std::uint32_t frequency);

struct LinkReadings {
    InterfaceInfo interface;
    bool powerOn = false;
    std::optional<StationInfo> station;  // the access point, when associated
    std::optional<BssInfo> associated;   // the scan list's entry marked associated
    std::vector<SurveyEntry> survey;
    std::optional<WiphyInfo> wiphy;
};
wifi::InterfaceState interfaceState(const LinkReadings& readings);

}  // namespace ferrowave::nl80211
