// The parser on the real element buffers of the fixtures: every beacon and probe response
// decodes, and no buffer (nor any cut of one) makes it read a single octet past its end.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include <gtest/gtest.h>

#include "ieee80211/Beacon.h"
#include "tests/ieee80211/AllocationCount.h"
#include "tests/ieee80211/ElementCorpus.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

const std::vector<test::CorpusBuffer>& corpus() {
    static const auto all = test::loadElementCorpus(test::fixture("scanner"));
    return all;
}

// Memory whose end touches an inaccessible page: a read past the bytes placed at its end faults.
class GuardedBuffer {
public:
    explicit GuardedBuffer(std::size_t capacity) {
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        usable_ = (capacity + page_ - 1) / page_ * page_ + page_;
        base_ = static_cast<std::uint8_t*>(::mmap(nullptr, usable_ + page_, PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) throw std::runtime_error("mmap failed");
        ::mprotect(base_ + usable_, page_, PROT_NONE);
    }
    ~GuardedBuffer() { ::munmap(base_, usable_ + page_); }
    std::span<const std::uint8_t> place(std::span<const std::uint8_t> bytes) {
        std::uint8_t* at = base_ + usable_ - bytes.size();
        if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
        return {at, bytes.size()};
    }

private:
    std::uint8_t* base_ = nullptr;
    std::size_t page_ = 0, usable_ = 0;
};

TEST(BeaconCorpus, EveryFixtureYieldsElementBuffers) {
    std::map<std::string, int> perFile;
    for (const auto& b : corpus()) ++perFile[b.file];
    // Beacons or probe responses in every capture that has them, including the PPI and the
    // fuzzed one; the bare lists and the raw frame give one buffer each.
    for (const char* f : {"aircrack-ng_test1.pcap", "packetnet_80211_ppi_fcs_present_and_valid.pcap",
                          "tcpdump_ieee802.11_parse_elements_oobr.pcap", "hostap_ml-two-link.dat",
                          "ieee80211-rs_beacon.bin", "lswifi_wifi7unifi.pcap"})
        EXPECT_GT(perFile[f], 0) << f;
    EXPECT_EQ(perFile["aircrack-ng_test1.pcap"], 7);
}

TEST(BeaconCorpus, RealBuffersWalkToTheirEndExceptTheCutOne) {
    for (const auto& b : corpus()) {
        const bool exact = beacon::walkElements(b.elements).consumedExactly;
        // The fuzzed frame was captured short of its length; every other element list is whole.
        EXPECT_EQ(exact, b.file != "tcpdump_ieee802.11_parse_elements_oobr.pcap") << b.file << " frame " << b.frame;
    }
}

TEST(BeaconCorpus, NoBufferOrCutOfOneReadsPastItsEnd) {
    GuardedBuffer guard(4096);
    for (const auto& b : test::uniqueBuffers(corpus())) {
        ASSERT_LE(b.elements.size(), 4096u);
        for (std::size_t n = 0; n <= b.elements.size(); ++n) {
            auto placed = guard.place(std::span<const std::uint8_t>(b.elements).first(n));
            auto d = parseBeacon(placed, 6, "6");
            if (d.channelUtilPct) {
                EXPECT_LE(*d.channelUtilPct, 100);
            }
        }
    }
}

// A scan decodes the beacon of every network it sees: the decode of a real buffer without
// vendor elements (which it does not read) allocates nothing.
TEST(BeaconCorpus, DecodingARealBufferAllocatesNothing) {
    std::size_t checked = 0;
    for (const auto& b : corpus()) {
        bool vendor = false;
        beacon::forEachElement(b.elements, [&](std::uint8_t id, const ByteReader&) { vendor = vendor || id == 221; });
        if (vendor) continue;
        const std::size_t before = test::allocationCount();
        const BeaconDetails d = parseBeacon(b.elements, 36, "5");
        const std::size_t made = test::allocationCount() - before;
        EXPECT_EQ(made, 0u) << b.file;
        EXPECT_TRUE(d.roamingR.has_value()) << b.file;
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

TEST(BeaconCorpus, FuzzedRsnCountsSetNoSecurity) {
    for (const auto& b : corpus()) {
        if (b.file != "tcpdump_ieee802.11_parse_elements_oobr.pcap") continue;
        auto d = parseBeacon(b.elements, std::nullopt, std::nullopt);
        EXPECT_FALSE(d.security);
        EXPECT_FALSE(d.pmf);
    }
}

// Fields that tshark 4.0 cannot check (EHT) or that follow from several elements at once, for
// one beacon of each of a few real access points.
TEST(BeaconCorpus, DecodesOfRealAccessPoints) {
    struct Case {
        const char* file;
        std::optional<int> primary;
        std::optional<std::string_view> band;
        std::optional<std::string> phy, security, pmf;
        std::optional<int> width, centre;
        std::optional<double> maxRate;
        std::optional<int> streams;
        bool r, k, v;
    };
    const Case cases[] = {
        // UniFi Wi-Fi 7 AP on 5240 MHz (channel 48), 802.1X-SHA256 + FT. Its operation elements
        // say 20 MHz, where EHT gives no rate.
        {"lswifi_wifi7unifi.pcap", 48, "5", "Wi-Fi 7", "WPA2 Enterprise", "required", 20, 48, {}, {}, true, true, true},
        // hostapd MLD AP on channel 1: SAE with PMF required, EHT at 20 MHz.
        {"hostap_ml-two-link.dat", 1, "2.4", "Wi-Fi 7", "WPA3 Personal", "required", 20, 1, {}, {}, false, false, false},
        // 37C3 congress AP on channel 44: 802.1X, PMF capable, HE at 20 MHz with four streams of MCS 0-11.
        {"ieee80211-rs_beacon.bin", 44, "5", "Wi-Fi 6", "WPA2 Enterprise", "capable", 20, 44, 573.6, 4, false, true, true},
        // WPA3-Personal AP on channel 1, no HT.
        {"aircrack-ng_wpa3-psk.pcap", 1, "2.4", {}, "WPA3 Personal", "required", {}, {}, {}, {}, false, false, false},
        // Legacy WPA1-only AP: no RSN element, so no security label from the beacon.
        {"aircrack-ng_wpa-psk-linksys.cap", 1, "2.4", {}, {}, {}, {}, {}, {}, {}, false, false, false},
    };
    for (const auto& c : cases) {
        const test::CorpusBuffer* first = nullptr;
        for (const auto& b : corpus())
            if (b.file == c.file) {
                first = &b;
                break;
            }
        ASSERT_NE(first, nullptr) << c.file;
        auto d = parseBeacon(first->elements, c.primary, c.band);
        EXPECT_EQ(d.phy, c.phy) << c.file;
        EXPECT_EQ(d.security, c.security) << c.file;
        EXPECT_EQ(d.pmf, c.pmf) << c.file;
        EXPECT_EQ(d.roamingR, c.r) << c.file;
        EXPECT_EQ(d.roamingK, c.k) << c.file;
        EXPECT_EQ(d.roamingV, c.v) << c.file;
        EXPECT_EQ(d.channelWidthMhz, c.width) << c.file;
        EXPECT_EQ(d.centerChannel, c.centre) << c.file;
        EXPECT_EQ(d.maxRateMbps, c.maxRate) << c.file;
        EXPECT_EQ(d.streams, c.streams) << c.file;
    }
}

}  // namespace
}  // namespace ferrowave
