// The current-network record and its half-second cache.
#include <gtest/gtest.h>

#include <atomic>

#include "app/pi/CurrentWiFi.h"
#include "platform/wifi/WiFi.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// A fixed instant with a 250 ms fraction, so the expected observedAt strings show that the record
// keeps milliseconds.
const Time kAt = Time{} + std::chrono::seconds(1798000000) + 250ms;

// An associated interface that gives a full record; each fault below changes one field of it. The
// BSSID is upper case here and the record is expected to carry it lower-cased.
wifi::InterfaceState associated() {
    wifi::InterfaceState s;
    s.name = "wlan0";
    s.powerOn = true;
    s.bssid = "AA:BB:CC:00:11:22";
    s.ssid = "Office";
    s.rssi = -51;
    s.activePHYMode = wifi::PhyMode::AX;
    s.channel = wifi::Channel{36, 2, 3};
    return s;
}

TEST(CurrentNetworkRecord, Available) {
    const Json record = currentNetworkRecord(associated(), kAt);
    EXPECT_EQ(record, (Json{{"protocol", "vrn-quillfen/1"},
                            {"source", "macos-corewlan"},
                            {"available", true},
                            {"observedAt", "2026-12-23T04:26:40.250Z"},
                            {"bssid", "aa:bb:cc:00:11:22"},
                            {"frequencyMHz", 5180},
                            {"channel", 36},
                            {"interfaceName", "wlan0"},
                            {"ssid", "Office"},
                            {"rssiDbm", -51}}));
}

TEST(CurrentNetworkRecord, OptionalKeysAndUnavailable) {
    auto s = associated();
    // An RSSI of 0 and an empty SSID or interface name drop their keys, while -1 below is still
    // reported, so only zero counts as no reading.
    s.rssi = 0;
    s.ssid = "";
    s.name = "";
    auto record = currentNetworkRecord(s, kAt);
    EXPECT_FALSE(record.contains("rssiDbm"));
    EXPECT_FALSE(record.contains("ssid"));
    EXPECT_FALSE(record.contains("interfaceName"));
    s.rssi = -1;
    EXPECT_EQ(currentNetworkRecord(s, kAt)["rssiDbm"], -1);

    const Json unavailable{{"protocol", "vrn-quillfen/1"},
                           {"source", "macos-corewlan"},
                           {"available", false},
                           {"observedAt", "2026-12-23T04:26:40.250Z"},
                           {"reason", "no-current-network"}};
    // No interface state at all gives the same unavailable record as any one bad field below.
    EXPECT_EQ(currentNetworkRecord(std::nullopt, kAt), unavailable);
    // Each fault alone turns the whole record into the unavailable one rather than dropping a key:
    // no PHY mode, a missing, all-zero, all-ones or dash-separated BSSID, no channel, channel 15
    // on band 1, which has no frequency, and band 0.
    const std::function<void(wifi::InterfaceState&)> faults[] = {
        [](auto& st) { st.activePHYMode = wifi::PhyMode::None; },
        [](auto& st) { st.bssid.reset(); },
        [](auto& st) { st.bssid = "00:00:00:00:00:00"; },
        [](auto& st) { st.bssid = "FF:FF:FF:FF:FF:FF"; },
        [](auto& st) { st.bssid = "aa-bb-cc-00-11-22"; },
        [](auto& st) { st.channel.reset(); },
        [](auto& st) { st.channel = wifi::Channel{15, 1, 1}; },
        [](auto& st) { st.channel = wifi::Channel{36, 0, 1}; },
    };
    for (const auto& fault : faults) {
        auto st = associated();
        fault(st);
        EXPECT_EQ(currentNetworkRecord(st, kAt), unavailable);
    }
}

TEST(CurrentNetworkRecord, Frequencies) {
    // The rows pin the frequency rule: band 1 is 2407 + 5·n for 1 to 13 and 2484 for 14, band 2 is
    // 5000 + 5·n (36 gives 5180), band 3 is 5950 + 5·n (233 gives 7115); channels 0 and 15 on band
    // 1 and any channel on band 7 have none.
    const struct {
        int number, band;
        std::optional<int> mhz;
    } rows[] = {{14, 1, 2484}, {1, 1, 2412}, {13, 1, 2472}, {15, 1, std::nullopt}, {0, 1, std::nullopt},
                {36, 2, 5180}, {1, 3, 5955}, {233, 3, 7115}, {36, 7, std::nullopt}};
    for (const auto& r : rows) EXPECT_EQ(piFrequency(wifi::Channel{r.number, r.band, 1}), r.mhz) << r.number;
    // validPiBSSID itself takes only six lower-case hex pairs joined by colons; upper case, five
    // pairs, a trailing colon, non-hex letters and the empty text all fail.
    for (const char* good : {"aa:bb:cc:00:11:22", "00:00:00:00:00:01"}) EXPECT_TRUE(validPiBSSID(good));
    for (const char* bad : {"AA:BB:CC:00:11:22", "aa:bb:cc:00:11", "aa:bb:cc:00:11:22:", "gg:bb:cc:00:11:22", ""})
        EXPECT_FALSE(validPiBSSID(bad));
}

// Each read returns the count of reads so far, so a value shows whether the cache reused its
// record or read again.
class CountingReader final : public CurrentWiFiReading {
public:
    Json read() override { return Json{{"read", ++reads}}; }
    std::atomic<int> reads{0};
};

// Traced: the first read is at kAt; 400 ms later the cached record stands; at exactly 500 ms it
// reads again, so a record expires at 0.5 s, not after it.
TEST(CachedCurrentWiFi, HalfSecondCache) {
    auto reader = std::make_shared<CountingReader>();
    Time now = kAt;
    CachedCurrentWiFi cache(reader, [&] { return now; });
    EXPECT_EQ(cache.value()["read"], 1);
    now += 400ms;
    EXPECT_EQ(cache.value()["read"], 1);
    now += 100ms;  // 0.5 s after the first read: read again
    EXPECT_EQ(cache.value()["read"], 2);
    // A clock that went back keeps the cached record until it is 0.5 s past the cached time.
    now -= 10s;
    EXPECT_EQ(cache.value()["read"], 2);
    // This puts the clock 499 ms past the second read's time, still cached; the next millisecond
    // reaches 0.5 s and forces a third read.
    now += 10s + 499ms;
    EXPECT_EQ(cache.value()["read"], 2);
    now += 1ms;
    EXPECT_EQ(cache.value()["read"], 3);
}

}  // namespace
}  // namespace ferrowave
