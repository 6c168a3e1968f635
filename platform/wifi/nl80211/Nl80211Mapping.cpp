#include "platform/wifi/nl80211/Nl80211Mapping.h"

#include <linux/nl80211.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "ieee80211/Beacon.h"
#include "ieee80211/ChannelPlan.h"
#include "ieee80211/PhyRate.h"

namespace ferrowave::nl80211 {

using beacon::ElementMap;
using beacon::eid::HtCapabilities;
using beacon::eid::VhtCapabilities;
using wifi::PhyMode;
using wifi::Security;

std::optional<BandChannel> channelOfFrequency(std::uint32_t mhz) {
    if (mhz == 2484) return BandChannel{14, 1};
    if (mhz >= 2412 && mhz <= 2472 && (mhz - 2407) % 5 == 0) return BandChannel{static_cast<int>(mhz - 2407) / 5, 1};
    if (mhz >= 4910 && mhz <= 4980 && mhz % 5 == 0) return BandChannel{static_cast<int>(mhz - 4000) / 5, 2};
    if (mhz > 5000 && mhz < 5925 && mhz % 5 == 0) return BandChannel{static_cast<int>(mhz - 5000) / 5, 2};
    if (mhz == 5935) return BandChannel{2, 3};
    if (mhz > 5950 && mhz <= 7115 && mhz % 5 == 0) return BandChannel{static_cast<int>(mhz - 5950) / 5, 3};
    return std::nullopt;
}

std::optional<std::uint32_t> frequencyOfChannel(int number, int band) {
    std::optional<std::uint32_t> f;
    switch (band) {
        case 1:
            if (number == 14) return 2484;
            if (number >= 1 && number <= 13) f = 2407 + 5 * number;
            break;
        case 2:
            if (number >= 182 && number <= 196) f = 4000 + 5 * number;
            else if (number >= 1 && number <= 184) f = 5000 + 5 * number;
            break;
        case 3:
            if (number == 2) return 5935;
            if (number >= 1 && number <= 233) f = 5950 + 5 * number;
            break;
        default: break;
    }
    // Only a frequency that names this channel again.
    if (f && channelOfFrequency(*f) != BandChannel{number, band}) return std::nullopt;
    return f;
}

std::optional<std::string_view> bandName(int band) {
    switch (band) {
        case 1: return "2.4";
        case 2: return "5";
        case 3: return "6";
        default: return std::nullopt;
    }
}

int rawWidthOfChannelWidth(std::uint32_t chanWidth) {
    switch (chanWidth) {
        case NL80211_CHAN_WIDTH_20_NOHT:
        case NL80211_CHAN_WIDTH_20: return 1;
        case NL80211_CHAN_WIDTH_40: return 2;
        case NL80211_CHAN_WIDTH_80: return 3;
        case NL80211_CHAN_WIDTH_80P80:  // 160 MHz of spectrum in two parts
        case NL80211_CHAN_WIDTH_160: return 4;
        case NL80211_CHAN_WIDTH_320: return 5;
        default: return 0;
    }
}

int rawWidthOfMhz(std::optional<int> mhz) {
    if (!mhz) return 0;
    switch (*mhz) {
        case 20: return 1;
        case 40: return 2;
        case 80: return 3;
        case 160: return 4;
        case 320: return 5;
        default: return 0;
    }
}

namespace {

// Rates in units of 500 kbit/s, without the basic-rate bit.
bool hasRate(const ElementMap& e, bool (*match)(int)) {
    for (std::uint8_t id : {beacon::eid::SupportedRates, beacon::eid::ExtendedSupportedRates}) {
        auto body = e.body(beacon::element(id));
        if (!body) continue;
        while (auto rate = body->u8())
            if (match(*rate & 0x7F)) return true;
    }
    return false;
}
bool isDsssRate(int r) { return r == 2 || r == 4 || r == 11 || r == 22; }
bool isOfdmRate(int r) { return r == 12 || r == 18 || r == 24 || r == 36 || r == 48 || r == 72 || r == 96 || r == 108; }

constexpr std::uint8_t kErpInformation = 42;

}  // namespace

std::vector<PhyMode> phyModesOf(beacon::Bytes elements, int band) {
    const beacon::ElementWalk walk = beacon::walkElements(elements);
    const ElementMap& e = walk.elements;
    std::vector<PhyMode> modes;
    const bool he = e.has(beacon::extension(beacon::ext::HeCapabilities));
    const bool eht = e.has(beacon::extension(beacon::ext::EhtCapabilities));
    if (band == 3) {
        if (he) modes.push_back(PhyMode::AX);
        if (eht) modes.push_back(PhyMode::BE);
        return modes;
    }
    if (band == 2) modes.push_back(PhyMode::A);
    if (band == 1) {
        if (hasRate(e, &isDsssRate)) modes.push_back(PhyMode::B);
        if (hasRate(e, &isOfdmRate) || e.has(beacon::element(kErpInformation))) modes.push_back(PhyMode::G);
    }
    if (e.has(beacon::element(HtCapabilities))) modes.push_back(PhyMode::N);
    if (e.has(beacon::element(VhtCapabilities))) modes.push_back(PhyMode::AC);
    if (he) modes.push_back(PhyMode::AX);
    if (eht) modes.push_back(PhyMode::BE);
    return modes;
}

namespace {

enum Akm : unsigned {
    Psk = 1u << 0,
    Sae = 1u << 1,
    Dot1X = 1u << 2,
    Dot1XSha256 = 1u << 3,
    SuiteB192 = 1u << 4,
    Owe = 1u << 5,
};
struct AkmRow {
    std::uint8_t type;
    unsigned flags;
};
// AKM suite types of the IEEE OUI.
constexpr std::array<AkmRow, 15> kRsnAkms{{
    {1, Dot1X}, {2, Psk}, {3, Dot1X}, {4, Psk}, {5, Dot1X | Dot1XSha256}, {6, Psk}, {8, Sae}, {9, Sae},
    {12, SuiteB192}, {13, SuiteB192}, {18, Owe}, {19, Psk}, {20, Psk}, {24, Sae}, {25, Sae},
}};

constexpr std::array<std::uint8_t, 3> kMicrosoftOui{0x00, 0x50, 0xF2};
constexpr std::array<std::uint8_t, 3> kWfaOui{0x50, 0x6F, 0x9A};
constexpr std::uint8_t kVendorSpecific = 221;
constexpr std::uint16_t kPrivacy = 0x0010;
constexpr std::uint16_t kMfpRequired = 0x0040;

unsigned rsnFlags(const beacon::RsnElement& rsn) {
    unsigned flags = 0;
    for (const auto& akm : rsn.akms) {
        if (!akm.isIeee()) continue;
        for (const auto& row : kRsnAkms)
            if (row.type == akm.type) flags |= row.flags;
    }
    return flags;
}

// The WPA element (vendor-specific, Microsoft OUI, type 1) has the RSN layout after its
// four-octet header, with suites of the Microsoft OUI: 1 is 802.1X, 2 is PSK.
unsigned wpaFlags(const beacon::RsnElement& wpa) {
    unsigned flags = 0;
    for (const auto& akm : wpa.akms) {
        if (akm.oui != kMicrosoftOui) continue;
        if (akm.type == 1) flags |= Dot1X;
        if (akm.type == 2) flags |= Psk;
    }
    return flags;
}

struct VendorFinds {
    bool wpaPresent = false;
    std::optional<beacon::RsnElement> wpa;  // when it decodes
    bool oweTransition = false;
};

// Vendor elements are many and keep only the last of their ID in the map, so they are walked here.
VendorFinds vendorElements(beacon::Bytes buffer) {
    VendorFinds finds;
    beacon::forEachElement(buffer, [&](std::uint8_t id, ByteReader body) {
        if (id != kVendorSpecific) return;
        auto header = body.bytes(4);
        if (!header) return;
        const std::array<std::uint8_t, 3> oui{(*header)[0], (*header)[1], (*header)[2]};
        const std::uint8_t type = (*header)[3];
        if (oui == kMicrosoftOui && type == 1 && !finds.wpaPresent) {
            finds.wpaPresent = true;
            finds.wpa = beacon::decodeRsn(ByteReader(body.rest()));
        }
        if (oui == kWfaOui && type == 0x1C) finds.oweTransition = true;
    });
    return finds;
}

std::vector<Security> securities(const ElementMap& e, const VendorFinds& vendor, std::optional<std::uint16_t> capability) {
    std::optional<beacon::RsnElement> rsn;
    const auto rsnBody = e.body(beacon::element(beacon::eid::Rsn));
    if (rsnBody) rsn = beacon::decodeRsn(*rsnBody);
    const unsigned r = rsn ? rsnFlags(*rsn) : 0;
    const unsigned w = vendor.wpa ? wpaFlags(*vendor.wpa) : 0;
    const bool mfpRequired = rsn && rsn->capabilities && (*rsn->capabilities & kMfpRequired);

    std::vector<Security> out;
    auto add = [&](bool when, Security s) {
        if (when) out.push_back(s);
    };
    add(w & Psk, Security::WPAPersonal);
    add((w & Psk) && (r & Psk), Security::WPAPersonalMixed);
    add(r & Psk, Security::WPA2Personal);
    add(w & Dot1X, Security::WPAEnterprise);
    add((w & Dot1X) && (r & Dot1X), Security::WPAEnterpriseMixed);
    add(r & Dot1X, Security::WPA2Enterprise);
    add(r & Sae, Security::WPA3Personal);
    // WPA3-Enterprise: the 192-bit suites, or 802.1X with SHA-256 and protected management frames required.
    add((r & SuiteB192) || ((r & Dot1XSha256) && mfpRequired), Security::WPA3Enterprise);
    add((r & Sae) && (r & Psk), Security::WPA3Transition);
    add(r & Owe, Security::OWE);
    // A network with an RSN or WPA element that does not decode is not called WEP or open.
    if (!rsnBody && !vendor.wpaPresent) {
        const bool privacy = capability && (*capability & kPrivacy);
        add(privacy, Security::WEP);
        add(!privacy, Security::None);
        add(!privacy && vendor.oweTransition, Security::OWETransition);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The network's name: empty and all-zero names are hidden ones.
std::optional<std::string> ssidOf(const std::optional<std::vector<std::uint8_t>>& buffer) {
    if (!buffer) return std::nullopt;
    std::optional<std::string> ssid;
    beacon::forEachElement(*buffer, [&](std::uint8_t id, ByteReader body) {
        if (id != 0 || ssid) return;
        auto octets = body.rest();
        if (octets.empty() || octets.size() > 32) return;
        if (std::all_of(octets.begin(), octets.end(), [](std::uint8_t c) { return c == 0; })) return;
        ssid = std::string(octets.begin(), octets.end());
    });
    return ssid;
}

}  // namespace

std::vector<Security> securitiesOf(beacon::Bytes elements, std::optional<std::uint16_t> capability) {
    return securities(beacon::walkElements(elements).elements, vendorElements(elements), capability);
}

std::optional<int> noiseAt(const std::vector<SurveyEntry>& survey, std::uint32_t frequency) {
    std::optional<int> any;
    for (const auto& s : survey) {
        if (s.frequency != frequency || !s.noiseDbm) continue;
        if (s.inUse) return s.noiseDbm;
        if (!any) any = s.noiseDbm;
    }
    return any;
}

wifi::ScannedNetwork scannedNetwork(const BssInfo& bss, const std::vector<SurveyEntry>& survey) {
    wifi::ScannedNetwork n;
    n.bssid = formatMac(bss.bssid);
    // The beacon's elements, where there are any: only beacons carry the TIM element (the DTIM
    // period), and they are what the network advertises to everyone, not an answer to us.
    const auto& chosen = bss.beaconElements ? bss.beaconElements : bss.elements;
    const auto& other = bss.beaconElements ? bss.elements : bss.beaconElements;
    n.informationElements = chosen;
    // A hidden network's beacon has no name; a probe response may have told it.
    n.ssid = ssidOf(chosen);
    if (!n.ssid) n.ssid = ssidOf(other);
    if (bss.signalMbm) n.rssi = static_cast<int>(std::lround(*bss.signalMbm / 100.0));
    n.noise = noiseAt(survey, bss.frequency).value_or(0);
    n.beaconInterval = bss.beaconInterval.value_or(0);

    const beacon::Bytes elements = chosen ? beacon::Bytes(*chosen) : beacon::Bytes();
    const beacon::ElementWalk walk = beacon::walkElements(elements);
    const auto channel = channelOfFrequency(bss.frequency);
    if (channel) {
        const auto operating = beacon::operatingChannel(walk.elements, channel->number);
        const int width = operating.widthMhz ? rawWidthOfMhz(operating.widthMhz) : 1;
        n.channel = wifi::Channel{channel->number, channel->band, width};
    }
    const std::optional<std::string_view> band = channel ? bandName(channel->band) : std::nullopt;
    n.countryCode = parseBeacon(elements, channel ? std::optional<int>(channel->number) : std::nullopt, band).countryCode;
    n.phyModes = phyModesOf(elements, channel ? channel->band : 0);
    n.securities = securitiesOf(elements, bss.capability);
    return n;
}

std::vector<wifi::ScannedNetwork> scannedNetworks(const std::vector<BssInfo>& list, const std::vector<SurveyEntry>& survey) {
    std::vector<wifi::ScannedNetwork> out;
    std::vector<std::optional<std::uint32_t>> ages;
    std::map<Mac, std::size_t> at;
    for (const auto& bss : list) {
        wifi::ScannedNetwork n = scannedNetwork(bss, survey);
        auto [it, added] = at.emplace(bss.bssid, out.size());
        if (added) {
            out.push_back(std::move(n));
            ages.push_back(bss.seenMsAgo);
            continue;
        }
        wifi::ScannedNetwork& kept = out[it->second];
        std::optional<std::uint32_t>& keptAge = ages[it->second];
        // An entry without an age is never taken for a fresher one.
        if (bss.seenMsAgo && (!keptAge || *bss.seenMsAgo < *keptAge)) {
            if (!n.ssid) n.ssid = kept.ssid;
            kept = std::move(n);
            keptAge = bss.seenMsAgo;
        } else if (!kept.ssid) {
            kept.ssid = n.ssid;
        }
    }
    return out;
}

namespace {

constexpr std::uint16_t kHtWidth40 = 0x0002;        // HT capability: 20/40 MHz supported
constexpr std::uint16_t kHt40Intolerant = 0x4000;   // HT capability: 40 MHz intolerant
constexpr std::uint32_t kVhtWidthMask = 0x0000000C;  // VHT capability: supported channel width set
constexpr std::uint32_t kVhtWidth160 = 0x00000004;
constexpr std::uint32_t kVhtWidth160And80P80 = 0x00000008;
constexpr std::uint32_t kVhtExtNssBwMask = 0xC0000000;  // VHT capability: extended NSS BW support

struct BandRow {
    std::uint32_t nl80211Band;
    int band;
};
constexpr std::array<BandRow, 3> kBands{{{NL80211_BAND_2GHZ, 1}, {NL80211_BAND_5GHZ, 2}, {NL80211_BAND_6GHZ, 3}}};

struct WidthSupport {
    bool w40 = false, w80 = false, w160 = false;
};

// The widths the kernel lets a channel of this band have, as cfg80211_chandef_usable decides
// from the band's capabilities. In 2.4 and 5 GHz it asks HT for 40 MHz (20/40 supported, not
// 40 MHz intolerant) and VHT for 80 and 160 MHz (160 in the supported width set, or extended NSS
// BW support where the MCS set says that field counts); HE alone opens none of them. In 6 GHz it
// asks nothing; there a width is offered where the radio's HE capabilities for station use have
// it (first PHY octet: bit 2 40 and 80 MHz, bit 3 160 MHz).
WidthSupport widthsOf(const BandInfo& b, int band) {
    WidthSupport w;
    if (band == 3) {
        const std::uint8_t he = b.heCapabilitiesPhy.empty() ? 0 : b.heCapabilitiesPhy[0];
        w.w40 = w.w80 = (he & 0x04) != 0;
        w.w160 = (he & 0x08) != 0;
        return w;
    }
    w.w40 = b.htCapabilities && (*b.htCapabilities & kHtWidth40) && !(*b.htCapabilities & kHt40Intolerant);
    if (band != 2 || !b.vhtCapabilities) return w;
    const std::uint32_t vht = *b.vhtCapabilities;
    w.w80 = true;
    w.w160 = (vht & kVhtWidthMask) == kVhtWidth160 || (vht & kVhtWidthMask) == kVhtWidth160And80P80 ||
             (b.vhtExtendedNssBw && (vht & kVhtExtNssBwMask) != 0);
    return w;
}

}  // namespace

namespace {

// Whether the kernel would take a channel of this width: every 20 MHz channel of the block
// the plan gives exists in the band, is enabled and does not forbid the width; for 40 MHz the
// primary channel allows the secondary on its side, except in 6 GHz where the HT flags do not
// apply.
bool blockUsable(const BandInfo& b, int band, int number, int mhz) {
    const auto& freqs = b.frequencies;
    const auto primary = frequencyOfChannel(number, band);
    const auto centre = ieee80211::centerChannel(*bandName(band), number, mhz);
    const auto centreMhz = centre ? frequencyOfChannel(*centre, band) : std::nullopt;
    if (!primary || !centreMhz) return false;
    for (std::uint32_t f = *centreMhz - mhz / 2 + 10; f < *centreMhz + mhz / 2; f += 20) {
        auto it = freqs.find(f);
        if (it == freqs.end() || it->second.disabled) return false;
        if ((mhz == 80 && it->second.no80) || (mhz == 160 && it->second.no160)) return false;
    }
    if (mhz == 40 && band != 3) {
        auto p = freqs.find(*primary);
        if (p == freqs.end() || (*centreMhz > *primary ? p->second.noHt40Plus : p->second.noHt40Minus)) return false;
    }
    return true;
}

}  // namespace

std::vector<wifi::Channel> supportedChannels(const WiphyInfo& wiphy) {
    std::vector<wifi::Channel> out;
    for (const auto& row : kBands) {
        auto it = wiphy.bands.find(row.nl80211Band);
        if (it == wiphy.bands.end()) continue;
        const WidthSupport w = widthsOf(it->second, row.band);
        const bool capable[4] = {true, w.w40, w.w80, w.w160};
        std::vector<wifi::Channel> band;
        for (const auto& [mhz, f] : it->second.frequencies) {
            auto ch = channelOfFrequency(mhz);
            if (f.disabled || !ch || ch->band != row.band) continue;
            if (!f.no20) band.push_back(wifi::Channel{ch->number, row.band, 1});
            for (int i = 1; i < 4; ++i)
                if (capable[i] && blockUsable(it->second, row.band, ch->number, 20 << i))
                    band.push_back(wifi::Channel{ch->number, row.band, i + 1});
        }
        std::sort(band.begin(), band.end(), [](const wifi::Channel& a, const wifi::Channel& b) {
            return a.number != b.number ? a.number < b.number : a.width < b.width;
        });
        out.insert(out.end(), band.begin(), band.end());
    }
    return out;
}

bool bandHasHt(const WiphyInfo& wiphy, int band) {
    for (const auto& row : kBands) {
        if (row.band != band) continue;
        auto it = wiphy.bands.find(row.nl80211Band);
        // The kernel lists HT capabilities of a band only when it supports HT.
        return it != wiphy.bands.end() && it->second.htCapabilities.has_value();
    }
    return false;
}

PhyMode activePhyMode(const std::optional<RateInfo>& rate, int band) {
    if (!rate) return PhyMode::None;
    switch (rate->kind) {
        case RateKind::EHT: return PhyMode::BE;
        case RateKind::HE: return PhyMode::AX;
        case RateKind::VHT: return PhyMode::AC;
        case RateKind::HT: return PhyMode::N;
        case RateKind::Legacy: break;
    }
    // The kernel leaves the bitrate out when it comes to 0; a legacy rate is known by it alone.
    if (!rate->mbps) return PhyMode::None;
    if (band == 1) {
        const bool cck = rate->mbps && (*rate->mbps == 1 || *rate->mbps == 2 || *rate->mbps == 5.5 || *rate->mbps == 11);
        return cck ? PhyMode::B : PhyMode::G;
    }
    return band == 2 || band == 3 ? PhyMode::A : PhyMode::None;
}

wifi::InterfaceState interfaceState(const LinkReadings& r) {
    wifi::InterfaceState s;
    s.name = r.interface.name;
    s.powerOn = r.powerOn;
    if (r.interface.ssid && !r.interface.ssid->empty()) s.ssid = r.interface.ssid;
    // The interface's channel; with a multi-link association there is none at the top, and the
    // link that carries the associated BSS has it.
    std::optional<std::uint32_t> frequency = r.interface.frequency;
    std::optional<std::uint32_t> chanWidth = r.interface.channelWidth;
    if (r.associated && r.associated->mloLinkId) {
        for (const auto& link : r.interface.links) {
            if (link.linkId != *r.associated->mloLinkId || !link.frequency) continue;
            frequency = link.frequency;
            chanWidth = link.channelWidth;
        }
    }
    if (!frequency && r.associated) frequency = r.associated->frequency;
    std::optional<BandChannel> channel;
    if (frequency) channel = channelOfFrequency(*frequency);
    if (channel) {
        const int width = chanWidth ? rawWidthOfChannelWidth(*chanWidth) : 0;
        s.channel = wifi::Channel{channel->number, channel->band, width};
        s.noise = noiseAt(r.survey, *frequency).value_or(0);
    }
    if (r.station) {
        // The station entry of a multi-link access point carries its MLD address, which no BSS
        // in the scan list has: the associated entry's BSSID is the one the networks know.
        s.bssid = formatMac(r.associated ? r.associated->bssid : r.station->mac);
        s.rssi = r.station->signalDbm.value_or(0);
        if (r.station->txRate && r.station->txRate->mbps) s.txRateMbps = *r.station->txRate->mbps;
        s.activePHYMode = activePhyMode(r.station->txRate, channel ? channel->band : 0);
    }
    if (r.wiphy) s.supportedChannels = supportedChannels(*r.wiphy);
    return s;
}

}  // namespace ferrowave::nl80211
