// What one /scan answer costs per network as the number of networks grows: the scan payload
// from the simulated radio, its JSON text through the value and written directly (made afresh,
// and with the text of unchanged networks kept as the program keeps it), and the simulated
// radio's scan alone. The cost per network should stay flat.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "app/scanner/ScanPayload.h"
#include "tests/bridge/RadioEnvironment.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

struct Scene {
    test::TempDir dir;
    std::shared_ptr<wifi::WiFiClient> radio;
    LocationAccess location{makeLiveLocationManager()};

    explicit Scene(std::size_t networks) {
        test::writeRadioEnvironment(dir.path() / "radio.json", networks);
        // The radio compares a file changed within the last two seconds by its content on every
        // scan; the program's environment was written long before, so the bench waits too.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        radio = wifi::makeSimulatedWiFi(dir.path() / "radio.json");
    }
};

// One scene for each size, shared by every benchmark of that size: each waits once.
Scene& sceneOf(const benchmark::State& state) {
    static std::map<std::int64_t, std::unique_ptr<Scene>> scenes;
    auto& scene = scenes[state.range(0)];
    if (!scene) scene = std::make_unique<Scene>(static_cast<std::size_t>(state.range(0)));
    return *scene;
}

const VendorTable& vendors() {
    static const VendorTable table = loadVendorTable("/usr/share/ieee-data/oui.csv");
    return table;
}

void perNetwork(benchmark::State& state) {
    state.counters["us_per_network"] = benchmark::Counter(
        static_cast<double>(state.range(0)) / 1e6,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ScanPayload(benchmark::State& state) {
    Scene& scene = sceneOf(state);
    ScanDependencies deps{*scene.radio, scene.location, vendors(), nullptr, nullptr};
    for (auto _ : state) {
        Json payload = scanPayload(deps);
        benchmark::DoNotOptimize(payload);
    }
    perNetwork(state);
}

void BM_ScanAnswerText(benchmark::State& state) {
    Scene& scene = sceneOf(state);
    ScanDependencies deps{*scene.radio, scene.location, vendors(), nullptr, nullptr};
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = serializeOrEmptyObject(scanPayload(deps));
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    perNetwork(state);
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    struct mallinfo2 mi = mallinfo2();
    state.counters["heap_MiB"] = static_cast<double>(mi.arena + mi.hblkhd) / (1 << 20);
}

// The text the route sends, written without the payload value: made afresh each time, or with
// the networks' text kept from one scan to the next as the program does (the simulated radio
// reports the same networks each time).
void scanAnswers(benchmark::State& state, ScanTextMemo* memo) {
    Scene& scene = sceneOf(state);
    ScanDependencies deps{*scene.radio, scene.location, vendors(), nullptr, nullptr, nullptr, memo};
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = scanAnswer(deps);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    perNetwork(state);
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_ScanAnswerDirect(benchmark::State& state) { scanAnswers(state, nullptr); }

void BM_ScanAnswerKept(benchmark::State& state) {
    ScanTextMemo memo;
    scanAnswers(state, &memo);
}

// The radio's own share: the simulated scan alone.
void BM_RadioScan(benchmark::State& state) {
    Scene& scene = sceneOf(state);
    for (auto _ : state) {
        auto result = scene.radio->scan();
        benchmark::DoNotOptimize(result);
    }
    perNetwork(state);
}

BENCHMARK(BM_ScanPayload)->RangeMultiplier(10)->Range(10, 10000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanAnswerText)->RangeMultiplier(10)->Range(10, 10000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanAnswerDirect)->Arg(19)->RangeMultiplier(10)->Range(10, 10000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanAnswerKept)->Arg(19)->RangeMultiplier(10)->Range(10, 10000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RadioScan)->RangeMultiplier(10)->Range(10, 10000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ferrowave

BENCHMARK_MAIN();
