// Operating width and centre from the operation elements, and the highest PHY rate from the
// capability elements, case by case.
#include <gtest/gtest.h>

#include "ieee80211/Beacon.h"
#include "ieee80211/PhyRate.h"
#include "tests/ieee80211/ElementBuilder.h"

namespace ferrowave {
namespace {

using namespace test;

// Each case gives the primary channel the caller passes and the expected width and centre. The
// band is "5" throughout.
TEST(ChannelWidth, OperationElements) {
    struct Case {
        const char* name;
        Elements elements;
        std::optional<int> primary;
        std::optional<int> width, centre;
    };
    // HT offset 1 or 3 puts the secondary above or below, which gives 40 MHz centred midway (36
    // and 40 give 38); 0 or 2 keep 20 MHz on the primary. VHT width 1 with CCFS1 50, 8 from 42,
    // gives 160 at 50, but CCFS1 106 gives 80 at 42. Width 2 is 160 at CCFS0, while widths 0 and
    // 3, or CCFS0 0, keep HT's answer. HE 6 GHz control values 0-3 give 20, 40, 80 and 160,
    // centred on CCFS1 if nonzero, else CCFS0. At 20 the centre is the caller's primary, not this
    // body's.
    const Case cases[] = {
        {"HT secondary above", Elements().add(61, htOp(36, 0x05)), 36, 40, 38},
        {"HT secondary below", Elements().add(61, htOp(40, 0x07)), 40, 40, 38},
        {"HT no secondary", Elements().add(61, htOp(6, 0x00)), 6, 20, 6},
        {"HT reserved offset 2", Elements().add(61, htOp(6, 0x02)), 6, 20, 6},
        {"HT without primary", Elements().add(61, htOp(36, 0x01)), std::nullopt, std::nullopt, std::nullopt},
        {"HT of one octet", Elements().add(61, {36}), 36, std::nullopt, std::nullopt},
        {"VHT 160 by two segments", Elements().add(61, htOp(36, 1)).add(192, vhtOp(1, 42, 50)), 36, 160, 50},
        {"VHT 80", Elements().add(61, htOp(36, 1)).add(192, vhtOp(1, 42, 0)), 36, 80, 42},
        {"VHT 80+80 reads as 80", Elements().add(192, vhtOp(1, 42, 106)), 36, 80, 42},
        {"VHT deprecated 160", Elements().add(192, vhtOp(2, 50, 0)), 36, 160, 50},
        {"VHT 20/40 keeps HT", Elements().add(61, htOp(36, 1)).add(192, vhtOp(0, 0, 0)), 36, 40, 38},
        {"VHT 80+80 signal 3 keeps HT", Elements().add(61, htOp(36, 1)).add(192, vhtOp(3, 42, 106)), 36, 40, 38},
        {"VHT with CCFS0 0 keeps HT", Elements().add(61, htOp(36, 1)).add(192, vhtOp(1, 0, 0)), 36, 40, 38},
        {"HE 6 GHz 160", Elements().ext(36, heOp(false, false, true, 3, 7, 15)), 1, 160, 15},
        {"HE 6 GHz 80", Elements().ext(36, heOp(false, false, true, 2, 7, 0)), 1, 80, 7},
        {"HE 6 GHz 20 centre from primary", Elements().ext(36, heOp(false, false, true, 0, 0, 0)), 5, 20, 5},
        {"HE 6 GHz 160 with CCFS1 0", Elements().ext(36, heOp(false, false, true, 3, 15, 0)), 1, 160, 15},
        {"HE after VHT and co-hosted fields", Elements().ext(36, heOp(true, true, true, 1, 3, 0)), 1, 40, 3},
        {"HE without 6 GHz info keeps VHT", Elements().add(192, vhtOp(1, 42, 0)).ext(36, heOp(true, false, false)), 36, 80, 42},
        {"HE clears centre without primary", Elements().add(192, vhtOp(1, 42, 0)).ext(36, heOp(false, false, true, 0, 0, 0)),
         std::nullopt, 20, std::nullopt},
        {"HE 6 GHz info cut short",
         Elements().add(192, vhtOp(1, 42, 0)).ext(36, [] { auto b = heOp(true, true, true, 3, 7, 15); b.resize(12); return b; }()),
         36, 80, 42},
        {"EHT 320 overrides HE", Elements().ext(36, heOp(false, false, true, 3, 7, 15)).ext(106, ehtOp(4, 15, 31)), 1, 320, 31},
        {"EHT 160 keeps HE", Elements().ext(36, heOp(false, false, true, 2, 7, 0)).ext(106, ehtOp(3, 7, 15)), 1, 80, 7},
        {"EHT 320 with CCFS1 0 keeps HE", Elements().ext(36, heOp(false, false, true, 2, 7, 0)).ext(106, ehtOp(4, 7, 0)), 1, 80, 7},
        {"EHT info absent", Elements().add(192, vhtOp(1, 42, 0)).ext(106, ehtOp(4, 15, 31, false)), 36, 80, 42},
        {"no operation element", Elements().add(45, htCaps(0, {0xFF})), 36, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // EHT overrides only at 320 (control 4) with a nonzero CCFS1, centred there. An absent EHT
        // information field, cut 6 GHz information, or HE without 6 GHz information keep the
        // earlier result. HE at 20 MHz with no primary leaves the centre unset. Without an
        // operation element neither field is set.
        auto d = parseBeacon(c.elements.span(), c.primary, "5");
        EXPECT_EQ(d.channelWidthMhz, c.width) << c.name;
        EXPECT_EQ(d.centerChannel, c.centre) << c.name;
    }
}

TEST(MaxPhyRate, CapabilityElements) {
    struct Case {
        const char* name;
        Elements elements;
        std::optional<int> primary;
        std::optional<double> rate;
        std::optional<int> streams;
    };
    // These are shared bodies: 40 MHz HT on 36, VHT 80 centred on 42, VHT 160 on 50 and EHT 320 on
    // 31.
    const auto ht40 = htOp(36, 1);
    const auto vht80 = vhtOp(1, 42, 0);
    const auto vht160 = vhtOp(1, 42, 50);
    const auto eht320 = ehtOp(4, 15, 31);
    // Each rate is the stream count times the per-stream rate of the top MCS: 4 × 2882.4 =
    // 11529.6, 2 × 600.5 = 1201.0, 8 × 143.4 = 1147.2, and for VHT 2 × 433.33 = 866.7 with short
    // GI or 2 × 390 = 780 without. HE at 160 needs the 160 MHz map (0xFFFD: one stream of MCS 0-9,
    // 960.8). The highest generation present decides, and if it cannot give a rate the result is
    // unset. The exception is VHT that is too short or at 320, which falls to HT, and HT counts
    // only at 40 MHz or less.
    const Case cases[] = {
        {"EHT 320, NSS 4 in every group", Elements().ext(35, heCaps(0xFFFA)).ext(108, ehtCaps(4, 4, 4)).ext(106, eht320), 1,
         11529.6, 4},
        {"EHT 80 groups with fewer streams at higher MCS",
         Elements().add(192, vht80).ext(108, [] {
             // Only the three 80 MHz octets follow, with receive nibbles 4, 2 and 0. 4 × 480.4 =
             // 1921.6 beats 2 × 600.5 = 1201.0, so the larger product wins over the higher MCS.
             std::vector<std::uint8_t> b(11, 0);
             b.insert(b.end(), {0x44, 0x22, 0x00});
             return b;
         }()),
         36, 1921.6, 4},
        {"EHT at 40 MHz: no rate", Elements().add(61, ht40).add(45, htCaps(0x60, {0xFF, 0xFF})).add(191, vhtCaps(0x60, 0xFFFA))
                                       .ext(35, heCaps(0xFFFA)).ext(108, ehtCaps(2, 2, 2)), 36, std::nullopt, std::nullopt},
        {"EHT capabilities too short", Elements().add(192, vht80).ext(108, std::vector<std::uint8_t>(13, 0x22)), 36, std::nullopt,
         std::nullopt},
        {"HE 80, two streams MCS 0-11", Elements().add(192, vht80).ext(35, heCaps(0xFFFA)), 36, 1201.0, 2},
        {"HE 20, eight streams MCS 0-11", Elements().add(61, htOp(1, 0)).ext(35, heCaps(0xAAAA)), 1, 1147.2, 8},
        {"HE 160 reads the 160 MHz map", Elements().add(192, vht160).ext(35, heCaps(0xFFFA, 0xFFFD, true)), 36, 960.8, 1},
        {"HE 160 without the 160 MHz map", Elements().add(192, vht160).ext(35, heCaps(0xFFFA)), 36, std::nullopt, std::nullopt},
        {"HE without an operation width", Elements().ext(35, heCaps(0xFFFA)).add(45, htCaps(0x60, {0xFF})), 36, std::nullopt,
         std::nullopt},
        {"HE too short leaves no rate", Elements().add(192, vht80).ext(35, {1, 2, 3}).add(191, vhtCaps(0x20, 0xFFFA)), 36,
         std::nullopt, std::nullopt},
        {"VHT 80, two streams MCS 0-9, short GI", Elements().add(192, vht80).add(191, vhtCaps(0x20, 0xFFFA)), 36, 866.7, 2},
        {"VHT 80 long GI", Elements().add(192, vht80).add(191, vhtCaps(0x40, 0xFFFA)), 36, 780.0, 2},
        {"VHT 160 short GI for 160", Elements().add(192, vht160).add(191, vhtCaps(0x40, 0xFFFE)), 36, 866.7, 1},
        {"VHT all streams unsupported, HT not tried", Elements().add(61, ht40).add(45, htCaps(0x40, {0xFF, 0xFF}))
                                                          .add(191, vhtCaps(0x20, 0xFFFF)), 36, std::nullopt, std::nullopt},
        {"VHT at 320 falls to HT, which needs 40 or less",
         Elements().ext(106, eht320).add(191, vhtCaps(0x20, 0xFFFA)).add(45, htCaps(0x60, {0xFF})), 36, std::nullopt,
         std::nullopt},
        {"VHT too short falls to HT", Elements().add(61, ht40).add(191, {0x20, 0, 0, 0, 0xFA, 0xFF}).add(45, htCaps(0x40, {0xFF})),
         36, 150.0, 1},
        {"HT 40, MCS 0-15, short GI", Elements().add(61, ht40).add(45, htCaps(0x40, {0xFF, 0xFF})), 36, 300.0, 2},
        {"HT 20, MCS 0-7, short GI", Elements().add(61, htOp(6, 0)).add(45, htCaps(0x20, {0xFF})), 6, 72.2, 1},
        {"HT 20 short GI for 40 only", Elements().add(61, htOp(6, 0)).add(45, htCaps(0x40, {0xFF})), 6, 65.0, 1},
        {"HT highest index in the third octet", Elements().add(61, htOp(6, 0)).add(45, htCaps(0x00, {0x00, 0x00, 0x01})), 6, 19.5,
         3},
        {"HT with no MCS", Elements().add(61, htOp(6, 0)).add(45, htCaps(0x20, {})), 6, std::nullopt, std::nullopt},
        {"HT capabilities too short", Elements().add(61, htOp(6, 0)).add(45, {0x20, 0, 0, 0xFF}), 6, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // HT MCS 15 at 40 MHz with short GI is 2 × 150 = 300. MCS 7 at 20 MHz is 72.2 with bit
        // 0x20, but 65.0 when only the 40 MHz bit 0x40 is set. 0x01 in the third MCS octet is
        // index 16, three streams at 6.5 each, giving 19.5. An empty MCS set or a 4-octet body
        // gives nothing.
        auto d = parseBeacon(c.elements.span(), c.primary, "5");
        EXPECT_EQ(d.maxRateMbps, c.rate) << c.name;
        EXPECT_EQ(d.streams, c.streams) << c.name;
    }
}

}  // namespace
}  // namespace ferrowave
