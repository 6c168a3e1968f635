// How fast the beacon parser reads real element buffers, and how long a whole scan payload of
// 300 networks takes to build (and to serialise) once the radio has answered.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "ieee80211/Beacon.h"
#include "app/scanner/ScanPayload.h"
#include "tests/ieee80211/AllocationCount.h"
#include "tests/ieee80211/ElementCorpus.h"

namespace ferrowave {
namespace {

// The corpus is built once, on the first call, and shared by both benchmarks, so loading the
// fixtures never falls inside a timed loop.
const std::vector<test::CorpusBuffer>& corpus() {
    static const auto buffers = test::uniqueBuffers(test::loadElementCorpus(FERROWAVE_SCANNER_FIXTURES));
    return buffers;
}

void BM_ParseBeaconPerBuffer(benchmark::State& state) {
    const auto& buffers = corpus();
    std::size_t bytes = 0;
    // The byte total is summed once, before timing, so that the byte rate can scale it by the
    // iteration count afterwards.
    for (const auto& b : buffers) bytes += b.elements.size();
    for (auto _ : state) {
        for (const auto& b : buffers) {
            BeaconDetails d = parseBeacon(b.elements, 36, "5");
            benchmark::DoNotOptimize(d);
        }
    }
    // One item is one parsed buffer: 1000 iterations over 50 buffers report 50,000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * buffers.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["buffers"] = static_cast<double>(buffers.size());
    // Allocations of one parse of every buffer, and of the buffers without vendor elements (221).
    std::size_t all = 0, withoutVendor = 0, plainBuffers = 0;
    // This tally runs after the timed loop, one parse per buffer, so counting allocations never
    // slows the measured parses.
    for (const auto& b : buffers) {
        bool vendor = false;
        // The element walk runs before `before` is read, so any allocation it makes is not charged
        // to the parse.
        beacon::forEachElement(b.elements, [&](std::uint8_t id, const ByteReader&) { vendor = vendor || id == 221; });
        const std::size_t before = test::allocationCount();
        BeaconDetails d = parseBeacon(b.elements, 36, "5");
        benchmark::DoNotOptimize(d);
        const std::size_t made = test::allocationCount() - before;
        all += made;
        if (!vendor) {
            withoutVendor += made;
            ++plainBuffers;
        }
    }
    // This is the mean over every buffer: 300 allocations over 100 buffers give 3.
    state.counters["allocs_per_buffer"] = static_cast<double>(all) / static_cast<double>(buffers.size());
    state.counters["allocs_without_vendor"] = static_cast<double>(withoutVendor);
    state.counters["buffers_without_vendor"] = static_cast<double>(plainBuffers);
    // The buffer count is multiplied by the iterations, divided by the elapsed time and then
    // inverted, which gives the time per buffer: 1000 iterations of 50 buffers in 0.05 s give 1
    // µs.
    state.counters["ns_per_buffer"] = benchmark::Counter(static_cast<double>(buffers.size()),
                                                         benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseBeaconPerBuffer);

// This client answers every call from data fixed in the constructor, so each scan returns the same
// networks without touching a radio.
class StaticRadio final : public wifi::WiFiClient {
public:
    // `count` must be at least 1, since `front()` is read below.
    explicit StaticRadio(std::size_t count) {
        const auto& buffers = corpus();
        state_.name = "wlan0";
        state_.powerOn = true;
        for (std::size_t i = 0; i < count; ++i) {
            wifi::ScannedNetwork n;
            char bssid[18];
            // The last three octets come from the low 24 bits of `i`: i = 258 gives 00:01:02. The
            // 18 bytes hold 17 characters and the terminator.
            std::snprintf(bssid, sizeof bssid, "00:0b:86:%02x:%02x:%02x", unsigned(i >> 16 & 0xFF), unsigned(i >> 8 & 0xFF),
                          unsigned(i & 0xFF));
            n.bssid = bssid;
            n.ssid = "network-" + std::to_string(i);
            // RSSI cycles through -40 to -89, and the channel through 36, 40, … 64.
            n.rssi = -40 - static_cast<int>(i % 50);
            n.noise = -92;
            n.channel = wifi::Channel{static_cast<int>(36 + 4 * (i % 8)), 2, 3};
            // The buffers repeat once `count` exceeds the corpus size.
            n.informationElements = buffers[i % buffers.size()].elements;
            n.beaconInterval = 100;
            n.phyModes = {wifi::PhyMode::N, wifi::PhyMode::AC, wifi::PhyMode::AX};
            n.securities = {wifi::Security::WPA2Personal};
            networks_.push_back(std::move(n));
        }
        state_.bssid = networks_.front().bssid;
        state_.rssi = -40;
        state_.noise = -92;
        state_.txRateMbps = 866.7;
        state_.activePHYMode = wifi::PhyMode::AX;
        state_.channel = wifi::Channel{36, 2, 3};
    }
    std::string backendName() const override { return "bench"; }
    std::optional<wifi::InterfaceState> interfaceState() override { return state_; }
    wifi::ScanResult scan() override { return {networks_, std::nullopt}; }

private:
    wifi::InterfaceState state_;
    std::vector<wifi::ScannedNetwork> networks_;
};

void BM_ScanPayload(benchmark::State& state) {
    // Argument 0 is the number of networks; argument 1, when nonzero, also times writing the JSON
    // text.
    StaticRadio radio(static_cast<std::size_t>(state.range(0)));
    LocationAccess location(makeLiveLocationManager());
    const VendorTable oui = loadVendorTable("/usr/share/ieee-data/oui.csv");
    ScanDependencies deps{radio, location, oui, nullptr, nullptr};
    const bool serialise = state.range(1) != 0;
    for (auto _ : state) {
        Json p = scanPayload(deps);
        if (serialise) {
            std::string body = p.dump();
            benchmark::DoNotOptimize(body);
        }
        benchmark::DoNotOptimize(p);
    }
    state.SetLabel(serialise ? "payload + JSON text" : "payload");
}
// Both runs use 300 networks, so the gap between them is the cost of serialising.
BENCHMARK(BM_ScanPayload)->Args({300, 0})->Args({300, 1})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ferrowave

BENCHMARK_MAIN();
