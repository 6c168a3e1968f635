// The mapping to the Wi-Fi layer's numbering: frequencies and channels, PHY modes and security
// types from element buffers, the choice between a BSS's two buffers, supported channels from a
// wiphy's bands and the PHY mode of a transmit rate.
#include <gtest/gtest.h>

#include "ieee80211/Beacon.h"
#include "app/scanner/ScanPayload.h"
#include "platform/wifi/nl80211/Nl80211Mapping.h"
#include "tests/ieee80211/ElementBuilder.h"
#include "tests/ieee80211/ElementCorpus.h"
#include "tests/support/TestSupport.h"
#include "tests/wifi-nl80211/KernelMessages.h"

namespace ferrowave {
namespace {

using nl80211::BandChannel;
using wifi::PhyMode;
using wifi::Security;

TEST(Nl80211Mapping, FrequenciesAndChannels) {
    struct Case {
        std::uint32_t mhz;
        std::optional<BandChannel> channel;
    };
    const Case cases[] = {
        {2412, BandChannel{1, 1}},  {2472, BandChannel{13, 1}}, {2484, BandChannel{14, 1}}, {2407, std::nullopt},
        {2413, std::nullopt},       {4920, BandChannel{184, 2}}, {5180, BandChannel{36, 2}}, {5500, BandChannel{100, 2}},
        {5885, BandChannel{177, 2}}, {5000, std::nullopt},       {5935, BandChannel{2, 3}},  {5955, BandChannel{1, 3}},
        {6135, BandChannel{37, 3}}, {7115, BandChannel{233, 3}}, {7120, std::nullopt},       {60480, std::nullopt},
        {0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mhz);
        EXPECT_EQ(nl80211::channelOfFrequency(c.mhz), c.channel);
        if (c.channel) {
            EXPECT_EQ(nl80211::frequencyOfChannel(c.channel->number, c.channel->band), c.mhz);
        }
    }
    EXPECT_FALSE(nl80211::frequencyOfChannel(0, 1));
    EXPECT_FALSE(nl80211::frequencyOfChannel(15, 1));
    EXPECT_FALSE(nl80211::frequencyOfChannel(234, 3));
    EXPECT_FALSE(nl80211::frequencyOfChannel(36, 4));
}

std::set<int> raw(const auto& list) {
    std::set<int> s;
    for (auto v : list) s.insert(static_cast<int>(v));
    return s;
}

const std::vector<std::uint8_t> kDsss{0x82, 0x84, 0x0B, 0x16};
const std::vector<std::uint8_t> kOfdm{0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};

TEST(Nl80211Mapping, PhyModesFromElementsAndBand) {
    using test::Elements;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> elements;
        int band;
        std::set<int> modes;
    };
    const Case cases[] = {
        {"2.4 GHz DSSS/CCK rates only", Elements().add(1, kDsss).bytes(), 1, {2}},
        {"2.4 GHz OFDM rates only", Elements().add(1, kOfdm).bytes(), 1, {3}},
        {"2.4 GHz CCK rates with an ERP element", Elements().add(1, kDsss).add(42, {0}).bytes(), 1, {2, 3}},
        {"2.4 GHz b/g/n", Elements().add(1, kDsss).add(50, kOfdm).add(45, test::htCaps(0x6C, {0xFF})).bytes(), 1, {2, 3, 4}},
        {"5 GHz a/n/ac/ax/be", Elements().add(1, kOfdm).add(45, test::htCaps(0, {0xFF})).add(191, test::vhtCaps(0, 0xFFFA)).ext(35, test::heCaps(0xFFFA)).ext(108, test::ehtCaps(2, 2, 0)).bytes(), 2, {1, 4, 5, 6, 7}},
        {"5 GHz without elements is still 802.11a", {}, 2, {1}},
        {"6 GHz counts only HE and EHT", Elements().add(1, kOfdm).add(45, test::htCaps(0, {0xFF})).ext(35, test::heCaps(0xFFFA)).bytes(), 3, {6}},
        {"6 GHz Wi-Fi 7", Elements().ext(35, test::heCaps(0xFFFA)).ext(108, test::ehtCaps(2, 2, 2)).bytes(), 3, {6, 7}},
        {"unknown band: generations only", Elements().add(1, kDsss).add(45, test::htCaps(0, {0xFF})).bytes(), 0, {4}},
        {"truncated element ends the walk", Elements().add(45, test::htCaps(0, {0xFF})).raw({191, 40, 1, 2}).bytes(), 2, {1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raw(nl80211::phyModesOf(c.elements, c.band)), c.modes);
    }
}

std::vector<std::uint8_t> rsn(std::vector<std::uint8_t> akmTypes, std::uint16_t caps = 0) {
    std::vector<std::uint8_t> b{1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, static_cast<std::uint8_t>(akmTypes.size()), 0};
    for (auto t : akmTypes) b.insert(b.end(), {0x00, 0x0F, 0xAC, t});
    b.push_back(static_cast<std::uint8_t>(caps));
    b.push_back(static_cast<std::uint8_t>(caps >> 8));
    return b;
}
std::vector<std::uint8_t> wpa(std::uint8_t akm) {
    return {0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, akm};
}

TEST(Nl80211Mapping, SecuritiesFromRsnWpaAndPrivacy) {
    using test::Elements;
    constexpr std::uint16_t privacy = 0x0011, open = 0x0001;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> elements;
        std::uint16_t capability;
        std::set<int> securities;
    };
    const Case cases[] = {
        {"open", Elements().add(0, {'x'}).bytes(), open, {0}},
        {"WEP: privacy without RSN or WPA", Elements().add(0, {'x'}).bytes(), privacy, {1}},
        {"WPA PSK", Elements().add(221, wpa(2)).bytes(), privacy, {2}},
        {"WPA and WPA2 PSK", Elements().add(221, wpa(2)).add(48, rsn({2})).bytes(), privacy, {2, 3, 4}},
        {"WPA2 PSK with SHA-256", Elements().add(48, rsn({6}, 0x00C0)).bytes(), privacy, {4}},
        {"WPA enterprise", Elements().add(221, wpa(1)).bytes(), privacy, {7}},
        {"WPA and WPA2 enterprise", Elements().add(221, wpa(1)).add(48, rsn({1})).bytes(), privacy, {7, 8, 9}},
        {"WPA2/WPA3 transition", Elements().add(48, rsn({2, 8}, 0x0080)).bytes(), privacy, {4, 11, 13}},
        {"WPA3 personal, hash-to-element", Elements().add(48, rsn({24}, 0x00C0)).bytes(), privacy, {11}},
        {"WPA3 enterprise: 802.1X SHA-256 with protection required", Elements().add(48, rsn({3, 5}, 0x00CC)).bytes(), privacy, {9, 12}},
        {"802.1X SHA-256 with protection only capable", Elements().add(48, rsn({5}, 0x0080)).bytes(), privacy, {9}},
        {"WPA3 enterprise 192-bit", Elements().add(48, rsn({12}, 0x00C0)).bytes(), privacy, {12}},
        {"OWE", Elements().add(48, rsn({18}, 0x00C0)).bytes(), privacy, {14}},
        {"open side of an OWE transition pair", Elements().add(221, {0x50, 0x6F, 0x9A, 0x1C, 1, 2, 3, 4, 5, 6, 1, 'y'}).bytes(), open, {0, 15}},
        {"RSN with an AKM list past its end: neither WEP nor open", Elements().add(48, {1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 4, 3, 0, 0, 0x0F, 0xAC, 2}).bytes(), privacy, {}},
        {"vendor AKM only", Elements().add(48, {1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x40, 0x96, 0}).bytes(), privacy, {}},
        {"no capability field", {}, 0, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::uint16_t> capability;
        if (c.capability) capability = c.capability;
        EXPECT_EQ(raw(nl80211::securitiesOf(c.elements, capability)), c.securities);
    }
}

nl80211::BssInfo bssOn(std::uint32_t mhz) {
    nl80211::BssInfo b;
    b.bssid = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    b.frequency = mhz;
    return b;
}

TEST(Nl80211Mapping, ScannedNetworkTakesTheBeaconsElements) {
    using test::Elements;
    // A hidden network: its beacon has an empty name and a TIM; our probe response named it.
    auto bss = bssOn(5180);
    bss.beaconElements = Elements().add(0, {}).add(1, kOfdm).add(5, {0, 3, 0, 0}).add(7, {'d', 'e', ' ', 36, 4, 23}).bytes();
    bss.elements = Elements().add(0, {'l', 'a', 'b'}).add(1, kOfdm).bytes();
    bss.signalMbm = -5250;
    bss.beaconInterval = 200;
    bss.capability = 0x0001;
    const std::vector<nl80211::SurveyEntry> survey{{5180, -97, false}, {5180, -93, true}, {2412, -90, true}};
    wifi::ScannedNetwork n = nl80211::scannedNetwork(bss, survey);
    EXPECT_EQ(n.bssid, "02:aa:bb:cc:dd:ee");
    EXPECT_EQ(n.ssid, "lab");
    EXPECT_EQ(n.informationElements, bss.beaconElements);
    EXPECT_EQ(n.countryCode, "DE");
    EXPECT_EQ(n.rssi, -53);  // -52.5 dBm, rounded away from zero
    EXPECT_EQ(n.noise, -93);  // the reading of the channel in use
    EXPECT_EQ(n.beaconInterval, 200);
    EXPECT_EQ(n.channel, (wifi::Channel{36, 2, 1}));
    EXPECT_EQ(raw(n.phyModes), (std::set<int>{1}));
    EXPECT_EQ(raw(n.securities), (std::set<int>{0}));

    // Only a probe response heard: its elements; an all-zero name is hidden.
    auto probed = bssOn(2437);
    probed.elements = Elements().add(0, {0, 0, 0, 0}).add(1, kDsss).add(61, test::htOp(6, 0x07)).bytes();
    n = nl80211::scannedNetwork(probed, {});
    EXPECT_EQ(n.informationElements, probed.elements);
    EXPECT_FALSE(n.ssid);
    EXPECT_EQ(n.rssi, 0);
    EXPECT_EQ(n.noise, 0);
    EXPECT_EQ(n.channel, (wifi::Channel{6, 1, 2}));

    // No elements at all, on a frequency outside the three bands.
    n = nl80211::scannedNetwork(bssOn(58320), {});
    EXPECT_FALSE(n.informationElements);
    EXPECT_FALSE(n.channel);
    EXPECT_TRUE(n.phyModes.empty());
}

using namespace test::kernel;

nl::GenlMessage genlOf(const Octets& bytes) {
    nl::GenlMessage g;
    nl::forEachMessage(bytes, [&](const nl::Message& m) { g = *nl::parseGenl(m.payload); });
    return g;
}

Attr freq(std::uint32_t mhz, std::vector<Attr> flags = {}) {
    flags.insert(flags.begin(), u32(NL80211_FREQUENCY_ATTR_FREQ, mhz));
    return nest(0, flags);
}

TEST(Nl80211Mapping, SupportedChannelsOnePerWidth) {
    const Octets he6{0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // 40/80 and 160 MHz in 5/6 GHz
    auto stationHe = [](const Octets& phy) {
        return nest(NL80211_BAND_ATTR_IFTYPE_DATA,
                    {nest(0, {nest(NL80211_BAND_IFTYPE_ATTR_IFTYPES, {flag(NL80211_IFTYPE_STATION)}),
                              bytes(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY, phy)})});
    };
    const Octets msg = genl(kFamily, NL80211_CMD_NEW_WIPHY, NLM_F_MULTI, 1, kPort,
        {u32(NL80211_ATTR_WIPHY, 0), str(NL80211_ATTR_WIPHY_NAME, "phy0"),
         nest(NL80211_ATTR_WIPHY_BANDS,
              {nest(NL80211_BAND_2GHZ, {u16(NL80211_BAND_ATTR_HT_CAPA, 0x0002),
                                        nest(NL80211_BAND_ATTR_FREQS, {freq(2412), freq(2467, {flag(NL80211_FREQUENCY_ATTR_NO_HT40_MINUS), flag(NL80211_FREQUENCY_ATTR_NO_HT40_PLUS)}),
                                                                       freq(2484)})}),
               nest(NL80211_BAND_5GHZ, {u16(NL80211_BAND_ATTR_HT_CAPA, 0x0002), u32(NL80211_BAND_ATTR_VHT_CAPA, 0x00000004),
                                        nest(NL80211_BAND_ATTR_FREQS, {freq(5180), freq(5260, {flag(NL80211_FREQUENCY_ATTR_NO_160MHZ)}),
                                                                       freq(5320, {flag(NL80211_FREQUENCY_ATTR_DISABLED)}),
                                                                       freq(5825), freq(5745, {flag(NL80211_FREQUENCY_ATTR_NO_80MHZ)})})}),
               nest(NL80211_BAND_60GHZ, {nest(NL80211_BAND_ATTR_FREQS, {freq(58320)})}),
               nest(NL80211_BAND_6GHZ, {stationHe(he6), nest(NL80211_BAND_ATTR_FREQS, {freq(5955), freq(7115), freq(5935)})})})});
    nl80211::WiphyInfo w;
    ASSERT_TRUE(nl80211::mergeWiphy(w, genlOf(msg)));
    const std::vector<wifi::Channel> want{
        {1, 1, 1}, {1, 1, 2}, {12, 1, 1}, {14, 1, 1},                       // 12 may not widen; 14 has no 40 MHz
        {36, 2, 1}, {36, 2, 2}, {36, 2, 3}, {36, 2, 4},                    // VHT with 160 MHz
        {52, 2, 1}, {52, 2, 2}, {52, 2, 3},                                // 160 MHz forbidden here
        {149, 2, 1}, {149, 2, 2},                                          // 80 MHz forbidden, so 160 too
        {165, 2, 1}, {165, 2, 2}, {165, 2, 4},                             // the plan has 165 in 149-177, not in an 80 MHz block
        {1, 3, 1}, {1, 3, 2}, {1, 3, 3}, {1, 3, 4}, {2, 3, 1}, {233, 3, 1},
    };
    EXPECT_EQ(nl80211::supportedChannels(w), want);

    // Without HT, VHT or HE a radio lists 20 MHz only.
    nl80211::WiphyInfo plain;
    plain.index = 1;
    plain.bands[NL80211_BAND_5GHZ].frequencies[5180] = {5180};
    EXPECT_EQ(nl80211::supportedChannels(plain), (std::vector<wifi::Channel>{{36, 2, 1}}));
}

TEST(Nl80211Mapping, ActivePhyModeOfTheTransmitRate) {
    using nl80211::RateInfo;
    using nl80211::RateKind;
    struct Case {
        std::optional<RateInfo> rate;
        int band;
        PhyMode mode;
    };
    const Case cases[] = {
        {std::nullopt, 1, PhyMode::None},
        {RateInfo{11.0, RateKind::Legacy}, 1, PhyMode::B},
        {RateInfo{5.5, RateKind::Legacy}, 1, PhyMode::B},
        {RateInfo{54.0, RateKind::Legacy}, 1, PhyMode::G},
        {RateInfo{24.0, RateKind::Legacy}, 2, PhyMode::A},
        {RateInfo{std::nullopt, RateKind::Legacy}, 0, PhyMode::None},
        {RateInfo{300.0, RateKind::HT}, 1, PhyMode::N},
        {RateInfo{866.7, RateKind::VHT}, 2, PhyMode::AC},
        {RateInfo{1201.0, RateKind::HE}, 3, PhyMode::AX},
        {RateInfo{5764.7, RateKind::EHT}, 3, PhyMode::BE},
    };
    for (const auto& c : cases) EXPECT_EQ(nl80211::activePhyMode(c.rate, c.band), c.mode);
}

// Every real beacon and probe response of the scanner's captures: where the beacon parser names
// a generation or a security, the derived PHY modes and security types say the same, so the
// scanner's fallback labels can never contradict the elements.
TEST(Nl80211Mapping, DerivationAgreesWithTheBeaconParserOnRealCaptures) {
    const auto corpus = test::uniqueBuffers(test::loadElementCorpus(test::fixture("scanner")));
    ASSERT_GT(corpus.size(), 20u);
    const std::map<std::string, Security> securityOf{
        {"WPA2 Personal", Security::WPA2Personal},       {"WPA3 Personal", Security::WPA3Personal},
        {"WPA2/WPA3 Personal", Security::WPA3Transition}, {"WPA2 Enterprise", Security::WPA2Enterprise},
        {"WPA3 Enterprise (192-bit)", Security::WPA3Enterprise}, {"OWE", Security::OWE}};
    int phyChecked = 0, securityChecked = 0;
    for (const auto& buffer : corpus) {
        SCOPED_TRACE(buffer.file + " frame " + std::to_string(buffer.frame));
        // Beacons in 2.4 GHz carry the DS Parameter Set; the others are taken as 5 GHz ones.
        const bool has24 = beacon::walkElements(buffer.elements).elements.has(beacon::element(3));
        const int band = has24 ? 1 : 2;
        const BeaconDetails d = parseBeacon(buffer.elements, std::nullopt, has24 ? "2.4" : "5");
        wifi::ScannedNetwork n;
        n.phyModes = nl80211::phyModesOf(buffer.elements, band);
        n.securities = nl80211::securitiesOf(buffer.elements, 0x0011);
        if (d.phy) {
            EXPECT_EQ(scan::advertisedPHY(n, has24 ? "2.4" : "5"), d.phy);
            ++phyChecked;
        }
        if (d.security) {
            const std::string label(*d.security);
            ASSERT_TRUE(securityOf.count(label)) << label;
            EXPECT_TRUE(n.supportsSecurity(securityOf.at(label))) << label;
            ++securityChecked;
        }
    }
    EXPECT_GT(phyChecked, 10);
    EXPECT_GT(securityChecked, 10);
}

}  // namespace
}  // namespace ferrowave
