#pragma once
// What nl80211's replies say, in plain records: one interface, one station, one survey entry,
// one wiphy (gathered over the messages of a split dump) and one BSS of the scan list. Each
// parser takes one generic-netlink message and answers nothing when the message lacks the
// attribute that identifies the record; fields whose attribute is absent or of the wrong size
// stay absent.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/wifi/nl80211/Netlink.h"

namespace ferrowave::nl80211 {

using Mac = std::array<std::uint8_t, 6>;

// "0a:1b:2c:3d:4e:5f".
std::string formatMac(const Mac& mac);

// The channel of one link of a multi-link (Wi-Fi 7) association.
struct LinkChannel {
    std::uint8_t linkId = 0;
    std::optional<std::uint32_t> frequency;
    std::optional<std::uint32_t> channelWidth;  // enum nl80211_chan_width
    std::optional<std::uint32_t> centerFrequency1;
};

struct InterfaceInfo {
    std::uint32_t ifindex = 0;
    std::string name;
    std::uint32_t iftype = 0;  // enum nl80211_iftype
    std::optional<std::uint32_t> wiphy;
    std::optional<Mac> mac;
    std::optional<std::string> ssid;  // the octets of the current network's name
    std::optional<std::uint32_t> frequency;
    std::optional<std::uint32_t> channelWidth;  // enum nl80211_chan_width
    std::optional<std::uint32_t> centerFrequency1;
    // With a multi-link association the channels are per link, and the three above are absent.
    std::vector<LinkChannel> links;
};
std::optional<InterfaceInfo> parseInterface(const nl::GenlMessage& message);

// The PHY generation a transmit rate was sent with.
enum class RateKind { Legacy, HT, VHT, HE, EHT };

struct RateInfo {
    std::optional<double> mbps;
    RateKind kind = RateKind::Legacy;
};
RateInfo parseRateInfo(const nl::Attributes& rate);

struct StationInfo {
    Mac mac{};
    std::optional<int> signalDbm;
    std::optional<RateInfo> txRate;
    bool tdlsPeer = false;
};
std::optional<StationInfo> parseStation(const nl::GenlMessage& message);

struct SurveyEntry {
    std::uint32_t frequency = 0;
    std::optional<int> noiseDbm;
    bool inUse = false;
};
std::optional<SurveyEntry> parseSurvey(const nl::GenlMessage& message);

struct FrequencyInfo {
    std::uint32_t mhz = 0;
    bool disabled = false;
    bool noHt40Minus = false;
    bool noHt40Plus = false;
    bool no80 = false;
    bool no160 = false;
    bool no20 = false;
};

struct BandInfo {
    std::map<std::uint32_t, FrequencyInfo> frequencies;  // by frequency: split messages repeat none
    std::optional<std::uint16_t> htCapabilities;
    std::optional<std::uint32_t> vhtCapabilities;
    // The VHT MCS set's "VHT Extended NSS BW Capable" bit: whether the extended NSS BW support
    // field of the VHT capabilities counts.
    bool vhtExtendedNssBw = false;
    std::vector<std::uint8_t> heCapabilitiesPhy;  // of the station interface type
    bool eht = false;                             // the station type has EHT capabilities
};

struct WiphyInfo {
    std::optional<std::uint32_t> index;
    std::string name;
    std::map<std::uint32_t, BandInfo> bands;  // by enum nl80211_band
};
// Adds one message of a wiphy dump; false (nothing taken) when it describes another wiphy.
bool mergeWiphy(WiphyInfo& wiphy, const nl::GenlMessage& message);

struct BssInfo {
    Mac bssid{};
    std::uint32_t frequency = 0;
    std::optional<std::uint16_t> beaconInterval;
    std::optional<std::uint16_t> capability;
    std::optional<std::vector<std::uint8_t>> elements;        // of the latest frame heard
    std::optional<std::vector<std::uint8_t>> beaconElements;  // of the latest beacon
    std::optional<int> signalMbm;
    std::optional<std::uint32_t> status;  // enum nl80211_bss_status
    std::optional<std::uint32_t> seenMsAgo;      // how long ago the kernel last heard it
    std::optional<std::uint8_t> mloLinkId;       // the link of ours it carries, when associated
};
std::optional<BssInfo> parseBss(const nl::GenlMessage& message);

}  // namespace ferrowave::nl80211
