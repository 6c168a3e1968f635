// The reply parsers over messages laid out as nl80211 sends them: what identifies a record,
// what a wrong size does, the rate kinds of the station's transmit rate, a wiphy dump split
// over messages, and scan records with both element buffers.
#include <gtest/gtest.h>

#include "platform/wifi/nl80211/Nl80211Parse.h"
#include "tests/wifi-nl80211/KernelMessages.h"

namespace ferrowave {
namespace {

using namespace test::kernel;
using nl80211::RateKind;

// One message of a dump, parsed back as the collector hands it on.
struct Parsed {
    Octets bytes;
    nl::GenlMessage message;
};
// Encodes one genl message of the given command with NLM_F_MULTI and sequence 1, walks it and
// keeps the genl parse of the message found; the parse is dereferenced unchecked, so the
// attributes must form a valid message.
Parsed one(std::uint8_t cmd, const std::vector<Attr>& attrs) {
    Parsed p{genl(kFamily, cmd, NLM_F_MULTI, 1, kPort, attrs), {}};
    nl::forEachMessage(p.bytes, [&](const nl::Message& m) { p.message = *nl::parseGenl(m.payload); });
    return p;
}

TEST(Nl80211Parse, InterfaceRecords) {
    auto full = one(NL80211_CMD_NEW_INTERFACE,
                    {u32(NL80211_ATTR_IFINDEX, 4), str(NL80211_ATTR_IFNAME, "wlp2s0"), u32(NL80211_ATTR_WIPHY, 1),
                     u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION), u64(NL80211_ATTR_WDEV, 0x100000001ULL),
                     bytes(NL80211_ATTR_MAC, mac("a0:b1:c2:d3:e4:f5")), bytes(NL80211_ATTR_SSID, {'c', 'a', 'f', 0xE9}),
                     u32(NL80211_ATTR_WIPHY_FREQ, 2437), u32(NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_20_NOHT),
                     u32(NL80211_ATTR_CENTER_FREQ1, 2437)});
    // A full station-interface record: every field read back below must match what was encoded,
    // including the 64-bit wireless device id and the channel width.
    auto info = nl80211::parseInterface(full.message);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ifindex, 4u);
    EXPECT_EQ(info->name, "wlp2s0");
    EXPECT_EQ(info->wiphy, 1u);
    EXPECT_EQ(info->iftype, static_cast<std::uint32_t>(NL80211_IFTYPE_STATION));
    EXPECT_EQ(nl80211::formatMac(*info->mac), "a0:b1:c2:d3:e4:f5");
    EXPECT_EQ(info->ssid, std::string("caf\xE9"));  // octets as sent; the scanner decides what is text
    EXPECT_EQ(info->frequency, 2437u);
    EXPECT_EQ(info->channelWidth, static_cast<std::uint32_t>(NL80211_CHAN_WIDTH_20_NOHT));

    struct Case {
        const char* name;
        std::vector<Attr> attrs;
        bool parsed;
    };
    // A record without an interface index is rejected even when it names a wiphy, a type and a
    // wireless device, and so is one whose index has three octets; an index on its own is enough.
    const Case cases[] = {
        {"P2P device: a wireless device without a network interface",
         {u32(NL80211_ATTR_WIPHY, 0), u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_P2P_DEVICE), u64(NL80211_ATTR_WDEV, 2)}, false},
        {"interface index of the wrong size", {bytes(NL80211_ATTR_IFINDEX, {4, 0, 0}), str(NL80211_ATTR_IFNAME, "x")}, false},
        {"bare index", {u32(NL80211_ATTR_IFINDEX, 9)}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nl80211::parseInterface(one(NL80211_CMD_NEW_INTERFACE, c.attrs).message).has_value(), c.parsed);
    }
    // A name longer than any network's is not taken as one; a MAC of the wrong size is absent.
    auto odd = nl80211::parseInterface(one(NL80211_CMD_NEW_INTERFACE,
                                           {u32(NL80211_ATTR_IFINDEX, 9), bytes(NL80211_ATTR_SSID, Octets(33, 'a')),
                                            bytes(NL80211_ATTR_MAC, {1, 2, 3, 4, 5})}).message);
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->ssid);
    EXPECT_FALSE(odd->mac);
    // Without a type attribute, the interface reads as NL80211_IFTYPE_UNSPECIFIED.
    EXPECT_EQ(odd->iftype, static_cast<std::uint32_t>(NL80211_IFTYPE_UNSPECIFIED));
}

TEST(Nl80211Parse, StationSignalAndTransmitRate) {
    struct Case {
        const char* name;
        std::vector<Attr> staInfo;
        std::optional<int> signal;
        std::optional<double> mbps;
        RateKind kind;
        bool tdls = false;
    };
    // Bit rates are in units of 100 kbit/s: 110 reads as 11.0 Mbps, 1444 as 144.4 and 17333 as
    // 1733.3; 115294 exceeds the 65535 a 16-bit field holds, is sent only as BITRATE32 and reads
    // 11529.4. In these rows the kind matches the MCS attribute present, Legacy with none. Without
    // SIGNAL the average is used, and a SIGNAL of 0 falls through to the beacons' average.
    const Case cases[] = {
        {"legacy 2.4 GHz", {s8(NL80211_STA_INFO_SIGNAL, -40), nest(NL80211_STA_INFO_TX_BITRATE, {u16(NL80211_RATE_INFO_BITRATE, 110)})},
         -40, 11.0, RateKind::Legacy},
        {"HT", {s8(NL80211_STA_INFO_SIGNAL, -61), nest(NL80211_STA_INFO_TX_BITRATE, {u16(NL80211_RATE_INFO_BITRATE, 1444), u8(NL80211_RATE_INFO_MCS, 15), flag(NL80211_RATE_INFO_SHORT_GI)})},
         -61, 144.4, RateKind::HT},
        {"VHT at 160 MHz", {s8(NL80211_STA_INFO_SIGNAL, -48), nest(NL80211_STA_INFO_TX_BITRATE, {u16(NL80211_RATE_INFO_BITRATE, 17333), u32(NL80211_RATE_INFO_BITRATE32, 17333), u8(NL80211_RATE_INFO_VHT_MCS, 9), u8(NL80211_RATE_INFO_VHT_NSS, 2), flag(NL80211_RATE_INFO_160_MHZ_WIDTH)})},
         -48, 1733.3, RateKind::VHT},
        {"EHT above what 16 bits hold", {s8(NL80211_STA_INFO_SIGNAL, -39), nest(NL80211_STA_INFO_TX_BITRATE, {u32(NL80211_RATE_INFO_BITRATE32, 115294), u8(NL80211_RATE_INFO_EHT_MCS, 13), u8(NL80211_RATE_INFO_EHT_NSS, 4), flag(NL80211_RATE_INFO_320_MHZ_WIDTH)})},
         -39, 11529.4, RateKind::EHT},
        {"HE with the 16-bit rate of the wrong size", {s8(NL80211_STA_INFO_SIGNAL, -50), nest(NL80211_STA_INFO_TX_BITRATE, {bytes(NL80211_RATE_INFO_BITRATE, {1, 2, 3}), u8(NL80211_RATE_INFO_HE_MCS, 11)})},
         -50, std::nullopt, RateKind::HE},
        {"no signal field: the average", {s8(NL80211_STA_INFO_SIGNAL_AVG, -70)}, -70, std::nullopt, RateKind::Legacy},
        {"0 dBm is no reading: the beacons' average", {s8(NL80211_STA_INFO_SIGNAL, 0), s8(NL80211_STA_INFO_BEACON_SIGNAL_AVG, -66)},
         -66, std::nullopt, RateKind::Legacy},
        {"direct-link peer", {s8(NL80211_STA_INFO_SIGNAL, -30), bytes(NL80211_STA_INFO_STA_FLAGS, {0xFE, 0, 0, 0, 0x62, 0, 0, 0})},
         -30, std::nullopt, RateKind::Legacy, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = nl80211::parseStation(
            one(NL80211_CMD_NEW_STATION, {u32(NL80211_ATTR_IFINDEX, 3), bytes(NL80211_ATTR_MAC, mac("10:20:30:40:50:60")),
                                          nest(NL80211_ATTR_STA_INFO, c.staInfo)}).message);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->signalDbm, c.signal);
        EXPECT_EQ(st->tdlsPeer, c.tdls);
        // When no rate was parsed, the case must expect no Mbps figure; the kind is checked only
        // alongside a parsed rate.
        if (st->txRate) {
            EXPECT_EQ(st->txRate->mbps, c.mbps);
            EXPECT_EQ(st->txRate->kind, c.kind);
        } else {
            EXPECT_FALSE(c.mbps);
        }
    }
    // A record holding only an interface index, with neither the peer's MAC nor station info, is
    // not taken as a station.
    EXPECT_FALSE(nl80211::parseStation(one(NL80211_CMD_NEW_STATION, {u32(NL80211_ATTR_IFINDEX, 3)}).message));
}

TEST(Nl80211Parse, SurveyEntries) {
    // Frequency, noise in dBm and the in-use flag are read; the time counter is also encoded but
    // not checked here.
    auto inUse = nl80211::parseSurvey(one(NL80211_CMD_NEW_SURVEY_RESULTS,
                                          {u32(NL80211_ATTR_IFINDEX, 3),
                                           nest(NL80211_ATTR_SURVEY_INFO, {u32(NL80211_SURVEY_INFO_FREQUENCY, 5180), s8(NL80211_SURVEY_INFO_NOISE, -92),
                                                                           flag(NL80211_SURVEY_INFO_IN_USE), u64(NL80211_SURVEY_INFO_TIME, 123456)})})
                                          .message);
    ASSERT_TRUE(inUse);
    EXPECT_EQ(inUse->frequency, 5180u);
    EXPECT_EQ(inUse->noiseDbm, -92);
    EXPECT_TRUE(inUse->inUse);
    auto silent = nl80211::parseSurvey(
        one(NL80211_CMD_NEW_SURVEY_RESULTS, {nest(NL80211_ATTR_SURVEY_INFO, {u32(NL80211_SURVEY_INFO_FREQUENCY, 2412)})}).message);
    // Absent noise and a missing in-use flag both read as unset rather than as zero or true.
    ASSERT_TRUE(silent);
    EXPECT_FALSE(silent->noiseDbm);
    EXPECT_FALSE(silent->inUse);
    // An entry without a frequency is rejected even when it carries a noise reading.
    EXPECT_FALSE(nl80211::parseSurvey(one(NL80211_CMD_NEW_SURVEY_RESULTS, {nest(NL80211_ATTR_SURVEY_INFO, {s8(NL80211_SURVEY_INFO_NOISE, -90)})}).message));
}

// Builds one frequency entry with the frequency first, then any given flags, then a maximum
// transmit power last.
Attr frequency(std::uint32_t mhz, std::vector<Attr> flags = {}) {
    flags.insert(flags.begin(), u32(NL80211_FREQUENCY_ATTR_FREQ, mhz));
    flags.push_back(u32(NL80211_FREQUENCY_ATTR_MAX_TX_POWER, 2000));
    return nest(0, flags);  // the list's entries are numbered by position; the walker keeps them in order
}

TEST(Nl80211Parse, WiphySplitOverMessagesIsGatheredPerBand) {
    // The split dump: general attributes first, then each band's capabilities, then its
    // frequencies spread over further messages; a message of another wiphy does not mix in.
    std::vector<std::vector<Attr>> messages{
        {u32(NL80211_ATTR_WIPHY, 0), str(NL80211_ATTR_WIPHY_NAME, "phy0"), u32(NL80211_ATTR_GENERATION, 3),
         u8(NL80211_ATTR_WIPHY_RETRY_SHORT, 7)},
        {u32(NL80211_ATTR_WIPHY, 0), str(NL80211_ATTR_WIPHY_NAME, "phy0"),
         nest(NL80211_ATTR_WIPHY_BANDS, {nest(NL80211_BAND_2GHZ, {u16(NL80211_BAND_ATTR_HT_CAPA, 0x19EF),
                                                                  nest(NL80211_BAND_ATTR_FREQS, {frequency(2412), frequency(2417)})})})},
        {u32(NL80211_ATTR_WIPHY, 0), nest(NL80211_ATTR_WIPHY_BANDS, {nest(NL80211_BAND_2GHZ, {nest(NL80211_BAND_ATTR_FREQS, {frequency(2484, {flag(NL80211_FREQUENCY_ATTR_DISABLED)})})})})},
        {u32(NL80211_ATTR_WIPHY, 7), nest(NL80211_ATTR_WIPHY_BANDS, {nest(NL80211_BAND_5GHZ, {nest(NL80211_BAND_ATTR_FREQS, {frequency(5180)})})})},
        {u32(NL80211_ATTR_WIPHY, 0),
         nest(NL80211_ATTR_WIPHY_BANDS,
              {nest(NL80211_BAND_5GHZ,
                    {u16(NL80211_BAND_ATTR_HT_CAPA, 0x09EF), u32(NL80211_BAND_ATTR_VHT_CAPA, 0x339071B2),
                     nest(NL80211_BAND_ATTR_IFTYPE_DATA,
                          {nest(1, {nest(NL80211_BAND_IFTYPE_ATTR_IFTYPES, {flag(NL80211_IFTYPE_AP)}),
                                    bytes(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY, Octets(11, 0xFF)),
                                    bytes(NL80211_BAND_IFTYPE_ATTR_EHT_CAP_PHY, Octets(9, 0xFF))}),
                           nest(2, {nest(NL80211_BAND_IFTYPE_ATTR_IFTYPES, {flag(NL80211_IFTYPE_STATION)}),
                                    bytes(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY, {0x0C, 0x20, 2, 0, 0, 0, 0, 0, 0, 0, 0})})}),
                     nest(NL80211_BAND_ATTR_FREQS,
                          {frequency(5180), frequency(5260, {flag(NL80211_FREQUENCY_ATTR_RADAR), flag(NL80211_FREQUENCY_ATTR_NO_160MHZ)}),
                           frequency(5720, {flag(NL80211_FREQUENCY_ATTR_NO_HT40_MINUS), flag(NL80211_FREQUENCY_ATTR_NO_HT40_PLUS)})})})},
              true)},
    };
    // mergeWiphy folds each message into w and reports whether it was taken; the first message
    // fixes the wiphy index that later ones must share.
    nl80211::WiphyInfo w;
    std::vector<bool> taken;
    for (const auto& m : messages) taken.push_back(nl80211::mergeWiphy(w, one(NL80211_CMD_NEW_WIPHY, m).message));
    // The fourth message belongs to wiphy 7 and is refused, so its 5180 MHz entry never joins w,
    // and the 5 GHz band comes only from the fifth message.
    EXPECT_EQ(taken, (std::vector<bool>{true, true, true, false, true}));
    EXPECT_EQ(w.index, 0u);
    EXPECT_EQ(w.name, "phy0");
    ASSERT_EQ(w.bands.size(), 2u);
    const auto& b24 = w.bands.at(NL80211_BAND_2GHZ);
    EXPECT_EQ(b24.htCapabilities, 0x19EF);
    // 2412 and 2417 come from the second message and 2484 from the third, so one band's
    // frequencies accumulate across messages.
    ASSERT_EQ(b24.frequencies.size(), 3u);
    EXPECT_TRUE(b24.frequencies.at(2484).disabled);
    const auto& b5 = w.bands.at(NL80211_BAND_5GHZ);
    EXPECT_EQ(b5.vhtCapabilities, 0x339071B2u);
    EXPECT_EQ(b5.heCapabilitiesPhy.size(), 11u);  // the station's, not the access point's
    EXPECT_EQ(b5.heCapabilitiesPhy[0], 0x0C);
    // EHT capabilities appear only in the access point's entry, so the station's view of the band
    // has none.
    EXPECT_FALSE(b5.eht);
    EXPECT_TRUE(b5.frequencies.at(5260).no160);
    EXPECT_TRUE(b5.frequencies.at(5720).noHt40Minus && b5.frequencies.at(5720).noHt40Plus);
}

TEST(Nl80211Parse, ScanRecords) {
    // The two buffers differ, so swapping elements and beaconElements would fail the comparisons
    // below.
    const Octets beaconIes{0, 3, 'a', 'b', 'c', 5, 4, 0, 1, 0, 0};
    const Octets probeIes{0, 3, 'a', 'b', 'c', 1, 1, 0x8C};
    auto bss = nl80211::parseBss(one(NL80211_CMD_NEW_SCAN_RESULTS,
                                     {u32(NL80211_ATTR_GENERATION, 4), u32(NL80211_ATTR_IFINDEX, 3),
                                      nest(NL80211_ATTR_BSS, {bytes(NL80211_BSS_BSSID, mac("02:11:22:33:44:55")), u32(NL80211_BSS_FREQUENCY, 5745),
                                                              u16(NL80211_BSS_BEACON_INTERVAL, 100), u16(NL80211_BSS_CAPABILITY, 0x1411),
                                                              bytes(NL80211_BSS_INFORMATION_ELEMENTS, probeIes), flag(NL80211_BSS_PRESP_DATA),
                                                              bytes(NL80211_BSS_BEACON_IES, beaconIes), s32(NL80211_BSS_SIGNAL_MBM, -6700),
                                                              u32(NL80211_BSS_STATUS, NL80211_BSS_STATUS_ASSOCIATED)})})
                                     .message);
    ASSERT_TRUE(bss);
    EXPECT_EQ(nl80211::formatMac(bss->bssid), "02:11:22:33:44:55");
    EXPECT_EQ(bss->frequency, 5745u);
    EXPECT_EQ(bss->beaconInterval, 100);
    EXPECT_EQ(bss->capability, 0x1411);
    EXPECT_EQ(bss->elements, probeIes);
    EXPECT_EQ(bss->beaconElements, beaconIes);
    // The signal is kept in mBm as sent; -6700 is -67 dBm.
    EXPECT_EQ(bss->signalMbm, -6700);
    EXPECT_EQ(bss->status, static_cast<std::uint32_t>(NL80211_BSS_STATUS_ASSOCIATED));

    struct Case {
        const char* name;
        std::vector<Attr> attrs;
    };
    // Each row lacks a required part or carries a malformed one; in the last, the attribute inside
    // the BSS payload claims 10 octets where only 8 exist.
    const Case broken[] = {
        {"no BSS nest", {u32(NL80211_ATTR_IFINDEX, 3)}},
        {"no BSSID", {nest(NL80211_ATTR_BSS, {u32(NL80211_BSS_FREQUENCY, 2412)})}},
        {"frequency of the wrong size", {nest(NL80211_ATTR_BSS, {bytes(NL80211_BSS_BSSID, mac("02:00:00:00:00:01")), u16(NL80211_BSS_FREQUENCY, 2412)})}},
        {"BSS nest cut inside", {bytes(NL80211_ATTR_BSS, {10, 0, 1, 0, 2, 0, 0, 0})}},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.name);
        // Every broken row is rejected outright rather than returned with empty fields.
        EXPECT_FALSE(nl80211::parseBss(one(NL80211_CMD_NEW_SCAN_RESULTS, c.attrs).message));
    }
}

}  // namespace
}  // namespace ferrowave
