// The element walk and the per-field rules of the beacon parser, case by case.
#include <gtest/gtest.h>

#include "ieee80211/Beacon.h"
#include "tests/ieee80211/ElementBuilder.h"

namespace ferrowave {
namespace {

using test::Elements;
using Octets = std::vector<std::uint8_t>;

// Wraps parseBeacon over a builder's octets. The primary channel and band default to unset, and
// only PhyGeneration passes a band of its own.
BeaconDetails parse(const Elements& e, std::optional<int> primary = std::nullopt,
                    std::optional<std::string_view> band = std::nullopt) {
    return parseBeacon(e.span(), primary, band);
}

// RSN body: version 1, CCMP group, one CCMP pairwise, the given AKM suites, optional capabilities.
Octets rsn(const std::vector<Octets>& akms, std::optional<std::uint16_t> caps = std::nullopt) {
    // The AKM count sits at offsets 12-13 and the first AKM at 14, so the truncation cases below
    // cut at known points. For example, rsn({akm(2)}, 0x000C) comes to 12 + 2 + 4 + 2 = 20 octets.
    Octets b{0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04};
    // The AKM count is written low octet first with a zero high octet, so up to 255 suites can be
    // listed.
    b.push_back(static_cast<std::uint8_t>(akms.size()));
    b.push_back(0);
    for (const auto& a : akms) b.insert(b.end(), a.begin(), a.end());
    if (caps) {
        // Capabilities go low octet first: 0x00C0 becomes C0 00, which puts both bits 0x80 and
        // 0x40 in the first octet.
        b.push_back(*caps & 0xFF);
        b.push_back(*caps >> 8);
    }
    return b;
}
// A suite selector under OUI 00-0F-AC. The type is the suite number that the security cases below
// vary.
Octets akm(std::uint8_t type) { return {0x00, 0x0F, 0xAC, type}; }

TEST(BeaconWalk, WalkReportsWhetherTheBufferWasConsumedExactly) {
    struct Case {
        const char* name;
        Octets bytes;
        bool exact;
        std::size_t count;
    };
    // In {0,0,7} one empty element is followed by a lone octet with no length, so the walk counts
    // one element and is not exact. In {0,1,'x',7,9,'U','S'} the second element claims 9 octets
    // but only 2 remain, so it is not counted. {0,0,255,0} shows that zero-length bodies count,
    // even under id 255.
    const Case cases[] = {
        {"empty", {}, true, 0},
        {"two whole elements", {0, 2, 'h', 'i', 5, 2, 0, 3}, true, 2},
        {"stray octet at the end", {0, 0, 7}, false, 1},
        {"body runs past the end", {0, 1, 'x', 7, 9, 'U', 'S'}, false, 1},
        {"zero-length elements", {0, 0, 255, 0}, true, 2},
    };
    for (const auto& c : cases) {
        auto walk = beacon::walkElements(c.bytes);
        EXPECT_EQ(walk.consumedExactly, c.exact) << c.name;
        EXPECT_EQ(walk.count, c.count) << c.name;
    }
}

TEST(BeaconWalk, ExtensionElementsAreKeptByExtensionIdAndLaterDuplicatesWin) {
    Elements e;
    // Element 7 comes twice, first with 'DE ' and then with 'FR '. The walk strips the extension
    // id 35 from its body, which leaves 3 octets. The final 255 has no body and so has no
    // extension id.
    e.add(7, {'D', 'E', ' '}).ext(35, {1, 2, 3}).add(7, {'F', 'R', ' '}).add(255, {});
    auto walk = beacon::walkElements(e.span());
    auto he = walk.elements.body(beacon::extension(35));
    ASSERT_TRUE(he);
    EXPECT_EQ(he->size(), 3u);
    EXPECT_EQ(*he->peek(), 1);
    EXPECT_TRUE(walk.elements.has(beacon::element(255)));  // the empty one stays a plain element
    // The second country element replaces the first, so the parsed code is FR and not DE.
    EXPECT_EQ(parseBeacon(e.span(), std::nullopt, std::nullopt).countryCode, "FR");
}

TEST(BeaconParser, NoElementsAtAllGivesTheEmptyRecord) {
    // An absent buffer and an empty span both give the default record, whatever primary and band
    // are passed.
    EXPECT_EQ(parseBeacon(std::nullopt, 36, "5"), BeaconDetails());
    EXPECT_EQ(parseBeacon(std::span<const std::uint8_t>(), 36, "5"), BeaconDetails());
}

TEST(BeaconParser, BufferWithoutACompleteElementStillSetsTheRoamingFlags) {
    // Neither buffer holds a whole element: {0x30} has no length octet and {7,3,'U','S'} is one
    // octet short. The expected record is the default one with the three roaming flags explicitly
    // false.
    for (const Octets& bytes : {Octets{0x30}, Octets{7, 3, 'U', 'S'}}) {
        BeaconDetails expected;
        expected.roamingR = expected.roamingK = expected.roamingV = false;
        EXPECT_EQ(parseBeacon(bytes, 1, "2.4"), expected);
    }
}

TEST(BeaconParser, TruncatedLastElementIsIgnoredAndEarlierOnesAreUsed) {
    Elements e;
    // raw() appends an element 48 header that claims 20 octets but carries only 2. The country and
    // TIM elements before it are still parsed, with "us" upper-cased, while security stays unset.
    e.add(7, {'u', 's', 0x20}).add(5, {0, 3, 0, 0}).raw({48, 20, 1, 0});
    auto d = parse(e);
    EXPECT_EQ(d.countryCode, "US");
    EXPECT_EQ(d.dtimPeriod, 3);
    EXPECT_FALSE(d.security);
}

TEST(BeaconParser, BasicRates) {
    struct Case {
        const char* name;
        Elements elements;
        std::vector<double> rates;
    };
    // Each octet is a rate in 500 kbps units, with 0x80 marking a basic rate. 0x82 is 2 × 0.5 = 1
    // Mbps and 0x8B is 11 × 0.5 = 5.5, while 0x0C lacks the bit and is skipped. In the third case
    // 0x98 gives 12 and 0xB0 gives 24, and the repeated 0x8C is listed once. The minimum is
    // compared with the first expected value.
    const Case cases[] = {
        {"802.11b basic set", Elements().add(1, {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24}), {1, 2, 5.5, 11}},
        {"membership selectors dropped", Elements().add(1, {0xFF, 0xFE, 0xFB, 0xFA, 0x8C, 0x81}), {6}},
        {"both elements, duplicate listed once", Elements().add(1, {0x8C, 0x98}).add(50, {0xB0, 0x8C}), {6, 12, 24}},
        {"no basic bit, no rate", Elements().add(1, {0x0C, 0x12}), {}},
        {"extended rates alone", Elements().add(50, {0xEC}), {54}},
    };
    for (const auto& c : cases) {
        auto d = parse(c.elements);
        EXPECT_EQ(d.basicRatesMbps.values(), c.rates) << c.name;
        if (c.rates.empty())
            EXPECT_FALSE(d.minBasicRateMbps) << c.name;
        else
            EXPECT_EQ(d.minBasicRateMbps, c.rates.front()) << c.name;
    }
}

TEST(BeaconParser, BssLoadCountryAndDtim) {
    struct Case {
        const char* name;
        Elements elements;
        std::optional<int> clients, util;
        std::optional<std::string> country;
        std::optional<int> dtim;
    };
    // The utilisation octet fits u × 100 / 255 rounded to nearest: 1 gives 0, 2 gives 1, 128 gives
    // 50 and 255 gives 100. The station count is the first two octets read little-endian. A
    // 3-octet body is enough, but 2 octets yield neither field. A country needs two letters plus a
    // third octet, whose value (0x04 or 0x20) does not matter. The DTIM period is the TIM body's
    // second octet.
    const Case cases[] = {
        {"utilisation 1", Elements().add(11, {0x34, 0x12, 1, 0, 0}), 0x1234, 0, {}, {}},
        {"utilisation 2", Elements().add(11, {0, 0, 2, 0, 0}), 0, 1, {}, {}},
        {"utilisation 128", Elements().add(11, {5, 0, 128}), 5, 50, {}, {}},
        {"utilisation 255", Elements().add(11, {0xFF, 0xFF, 255, 0, 0}), 65535, 100, {}, {}},
        {"BSS Load too short", Elements().add(11, {5, 0}), {}, {}, {}, {}},
        {"lower-case country", Elements().add(7, {'u', 's', 0x04}), {}, {}, "US", {}},
        {"digit in country", Elements().add(7, {'U', '1', 0x20}), {}, {}, {}, {}},
        {"non-ASCII country", Elements().add(7, {0xC3, 'S', 0x20}), {}, {}, {}, {}},
        {"country too short", Elements().add(7, {'U', 'S'}), {}, {}, {}, {}},
        {"DTIM period", Elements().add(5, {0, 2, 0, 0}), {}, {}, {}, 2},
        {"TIM too short", Elements().add(5, {0}), {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto d = parse(c.elements);
        EXPECT_EQ(d.clients, c.clients) << c.name;
        EXPECT_EQ(d.channelUtilPct, c.util) << c.name;
        EXPECT_EQ(d.countryCode, c.country) << c.name;
        EXPECT_EQ(d.dtimPeriod, c.dtim) << c.name;
    }
}

TEST(BeaconParser, RoamingFlags) {
    struct Case {
        const char* name;
        Elements elements;
        bool r, k, v;
    };
    // Bit 19 of extended capabilities is bit 3 of the third octet (2 × 8 + 3), mask 0x08. 0xF7
    // sets every other bit of that octet and gives false, and a 2-octet body has no third octet at
    // all. FT AKM type 4 in RSN sets roamingR without a mobility domain element.
    const Case cases[] = {
        {"none", Elements().add(0, {}), false, false, false},
        {"mobility domain", Elements().add(54, {0x34, 0x12, 0x01}), true, false, false},
        {"radio measurement", Elements().add(70, {0x72, 0, 0, 0, 0}), false, true, false},
        {"BSS transition bit 19", Elements().add(127, {0, 0, 0x08}), false, false, true},
        {"other bits of octet 2", Elements().add(127, {0xFF, 0xFF, 0xF7}), false, false, false},
        {"extended capabilities of 2 octets", Elements().add(127, {0xFF, 0xFF}), false, false, false},
        {"FT AKM without mobility domain", Elements().add(48, rsn({akm(4)}, 0)), true, false, false},
    };
    for (const auto& c : cases) {
        auto d = parse(c.elements);
        EXPECT_EQ(d.roamingR, c.r) << c.name;
        EXPECT_EQ(d.roamingK, c.k) << c.name;
        EXPECT_EQ(d.roamingV, c.v) << c.name;
    }
}

TEST(BeaconParser, RsnSecurityAndProtectedManagementFrames) {
    struct Case {
        const char* name;
        Octets body;
        std::optional<std::string> security;
        std::optional<std::string> pmf;
        bool fastTransition;
    };
    // PMF reads as capable with 0x80 alone, as required with 0x80 and 0x40, and as off with
    // neither. It stays unset when the capability field is absent or only one octet long. For the
    // label, AKM 18 beats everything, 12 or 13 beat 1, SAE types 8, 9 and 24 combine with PSK 2
    // into the mixed label, and 1, 3, 5 and 11 give Enterprise. Type 6 alone or a foreign OUI
    // gives no label. FT types 3, 9 and 13 set roamingR. Cutting the body to 20 or 13 octets, or a
    // pairwise count of 0x3030, leaves every field unset.
    const Case cases[] = {
        {"PSK", rsn({akm(2)}, 0x000C), "WPA2 Personal", "off", false},
        {"PSK and SAE", rsn({akm(2), akm(8)}, 0x0080), "WPA2/WPA3 Personal", "capable", false},
        {"SAE", rsn({akm(8)}, 0x00C0), "WPA3 Personal", "required", false},
        {"SAE group-dependent hash", rsn({akm(24)}, 0x00C0), "WPA3 Personal", "required", false},
        {"FT over SAE", rsn({akm(9)}, 0x00C0), "WPA3 Personal", "required", true},
        {"OWE wins over anything", rsn({akm(2), akm(18), akm(12)}, 0x0080), "OWE", "capable", false},
        {"Suite B 192 FT", rsn({akm(13)}, 0x00C0), "WPA3 Enterprise (192-bit)", "required", true},
        {"Suite B 192 over 802.1X", rsn({akm(1), akm(12)}, 0x00C0), "WPA3 Enterprise (192-bit)", "required", false},
        {"802.1X SHA-256 and FT 802.1X", rsn({akm(5), akm(3)}, 0x00C0), "WPA2 Enterprise", "required", true},
        {"Suite B SHA-256", rsn({akm(11)}, 0x0000), "WPA2 Enterprise", "off", false},
        {"PSK SHA-256 only", rsn({akm(6)}, 0x00C0), {}, "required", false},
        {"vendor OUI", rsn({{0x00, 0x50, 0xF2, 2}}, 0x0000), {}, "off", false},
        {"no capabilities", rsn({akm(2)}), "WPA2 Personal", {}, false},
        {"one stray capability octet", [] { auto b = rsn({akm(2)}); b.push_back(0xC0); return b; }(), "WPA2 Personal", {}, false},
        {"AKM list cut short", [] { auto b = rsn({akm(2), akm(8)}, 0x00C0); b.resize(20); return b; }(), {}, {}, false},
        {"AKM count missing", [] { auto b = rsn({akm(2)}); b.resize(13); return b; }(), {}, {}, false},
        {"pairwise count beyond the body", Octets{1, 0, 0, 0x0F, 0xAC, 4, 0x30, 0x30, 0, 0x0F, 0xAC, 4, 1, 0}, {}, {}, false},
        {"shorter than 8 octets", Octets{1, 0, 0, 0x0F, 0xAC, 4, 1}, {}, {}, false},
    };
    for (const auto& c : cases) {
        auto d = parse(Elements().add(48, c.body));
        EXPECT_EQ(d.security, c.security) << c.name;
        EXPECT_EQ(d.pmf, c.pmf) << c.name;
        EXPECT_EQ(d.roamingR, c.fastTransition) << c.name;
    }
}

TEST(BeaconParser, SecondRsnElementAloneDecides) {
    Elements e;
    // The first element, with FT and PMF required, is discarded as a whole. Only the second one's
    // PSK with capabilities 0 counts, so roamingR is false as well.
    e.add(48, rsn({akm(4)}, 0x00C0)).add(48, rsn({akm(2)}, 0x0000));
    auto d = parse(e);
    EXPECT_EQ(d.security, "WPA2 Personal");
    EXPECT_EQ(d.pmf, "off");
    EXPECT_EQ(d.roamingR, false);
}

TEST(BeaconParser, PhyGeneration) {
    struct Case {
        const char* name;
        Elements elements;
        std::optional<std::string_view> band;
        std::optional<std::string> phy;
    };
    // HE capabilities (extension 35) give Wi-Fi 6, which becomes 6E only with band "6", even when
    // the body is empty. EHT (108) outranks HE, and VHT (191) outranks HT (45). Plain rates give
    // no label.
    const Case cases[] = {
        {"HE on 6 GHz", Elements().ext(35, {}), "6", "Wi-Fi 6E"},
        {"HE on 5 GHz", Elements().ext(35, {1}), "5", "Wi-Fi 6"},
        {"HE without band", Elements().ext(35, {1}), std::nullopt, "Wi-Fi 6"},
        {"EHT and HE on 6 GHz", Elements().ext(35, {1}).ext(108, {1}), "6", "Wi-Fi 7"},
        {"VHT", Elements().add(191, {}).add(45, {}), "5", "Wi-Fi 5"},
        {"HT", Elements().add(45, {1, 2}), "2.4", "Wi-Fi 4"},
        {"legacy", Elements().add(1, {0x82}), "2.4", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.elements, std::nullopt, c.band).phy, c.phy) << c.name;
}

}  // namespace
}  // namespace ferrowave
