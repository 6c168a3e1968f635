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

// Checks the frequency-to-channel mapping in both directions. Bands are numbered 1, 2 and 3 for
// 2.4, 5 and 6 GHz. Each frequency that names a channel must map back to the same frequency.
// Frequencies off the grid, between the bands or outside them map to nothing.
TEST(Nl80211Mapping, FrequenciesAndChannels) {
    struct Case {
        std::uint32_t mhz;
        std::optional<BandChannel> channel;
    };
    // The arithmetic behind the table: 2412 = 2407 + 5·1, 5180 = 5000 + 5·36, 4920 = 4000 + 5·184
    // and 5955 = 5950 + 5·1. 5935 is the one 6 GHz entry off that step, numbered 2. 2407 would be
    // channel 0 and 2413 is off the 5 MHz step, so neither is a channel.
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
            // The round trip only runs for frequencies that map to a channel.
            EXPECT_EQ(nl80211::frequencyOfChannel(c.channel->number, c.channel->band), c.mhz);
        }
    }
    // Channel 0, channel 15 in 2.4 GHz, channel 234 in 6 GHz and the unknown band 4 have no
    // frequency.
    EXPECT_FALSE(nl80211::frequencyOfChannel(0, 1));
    EXPECT_FALSE(nl80211::frequencyOfChannel(15, 1));
    EXPECT_FALSE(nl80211::frequencyOfChannel(234, 3));
    EXPECT_FALSE(nl80211::frequencyOfChannel(36, 4));
}

// Turns a list of enum values into a set of their numbers, so the expectations below ignore order
// and count each value once.
std::set<int> raw(const auto& list) {
    std::set<int> s;
    for (auto v : list) s.insert(static_cast<int>(v));
    return s;
}

// Rate octets as the cases below put them into a Supported Rates element (1) or an Extended
// Supported Rates element (50).
const std::vector<std::uint8_t> kDsss{0x82, 0x84, 0x0B, 0x16};
const std::vector<std::uint8_t> kOfdm{0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};

// phyModesOf gets the PHY modes from an element buffer and a band. The expected numbers are enum
// values, and the case names pair them with generations: 1 a, 2 b, 3 g, 4 n, 5 ac, 6 ax, 7 be.
TEST(Nl80211Mapping, PhyModesFromElementsAndBand) {
    using test::Elements;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> elements;
        int band;
        std::set<int> modes;
    };
    // Element ids here are the 802.11 ones (42 ERP, 45 HT, 191 VHT; extension 35 HE, 108 EHT). An
    // ERP element turns CCK rates into b plus g. 6 GHz ignores rates and HT. Band 0 keeps only the
    // generations. In the last case the VHT element claims 40 octets but carries 2, so the walk
    // stops there. The HT element before it still counts, and band 2 alone still gives a.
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
        // Comparing sets rather than lists: the order in which modes are derived doesn't matter.
        EXPECT_EQ(raw(nl80211::phyModesOf(c.elements, c.band)), c.modes);
    }
}

// Builds an RSN element body: version 1, a group suite, one pairwise suite, the AKM count, one
// 00-0F-AC suite per given type, then the two capability octets, low octet first. The count is
// written as a 16-bit little-endian field whose high octet is zero.
std::vector<std::uint8_t> rsn(std::vector<std::uint8_t> akmTypes, std::uint16_t caps = 0) {
    std::vector<std::uint8_t> b{1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, static_cast<std::uint8_t>(akmTypes.size()), 0};
    for (auto t : akmTypes) b.insert(b.end(), {0x00, 0x0F, 0xAC, t});
    b.push_back(static_cast<std::uint8_t>(caps));
    b.push_back(static_cast<std::uint8_t>(caps >> 8));
    return b;
}
// Builds a vendor WPA element body under OUI 00-50-F2 type 1, with one group suite, one unicast
// suite and one AKM of the given type.
std::vector<std::uint8_t> wpa(std::uint8_t akm) {
    return {0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, akm};
}

// securitiesOf takes the elements and an optional capability field. 0x0011 sets the ESS and
// Privacy bits, 0x0001 only ESS. For the RSN capabilities, 0x0080 alone is "protection only
// capable" and 0x00C0 is "protection required", as the case names pair them.
TEST(Nl80211Mapping, SecuritiesFromRsnWpaAndPrivacy) {
    using test::Elements;
    constexpr std::uint16_t privacy = 0x0011, open = 0x0001;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> elements;
        std::uint16_t capability;
        std::set<int> securities;
    };
    // Two cases show that a malformed RSN element yields no security at all, not even open or WEP.
    // In one the AKM count says 3 but one suite follows; in the other the only AKM is outside
    // 00-0F-AC. Without a capability field the result is open.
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
        // A capability of zero in the table stands for an absent field and is passed as nullopt,
        // so a real capability of 0 can't be expressed here.
        if (c.capability) capability = c.capability;
        EXPECT_EQ(raw(nl80211::securitiesOf(c.elements, capability)), c.securities);
    }
}

// A BSS with a fixed BSSID on the given frequency. All other fields keep their defaults, so cases
// set only what they test.
nl80211::BssInfo bssOn(std::uint32_t mhz) {
    nl80211::BssInfo b;
    b.bssid = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    b.frequency = mhz;
    return b;
}

// scannedNetwork merges a BSS's beacon and probe-response buffers. The elements, country, channel
// and modes come from the beacon buffer. The name comes from the probe response, because the
// beacon's is empty.
TEST(Nl80211Mapping, ScannedNetworkTakesTheBeaconsElements) {
    using test::Elements;
    // A hidden network: its beacon has an empty name and a TIM; our probe response named it.
    auto bss = bssOn(5180);
    bss.beaconElements = Elements().add(0, {}).add(1, kOfdm).add(5, {0, 3, 0, 0}).add(7, {'d', 'e', ' ', 36, 4, 23}).bytes();
    bss.elements = Elements().add(0, {'l', 'a', 'b'}).add(1, kOfdm).bytes();
    bss.signalMbm = -5250;
    bss.beaconInterval = 200;
    bss.capability = 0x0001;
    // Two readings for 5180: only the one flagged true may supply the noise. The 2412 reading
    // belongs to another channel and is ignored.
    const std::vector<nl80211::SurveyEntry> survey{{5180, -97, false}, {5180, -93, true}, {2412, -90, true}};
    wifi::ScannedNetwork n = nl80211::scannedNetwork(bss, survey);
    EXPECT_EQ(n.bssid, "02:aa:bb:cc:dd:ee");
    EXPECT_EQ(n.ssid, "lab");
    EXPECT_EQ(n.informationElements, bss.beaconElements);
    EXPECT_EQ(n.countryCode, "DE");
    EXPECT_EQ(n.rssi, -53);  // -52.5 dBm, rounded away from zero
    EXPECT_EQ(n.noise, -93);  // the reading of the channel in use
    EXPECT_EQ(n.beaconInterval, 200);
    // Width 1 is 20 MHz: the beacon carries no HT or VHT operation element to widen the channel.
    EXPECT_EQ(n.channel, (wifi::Channel{36, 2, 1}));
    EXPECT_EQ(raw(n.phyModes), (std::set<int>{1}));
    EXPECT_EQ(raw(n.securities), (std::set<int>{0}));

    // Only a probe response heard: its elements; an all-zero name is hidden.
    auto probed = bssOn(2437);
    // The HT Operation element from htOp(6, 0x07) is expected to make channel 6 a 40 MHz channel
    // (width 2), more than 2437 alone implies.
    probed.elements = Elements().add(0, {0, 0, 0, 0}).add(1, kDsss).add(61, test::htOp(6, 0x07)).bytes();
    n = nl80211::scannedNetwork(probed, {});
    EXPECT_EQ(n.informationElements, probed.elements);
    EXPECT_FALSE(n.ssid);
    // With no signal and an empty survey, RSSI and noise stay 0.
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

// Keeps the generic netlink message of the last netlink message in the bytes. genl() builds
// exactly one, so that is the one returned.
nl::GenlMessage genlOf(const Octets& bytes) {
    nl::GenlMessage g;
    nl::forEachMessage(bytes, [&](const nl::Message& m) { g = *nl::parseGenl(m.payload); });
    return g;
}

// A radio's channels as the kernel's split wiphy dump sends them: the band's capabilities in one
// message, then one message per channel, each entry numbered by its place in the band.
struct BandPlan {
    std::uint16_t band;
    std::vector<Attr> capabilities;
    // Channels in band order. Each one's index becomes its entry number in the dump.
    std::vector<std::pair<std::uint32_t, std::vector<Attr>>> channels;  // frequency, flags
};
// Feeds mergeWiphy as a split dump would. For each band it sends one capabilities message, then
// one message per channel, so a band of three channels takes four messages. Each message repeats
// wiphy 0, "phy0" and generation 7, and every merge must succeed.
nl80211::WiphyInfo splitDump(const std::vector<BandPlan>& bands) {
    nl80211::WiphyInfo w;
    auto add = [&w](std::vector<Attr> bandAttrs, std::uint16_t band) {
        const Octets m = genl(kFamily, NL80211_CMD_NEW_WIPHY, NLM_F_MULTI, 1, kPort,
                              {u32(NL80211_ATTR_WIPHY, 0), str(NL80211_ATTR_WIPHY_NAME, "phy0"), u32(NL80211_ATTR_GENERATION, 7),
                               nest(NL80211_ATTR_WIPHY_BANDS, {nest(band, bandAttrs)})});
        EXPECT_TRUE(nl80211::mergeWiphy(w, genlOf(m)));
    };
    for (const auto& b : bands) {
        add(b.capabilities, b.band);
        for (std::size_t i = 0; i < b.channels.size(); ++i) {
            std::vector<Attr> f{u32(NL80211_FREQUENCY_ATTR_FREQ, b.channels[i].first)};
            f.insert(f.end(), b.channels[i].second.begin(), b.channels[i].second.end());
            // The entry is nested under its index within the band, not under 0. Entries spread
            // over many messages keep distinct numbers.
            add({nest(NL80211_BAND_ATTR_FREQS, {nest(static_cast<std::uint16_t>(i), f)})}, b.band);
        }
    }
    return w;
}

// supportedChannels turns a merged wiphy into (number, band, width) entries. Width 1 to 4 is 20,
// 40, 80 and 160 MHz. One dump carries three bands to check they don't affect each other.
TEST(Nl80211Mapping, SupportedChannelsAreThoseTheKernelAccepts) {
    const Attr noIr = flag(NL80211_FREQUENCY_ATTR_NO_IR), radar = flag(NL80211_FREQUENCY_ATTR_RADAR);
    const Attr minus = flag(NL80211_FREQUENCY_ATTR_NO_HT40_MINUS), plus = flag(NL80211_FREQUENCY_ATTR_NO_HT40_PLUS);
    const Attr no80 = flag(NL80211_FREQUENCY_ATTR_NO_80MHZ), no160 = flag(NL80211_FREQUENCY_ATTR_NO_160MHZ);
    const Attr disabled = flag(NL80211_FREQUENCY_ATTR_DISABLED);
    // HT 20/40, VHT with 160 MHz; HE 40/80 and 160 MHz for 6 GHz.
    const std::vector<Attr> caps5{u16(NL80211_BAND_ATTR_HT_CAPA, 0x0002), u32(NL80211_BAND_ATTR_VHT_CAPA, 0x00000004)};
    const std::vector<Attr> caps6{nest(NL80211_BAND_ATTR_IFTYPE_DATA,
                                       {nest(0, {nest(NL80211_BAND_IFTYPE_ATTR_IFTYPES, {flag(NL80211_IFTYPE_STATION)}),
                                                 bytes(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY, {0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})})})};
    // 2.4 GHz as a US radio has it: 1 to 11, 12 and 13 disabled, 14 absent; the HT40 flags as
    // cfg80211 derives them from the neighbours that exist.
    BandPlan b24{NL80211_BAND_2GHZ, {u16(NL80211_BAND_ATTR_HT_CAPA, 0x0002)}, {}};
    // Frequency 2407 + 5·ch. Channels below 5 can't pair downwards and those above 7 can't pair
    // upwards. So 9 at 40 MHz must use 5 below, and 1 must use 5 above.
    for (int ch = 1; ch <= 13; ++ch) {
        std::vector<Attr> f;
        if (ch >= 12) f.push_back(disabled);
        if (ch < 5) f.push_back(minus);
        if (ch > 7) f.push_back(plus);
        b24.channels.push_back({2407 + 5 * ch, f});
    }
    // 5 GHz of a US radio: 36-64, 100-144, 149-165 (DFS from 52 to 144); nothing above 165.
    BandPlan us5{NL80211_BAND_5GHZ, caps5, {}};
    for (int ch : {36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 144, 149, 153, 157, 161, 165}) {
        std::vector<Attr> f;
        // DFS channels carry NO_IR and RADAR but stay enabled, so they are still expected at every
        // width (52 at 80 MHz).
        if (ch >= 52 && ch <= 144) f.insert(f.end(), {noIr, radar});
        // 165 is the top of the plan: flags forbid 40 MHz above, 80 and 160.
        if (ch == 165) f.insert(f.end(), {plus, no80, no160});
        us5.channels.push_back({5000 + 5 * ch, f});
    }
    // An EU radio: no 144 (140 has no partner), 149-165 disabled, and one firmware-disabled
    // channel (56) in the middle of a block.
    BandPlan eu5{NL80211_BAND_5GHZ, caps5, {}};
    for (int ch : {36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165}) {
        std::vector<Attr> f;
        // 56 is disabled in the middle of 52-64. That removes 40 MHz on 52/56, 80 MHz on 52-64 and
        // 160 MHz on 36-64.
        if (ch >= 149 || ch == 56) f.push_back(disabled);
        if (ch == 140) f.insert(f.end(), {plus, no80, no160});
        eu5.channels.push_back({5000 + 5 * ch, f});
    }
    // 6 GHz channels 1, 5, 9 … 29 make a full 160 MHz block; 233 is alone at 20 MHz.
    BandPlan b6{NL80211_BAND_6GHZ, caps6, {{5955, {}}, {5975, {}}, {5995, {}}, {6015, {}}, {6035, {}}, {6055, {}}, {6075, {}}, {6095, {}}, {7115, {}}}};

    const auto us = nl80211::supportedChannels(splitDump({b24, us5, b6}));
    const auto eu = nl80211::supportedChannels(splitDump({eu5}));
    // An exact match on number, band and width.
    const auto has = [](const std::vector<wifi::Channel>& list, int number, int band, int width) {
        return std::find(list.begin(), list.end(), wifi::Channel{number, band, width}) != list.end();
    };
    struct Case {
        const char* name;
        const std::vector<wifi::Channel>* list;
        wifi::Channel channel;
        bool listed;
    };
    const Case cases[] = {
        {"1 at 40 MHz: secondary above, 5 exists", &us, {1, 1, 2}, true},
        {"7 at 40 MHz: the plan puts the secondary above, on 11", &us, {7, 1, 2}, true},
        {"9 at 40 MHz: below, on 5", &us, {9, 1, 2}, true},
        {"11 at 20 MHz", &us, {11, 1, 1}, true},
        {"12 is disabled", &us, {12, 1, 1}, false},
        {"US 36 at 160 MHz: all of 36-64 enabled", &us, {36, 2, 4}, true},
        {"US 52 at 80 MHz, DFS but enabled", &us, {52, 2, 3}, true},
        {"US 140 at 40 MHz: 144 exists", &us, {140, 2, 2}, true},
        {"US 161 at 80 MHz: 149-161", &us, {161, 2, 3}, true},
        {"US 165 at 20 MHz", &us, {165, 2, 1}, true},
        {"US 165 at 40 MHz: no channel 169", &us, {165, 2, 2}, false},
        {"US 149 at 160 MHz: 169-177 missing", &us, {149, 2, 4}, false},
        {"US 161 at 160 MHz: 169-177 missing", &us, {161, 2, 4}, false},
        {"EU 140 at 40 MHz: no channel 144", &eu, {140, 2, 2}, false},
        {"EU 136 at 40 MHz: 132+136", &eu, {136, 2, 2}, true},
        {"EU 100 at 160 MHz", &eu, {100, 2, 4}, true},
        {"EU 52 at 40 MHz: 56 disabled", &eu, {52, 2, 2}, false},
        {"EU 64 at 80 MHz: 56 disabled", &eu, {64, 2, 3}, false},
        {"EU 36 at 160 MHz: 56 disabled", &eu, {36, 2, 4}, false},
        {"EU 44 at 80 MHz: 36-48", &eu, {44, 2, 3}, true},
        {"EU 149 is disabled", &eu, {149, 2, 1}, false},
        {"6 GHz 1 at 160 MHz: 1-29", &us, {1, 3, 4}, true},
        {"6 GHz 233 at 20 MHz", &us, {233, 3, 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(has(*c.list, c.channel.number, c.channel.band, c.channel.width), c.listed);
    }
    // One entry per channel and width, in band, number and width order.
    EXPECT_TRUE(std::is_sorted(us.begin(), us.end(), [](const wifi::Channel& a, const wifi::Channel& b) {
        return std::tie(a.band, a.number, a.width) < std::tie(b.band, b.number, b.width);
    }));
    EXPECT_EQ(std::adjacent_find(us.begin(), us.end()), us.end());
}

TEST(Nl80211Mapping, SupportedChannelsFollowCapabilitiesAndFlags) {
    const auto freq = [](std::uint32_t mhz, std::vector<Attr> flags = {}) { return std::pair{mhz, std::move(flags)}; };
    const Octets he6{0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // 40/80 and 160 MHz in 5/6 GHz
    const std::vector<Attr> stationHe{nest(NL80211_BAND_ATTR_IFTYPE_DATA,
                                           {nest(0, {nest(NL80211_BAND_IFTYPE_ATTR_IFTYPES, {flag(NL80211_IFTYPE_STATION)}),
                                                     bytes(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY, he6)})})};
    // Frequencies come out of channel order (12 before 8) to show the result is sorted anyway. 14
    // (2484) and 12, which forbids both HT40 directions, stay at 20 MHz.
    const BandPlan b24{NL80211_BAND_2GHZ, {u16(NL80211_BAND_ATTR_HT_CAPA, 0x0002)},
                       {freq(2412), freq(2432), freq(2467, {flag(NL80211_FREQUENCY_ATTR_NO_HT40_MINUS), flag(NL80211_FREQUENCY_ATTR_NO_HT40_PLUS)}),
                        freq(2447), freq(2484)}};
    // 5320 (channel 64) is disabled, which cuts 160 MHz on 36-48 and 80 MHz on 52-56 and leaves 60
    // at 20 MHz. NO_80MHZ on 5745 removes 80 MHz from the whole 149-161 block.
    const BandPlan b5{NL80211_BAND_5GHZ, {u16(NL80211_BAND_ATTR_HT_CAPA, 0x0002), u32(NL80211_BAND_ATTR_VHT_CAPA, 0x00000004)},
                      {freq(5180), freq(5200), freq(5220), freq(5240), freq(5260, {flag(NL80211_FREQUENCY_ATTR_NO_160MHZ)}), freq(5280),
                       freq(5300), freq(5320, {flag(NL80211_FREQUENCY_ATTR_DISABLED)}), freq(5745, {flag(NL80211_FREQUENCY_ATTR_NO_80MHZ)}),
                       freq(5765), freq(5785), freq(5805)}};
    // A 60 GHz band contributes nothing: 58320 MHz has no channel number.
    const BandPlan b60{NL80211_BAND_60GHZ, {}, {freq(58320)}};
    // 5935 is listed last yet sorts as 6 GHz channel 2, which is expected at 20 MHz only. 1 and 5
    // pair for 40 MHz, but without 9 and 13 there is no 80 MHz.
    const BandPlan b6{NL80211_BAND_6GHZ, stationHe, {freq(5955), freq(5975), freq(7115), freq(5935)}};
    const std::vector<wifi::Channel> want{
        {1, 1, 1}, {1, 1, 2}, {5, 1, 1}, {8, 1, 1}, {12, 1, 1}, {14, 1, 1},  // 8 and 12 lack a partner; 14 has no 40 MHz
        {36, 2, 1}, {36, 2, 2}, {36, 2, 3},                                // 160 MHz: 5320 disabled
        {40, 2, 1}, {40, 2, 2}, {40, 2, 3}, {44, 2, 1}, {44, 2, 2}, {44, 2, 3}, {48, 2, 1}, {48, 2, 2}, {48, 2, 3},
        {52, 2, 1}, {52, 2, 2}, {56, 2, 1}, {56, 2, 2},                    // 80 MHz: 5320 disabled
        {60, 2, 1},
        {149, 2, 1}, {149, 2, 2}, {153, 2, 1}, {153, 2, 2}, {157, 2, 1}, {157, 2, 2}, {161, 2, 1}, {161, 2, 2},  // 80 MHz forbidden on 149
        {1, 3, 1}, {1, 3, 2}, {2, 3, 1}, {5, 3, 1}, {5, 3, 2}, {233, 3, 1},
    };
    EXPECT_EQ(nl80211::supportedChannels(splitDump({b24, b5, b60, b6})), want);

    // Without HT, VHT or HE a radio lists 20 MHz only.
    const BandPlan plain{NL80211_BAND_5GHZ, {}, {freq(5180), freq(5200)}};
    // Without HT, VHT or HE a radio lists 20 MHz only.
    EXPECT_EQ(nl80211::supportedChannels(splitDump({plain})), (std::vector<wifi::Channel>{{36, 2, 1}, {40, 2, 1}}));
}

// The widths a band's capabilities open, by the kernel's rule: HT for 40 MHz, VHT for 80 and
// 160 MHz. A radio whose HE capabilities claim widths that HT or VHT do not, or whose HT says it
// is 40 MHz intolerant, has those channels refused by the kernel when the recording sets them.
TEST(Nl80211Mapping, WidthsFollowTheCapabilitiesTheKernelAsks) {
    // A station HE capability whose first PHY octet the case chooses; the other ten octets are
    // zero.
    const auto he = [](std::uint8_t phy0) {
        return nest(NL80211_BAND_ATTR_IFTYPE_DATA,
                    {nest(0, {nest(NL80211_BAND_IFTYPE_ATTR_IFTYPES, {flag(NL80211_IFTYPE_STATION)}),
                              bytes(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY, {phy0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})})});
    };
    const Attr ht = u16(NL80211_BAND_ATTR_HT_CAPA, 0x0002);
    const Attr htIntolerant = u16(NL80211_BAND_ATTR_HT_CAPA, 0x4002);  // 20/40 supported, 40 MHz intolerant
    const auto vht = [](std::uint32_t capa) { return u32(NL80211_BAND_ATTR_VHT_CAPA, capa); };
    // struct ieee80211_vht_mcs_info: rx map, rx highest, tx map, tx highest (bit 13: extended
    // NSS BW capable), little-endian.
    const auto mcs = [](bool extNssCapable) {
        // The eighth octet is the high octet of the tx highest field, so 0x20 sets its bit 13 (1
        // << 13 = 0x2000).
        return bytes(NL80211_BAND_ATTR_VHT_MCS_SET, {0xFA, 0xFF, 0, 0, 0xFA, 0xFF, 0, static_cast<std::uint8_t>(extNssCapable ? 0x20 : 0)});
    };
    struct Case {
        const char* name;
        std::uint16_t band;
        std::vector<Attr> capabilities;
        std::vector<int> widths;  // of channel 36 in 5 GHz, of channel 1 in 2.4 GHz
        bool ht;                  // 20 MHz is set with HT (else without)
    };
    // HE alone opens no width beyond 20 MHz. VHT width set 1 (0x4) and 2 (0x8) open 160 MHz, the
    // reserved set 3 (0xC) doesn't. Extended NSS BW (0x40000000) opens 160 MHz only with the MCS
    // bit. Intolerance removes 40 MHz but keeps 80 and 160.
    const Case cases[] = {
        {"5 GHz, HT and HE with 40, 80 and 160 MHz, no VHT", NL80211_BAND_5GHZ, {ht, he(0x0C)}, {1, 2}, true},
        {"5 GHz, HE alone", NL80211_BAND_5GHZ, {he(0x0C)}, {1}, false},
        {"5 GHz, VHT without 160 MHz, HE with it", NL80211_BAND_5GHZ, {ht, vht(0), mcs(false), he(0x0C)}, {1, 2, 3}, true},
        {"5 GHz, VHT 160 MHz", NL80211_BAND_5GHZ, {ht, vht(0x4), mcs(false)}, {1, 2, 3, 4}, true},
        {"5 GHz, VHT 160 and 80+80 MHz", NL80211_BAND_5GHZ, {ht, vht(0x8), mcs(false)}, {1, 2, 3, 4}, true},
        {"5 GHz, VHT width set 3 (reserved)", NL80211_BAND_5GHZ, {ht, vht(0xC), mcs(false)}, {1, 2, 3}, true},
        {"5 GHz, extended NSS BW, and the MCS set says it counts", NL80211_BAND_5GHZ, {ht, vht(0x40000000), mcs(true)}, {1, 2, 3, 4}, true},
        {"5 GHz, extended NSS BW the MCS set does not vouch for", NL80211_BAND_5GHZ, {ht, vht(0x40000000), mcs(false)}, {1, 2, 3}, true},
        {"5 GHz, 40 MHz intolerant", NL80211_BAND_5GHZ, {htIntolerant, vht(0x4), mcs(false)}, {1, 3, 4}, true},
        {"2.4 GHz, HT 20/40", NL80211_BAND_2GHZ, {ht}, {1, 2}, true},
        {"2.4 GHz, 40 MHz intolerant", NL80211_BAND_2GHZ, {htIntolerant, he(0x02)}, {1}, true},
        {"2.4 GHz, HE alone", NL80211_BAND_2GHZ, {he(0x02)}, {1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BandPlan plan{c.band, c.capabilities, {}};
        // 5180-5320 in 20 MHz steps is channels 36-64, enough for 36 at 160 MHz. 2412-2432 in 5
        // MHz steps is channels 1-5, enough for 1 at 40 MHz.
        if (c.band == NL80211_BAND_5GHZ)
            for (std::uint32_t mhz = 5180; mhz <= 5320; mhz += 20) plan.channels.push_back({mhz, {}});
        else
            for (std::uint32_t mhz = 2412; mhz <= 2432; mhz += 5) plan.channels.push_back({mhz, {}});
        const int number = c.band == NL80211_BAND_5GHZ ? 36 : 1;
        const int band = c.band == NL80211_BAND_5GHZ ? 2 : 1;
        std::vector<int> widths;
        for (const auto& ch : nl80211::supportedChannels(splitDump({plan})))
            if (ch.number == number && ch.band == band) widths.push_back(ch.width);
        EXPECT_EQ(widths, c.widths);
        // bandHasHt is asked of a fresh dump of the same plan. It follows only the HT capability,
        // not the widths.
        EXPECT_EQ(nl80211::bandHasHt(splitDump({plan}), band), c.ht);
    }
    // A band the radio does not have has no HT either.
    EXPECT_FALSE(nl80211::bandHasHt(splitDump({BandPlan{NL80211_BAND_2GHZ, {u16(NL80211_BAND_ATTR_HT_CAPA, 0x0002)}, {}}}), 2));
}

// activePhyMode names the mode of a transmit rate in a band. An absent rate, or a legacy rate
// without a known bitrate, gives None in every band. Legacy rates give B or G in 2.4 GHz by their
// speed, and A in 5 GHz.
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
        {RateInfo{std::nullopt, RateKind::Legacy}, 1, PhyMode::None},  // the kernel could not tell the bitrate
        {RateInfo{std::nullopt, RateKind::Legacy}, 2, PhyMode::None},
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
    // The corpus must hold more than 20 distinct buffers, so a fixture that fails to load stops
    // the test.
    const auto corpus = test::uniqueBuffers(test::loadElementCorpus(test::fixture("scanner")));
    ASSERT_GT(corpus.size(), 20u);
    // The beacon parser's security labels and the types they must match. A label missing here
    // fails the case at the ASSERT below.
    const std::map<std::string, Security> securityOf{
        {"WPA2 Personal", Security::WPA2Personal},       {"WPA3 Personal", Security::WPA3Personal},
        {"WPA2/WPA3 Personal", Security::WPA3Transition}, {"WPA2 Enterprise", Security::WPA2Enterprise},
        {"WPA3 Enterprise (192-bit)", Security::WPA3Enterprise}, {"OWE", Security::OWE}};
    int phyChecked = 0, securityChecked = 0;
    for (const auto& buffer : corpus) {
        SCOPED_TRACE(buffer.file + " frame " + std::to_string(buffer.frame));
        // Beacons in 2.4 GHz carry the DS Parameter Set; the others are taken as 5 GHz ones.
        const bool has24 = beacon::walkElements(buffer.elements).elements.has(beacon::element(3));
        // Band 2 is assumed whenever the DS Parameter Set element (3) is absent.
        const int band = has24 ? 1 : 2;
        const BeaconDetails d = parseBeacon(buffer.elements, std::nullopt, has24 ? "2.4" : "5");
        wifi::ScannedNetwork n;
        n.phyModes = nl80211::phyModesOf(buffer.elements, band);
        // Privacy is always claimed, so a buffer without RSN or WPA derives WEP.
        n.securities = nl80211::securitiesOf(buffer.elements, 0x0011);
        if (d.phy) {
            // advertisedPHY, applied to the derived modes, must give the parser's PHY label.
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
    // More than ten checks of each kind, so the test can't pass while checking almost nothing.
    EXPECT_GT(phyChecked, 10);
    EXPECT_GT(securityChecked, 10);
}

}  // namespace
}  // namespace ferrowave
