/*
 * Turns nl80211 generic-netlink replies into plain records, reading each message's attribute set
 * by type. parseInterface, parseStation, parseSurvey and parseBss read one message each and return
 * nothing when the identifying attribute (ifindex, MAC, survey frequency, or BSSID plus frequency)
 * is missing. mergeWiphy instead folds successive messages of a split dump into one WiphyInfo,
 * keyed by band and frequency, so pieces arriving in separate messages accumulate. parseStation
 * hands its nested transmit-bitrate attribute to parseRateInfo.
 */
#include "platform/wifi/nl80211/Nl80211Parse.h"

#include <linux/nl80211.h>

#include <algorithm>

namespace ferrowave::nl80211 {

namespace {

// Only an attribute of exactly 6 bytes becomes a Mac; any other length is treated as absent.
std::optional<Mac> macOf(const nl::Attributes& a, std::uint16_t type) {
    auto b = a.bytes(type);
    if (!b || b->size() != 6) return std::nullopt;
    Mac m{};
    std::copy(b->begin(), b->end(), m.begin());
    return m;
}

// Copies the attribute's bytes into a vector the record owns; an absent attribute stays absent,
// while a present but empty one gives an empty vector.
std::optional<std::vector<std::uint8_t>> owned(std::optional<nl::Bytes> b) {
    if (!b) return std::nullopt;
    return std::vector<std::uint8_t>(b->begin(), b->end());
}

}  // namespace

// Each byte gives two lowercase hex digits, high nibble first, joined by colons, so 6 bytes always
// give 17 characters; 0xAB gives "ab".
std::string formatMac(const Mac& mac) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i) s.push_back(':');
        s.push_back(digits[mac[i] >> 4]);
        s.push_back(digits[mac[i] & 0xF]);
    }
    return s;
}

std::optional<InterfaceInfo> parseInterface(const nl::GenlMessage& message) {
    const nl::Attributes& a = message.attributes;
    auto ifindex = a.u32(NL80211_ATTR_IFINDEX);
    if (!ifindex) return std::nullopt;  // a wiphy-only device (P2P device) has no interface
    InterfaceInfo info;
    info.ifindex = *ifindex;
    info.name = a.string(NL80211_ATTR_IFNAME).value_or("");
    // A missing type falls back to NL80211_IFTYPE_UNSPECIFIED rather than leaving the field
    // absent.
    info.iftype = a.u32(NL80211_ATTR_IFTYPE).value_or(NL80211_IFTYPE_UNSPECIFIED);
    info.wiphy = a.u32(NL80211_ATTR_WIPHY);
    info.mac = macOf(a, NL80211_ATTR_MAC);
    // A name longer than 32 octets leaves ssid absent; the octets are kept as they are, with no
    // check on their encoding.
    if (auto ssid = a.bytes(NL80211_ATTR_SSID); ssid && ssid->size() <= 32)
        info.ssid = std::string(ssid->begin(), ssid->end());
    info.frequency = a.u32(NL80211_ATTR_WIPHY_FREQ);
    info.channelWidth = a.u32(NL80211_ATTR_CHANNEL_WIDTH);
    info.centerFrequency1 = a.u32(NL80211_ATTR_CENTER_FREQ1);
    const nl::Attributes links = a.nested(NL80211_ATTR_MLO_LINKS);
    // Each nested entry is one link; an entry without a link id is skipped, and its frequency and
    // width fields may each be absent.
    for (const auto& entry : links.all()) {
        const nl::Attributes link(entry.payload);
        auto id = link.u8(NL80211_ATTR_MLO_LINK_ID);
        if (!id) continue;
        info.links.push_back(LinkChannel{*id, link.u32(NL80211_ATTR_WIPHY_FREQ), link.u32(NL80211_ATTR_CHANNEL_WIDTH),
                                         link.u32(NL80211_ATTR_CENTER_FREQ1)});
    }
    return info;
}

// Both bitrate attributes count in units of 100 kbit/s, so 8667 gives 866.7 Mbps; a zero in either
// counts as no reading, and mbps stays absent when neither has a nonzero value.
RateInfo parseRateInfo(const nl::Attributes& rate) {
    RateInfo info;
    // The 32-bit field carries rates above 6.5 Gbit/s that the 16-bit one cannot.
    if (auto r32 = rate.u32(NL80211_RATE_INFO_BITRATE32); r32 && *r32 > 0)
        info.mbps = *r32 / 10.0;
    else if (auto r16 = rate.u16(NL80211_RATE_INFO_BITRATE); r16 && *r16 > 0)
        info.mbps = *r16 / 10.0;
    // Checked from the newest generation down, so a rate carrying several MCS attributes takes the
    // highest; with none the kind stays Legacy.
    if (rate.has(NL80211_RATE_INFO_EHT_MCS))
        info.kind = RateKind::EHT;
    else if (rate.has(NL80211_RATE_INFO_HE_MCS))
        info.kind = RateKind::HE;
    else if (rate.has(NL80211_RATE_INFO_VHT_MCS))
        info.kind = RateKind::VHT;
    else if (rate.has(NL80211_RATE_INFO_MCS))
        info.kind = RateKind::HT;
    return info;
}

std::optional<StationInfo> parseStation(const nl::GenlMessage& message) {
    const nl::Attributes& a = message.attributes;
    auto mac = macOf(a, NL80211_ATTR_MAC);
    if (!mac) return std::nullopt;
    StationInfo st;
    st.mac = *mac;
    const nl::Attributes info = a.nested(NL80211_ATTR_STA_INFO);
    // Takes the first nonzero reading among the current signal, the average and the beacon
    // average, in that order.
    for (std::uint16_t type : {NL80211_STA_INFO_SIGNAL, NL80211_STA_INFO_SIGNAL_AVG, NL80211_STA_INFO_BEACON_SIGNAL_AVG}) {
        // 0 dBm is what drivers without a reading leave in the field.
        if (auto s = info.s8(type); s && *s != 0) {
            st.signalDbm = *s;
            break;
        }
    }
    if (info.has(NL80211_STA_INFO_TX_BITRATE)) st.txRate = parseRateInfo(info.nested(NL80211_STA_INFO_TX_BITRATE));
    // The 8 bytes are a mask word then a set word, read little-endian; the size check guarantees
    // both reads succeed. TDLS counts only when the flag is both reported in the mask and set.
    if (auto flags = info.bytes(NL80211_STA_INFO_STA_FLAGS); flags && flags->size() == 8) {
        ByteReader r(*flags);
        const std::uint32_t mask = *r.u32le();
        const std::uint32_t set = *r.u32le();
        const std::uint32_t tdls = 1u << NL80211_STA_FLAG_TDLS_PEER;
        st.tdlsPeer = (mask & tdls) && (set & tdls);
    }
    return st;
}

std::optional<SurveyEntry> parseSurvey(const nl::GenlMessage& message) {
    const nl::Attributes info = message.attributes.nested(NL80211_ATTR_SURVEY_INFO);
    auto frequency = info.u32(NL80211_SURVEY_INFO_FREQUENCY);
    if (!frequency) return std::nullopt;
    SurveyEntry e;
    e.frequency = *frequency;
    e.noiseDbm = info.s8(NL80211_SURVEY_INFO_NOISE);
    // In-use is a flag attribute, so its presence alone marks the entry.
    e.inUse = info.has(NL80211_SURVEY_INFO_IN_USE);
    return e;
}

namespace {

// Entries are keyed by frequency, so a later message naming the same frequency replaces the
// earlier entry, flags included.
void mergeFrequencies(BandInfo& band, const nl::Attributes& freqs) {
    for (const auto& entry : freqs.all()) {
        const nl::Attributes f(entry.payload);
        auto mhz = f.u32(NL80211_FREQUENCY_ATTR_FREQ);
        if (!mhz) continue;
        FrequencyInfo info;
        info.mhz = *mhz;
        info.disabled = f.has(NL80211_FREQUENCY_ATTR_DISABLED);
        info.noHt40Minus = f.has(NL80211_FREQUENCY_ATTR_NO_HT40_MINUS);
        info.noHt40Plus = f.has(NL80211_FREQUENCY_ATTR_NO_HT40_PLUS);
        info.no80 = f.has(NL80211_FREQUENCY_ATTR_NO_80MHZ);
        info.no160 = f.has(NL80211_FREQUENCY_ATTR_NO_160MHZ);
        info.no20 = f.has(NL80211_FREQUENCY_ATTR_NO_20MHZ);
        band.frequencies[info.mhz] = info;
    }
}

// The HE and EHT capabilities a station interface of this band has.
void mergeIftypeData(BandInfo& band, const nl::Attributes& list) {
    for (const auto& entry : list.all()) {
        const nl::Attributes data(entry.payload);
        // Only entries whose iftype list includes station count; with several, the last nonempty
        // HE PHY field wins, and eht, once set, stays set.
        if (!data.nested(NL80211_BAND_IFTYPE_ATTR_IFTYPES).has(NL80211_IFTYPE_STATION)) continue;
        if (auto phy = data.bytes(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY); phy && !phy->empty())
            band.heCapabilitiesPhy.assign(phy->begin(), phy->end());
        if (data.has(NL80211_BAND_IFTYPE_ATTR_EHT_CAP_PHY)) band.eht = true;
    }
}

}  // namespace

// The first message with an index fixes it; a missing index or a different one returns false and
// changes nothing. An empty name never overwrites a known one.
bool mergeWiphy(WiphyInfo& wiphy, const nl::GenlMessage& message) {
    const nl::Attributes& a = message.attributes;
    auto index = a.u32(NL80211_ATTR_WIPHY);
    if (!index || (wiphy.index && *wiphy.index != *index)) return false;
    wiphy.index = *index;
    if (auto name = a.string(NL80211_ATTR_WIPHY_NAME); name && !name->empty()) wiphy.name = *name;
    const nl::Attributes bands = a.nested(NL80211_ATTR_WIPHY_BANDS);
    for (const auto& entry : bands.all()) {
        // operator[] creates the band on first sight, so capabilities and frequencies arriving in
        // separate messages accumulate; each capability is overwritten only when present.
        BandInfo& band = wiphy.bands[entry.type];
        const nl::Attributes b(entry.payload);
        if (auto ht = b.u16(NL80211_BAND_ATTR_HT_CAPA)) band.htCapabilities = *ht;
        if (auto vht = b.u32(NL80211_BAND_ATTR_VHT_CAPA)) band.vhtCapabilities = *vht;
        // struct ieee80211_vht_mcs_info: the receive map and highest rate, then the transmit
        // ones; bit 13 of the transmit highest rate is the extended NSS BW bit.
        if (auto mcs = b.bytes(NL80211_BAND_ATTR_VHT_MCS_SET); mcs && mcs->size() == 8)
            band.vhtExtendedNssBw = ((*mcs)[7] & 0x20) != 0;
        mergeIftypeData(band, b.nested(NL80211_BAND_ATTR_IFTYPE_DATA));
        mergeFrequencies(band, b.nested(NL80211_BAND_ATTR_FREQS));
    }
    return true;
}

// Returns nothing unless both BSSID and frequency are present; every other field stays absent when
// its attribute is.
std::optional<BssInfo> parseBss(const nl::GenlMessage& message) {
    const nl::Attributes bss = message.attributes.nested(NL80211_ATTR_BSS);
    auto bssid = macOf(bss, NL80211_BSS_BSSID);
    auto frequency = bss.u32(NL80211_BSS_FREQUENCY);
    if (!bssid || !frequency) return std::nullopt;
    BssInfo info;
    info.bssid = *bssid;
    info.frequency = *frequency;
    info.beaconInterval = bss.u16(NL80211_BSS_BEACON_INTERVAL);
    info.capability = bss.u16(NL80211_BSS_CAPABILITY);
    info.elements = owned(bss.bytes(NL80211_BSS_INFORMATION_ELEMENTS));
    info.beaconElements = owned(bss.bytes(NL80211_BSS_BEACON_IES));
    info.signalMbm = bss.s32(NL80211_BSS_SIGNAL_MBM);
    info.status = bss.u32(NL80211_BSS_STATUS);
    info.seenMsAgo = bss.u32(NL80211_BSS_SEEN_MS_AGO);
    info.mloLinkId = bss.u8(NL80211_BSS_MLO_LINK_ID);
    return info;
}

}  // namespace ferrowave::nl80211
