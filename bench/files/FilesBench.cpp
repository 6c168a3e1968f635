// What the guards on outside files cost: the nesting bound in front of the JSON parser, and the
// simulated radio's look at its file on every call (a stat while the file is settled, a read and
// hash while it is fresh). Sizes run from a small environment to one near the 64 MiB limit.
#include <benchmark/benchmark.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/FileRead.h"
#include "common/Json.h"
#include "platform/wifi/WiFi.h"

namespace {

namespace fs = std::filesystem;

// An environment of `networks` networks, each with a beacon's worth of element bytes.
std::string environmentText(int networks) {
    std::string text = R"({"interface": {"name": "wlan0", "powerOn": true, "bssid": "02:00:00:00:00:00"}, "networks": [)";
    for (int i = 0; i < networks; ++i) {
        if (i) text += ",";
        char bssid[18];
        std::snprintf(bssid, sizeof bssid, "02:00:00:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
        text += R"({"bssid": ")" + std::string(bssid) + R"(", "ssid": "net)" + std::to_string(i) +
                R"(", "rssi": -60, "noise": -92, "channel": {"number": 36, "band": 2, "width": 3},)"
                R"( "informationElements": ")" + std::string(400, 'a') +
                R"(", "beaconInterval": 100, "phyModes": [4, 5, 6], "securities": [4, 11]})";
    }
    return text + "]}";
}

void bytesProcessed(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ParseWithNestingBound(benchmark::State& state) {
    const std::string text = environmentText(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ferrowave::parseJson(text));
    bytesProcessed(state, text.size());
}

void BM_ParseWithoutBound(benchmark::State& state) {
    const std::string text = environmentText(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ferrowave::Json::parse(text, nullptr, false));
    bytesProcessed(state, text.size());
}

struct EnvironmentFile {
    fs::path dir = fs::temp_directory_path() / ("ferrowave-bench-" + std::to_string(::getpid()));
    fs::path file = dir / "environment.json";
    std::string text;
    explicit EnvironmentFile(int networks) : text(environmentText(networks)) {
        fs::create_directories(dir);
        std::ofstream(file, std::ios::binary) << text;
    }
    ~EnvironmentFile() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_ReadRegularFile(benchmark::State& state) {
    EnvironmentFile env(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ferrowave::readRegularFile(env.file, 64 << 20));
    bytesProcessed(state, env.text.size());
}

void BM_ReadWithIfstream(benchmark::State& state) {
    EnvironmentFile env(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::ifstream in(env.file, std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        benchmark::DoNotOptimize(s);
    }
    bytesProcessed(state, env.text.size());
}

// A file last changed long enough ago: every call costs one stat.
void BM_RadioSettledFile(benchmark::State& state) {
    EnvironmentFile env(static_cast<int>(state.range(0)));
    auto radio = ferrowave::wifi::makeSimulatedWiFi(env.file);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    radio->interfaceState();  // this look finds it settled
    for (auto _ : state) benchmark::DoNotOptimize(radio->interfaceState());
    bytesProcessed(state, env.text.size());
}

// A file changed a moment ago: every call reads and hashes it, and parses nothing new.
void BM_RadioFreshFile(benchmark::State& state) {
    EnvironmentFile env(static_cast<int>(state.range(0)));
    auto radio = ferrowave::wifi::makeSimulatedWiFi(env.file);
    for (auto _ : state) {
        state.PauseTiming();
        ::utime(env.file.c_str(), nullptr);  // keeps the status-change time recent
        state.ResumeTiming();
        benchmark::DoNotOptimize(radio->interfaceState());
    }
    bytesProcessed(state, env.text.size());
}

// 10, 1,000 and 100,000 networks: about 6 KB, 600 KB and 60 MB.
BENCHMARK(BM_ParseWithNestingBound)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseWithoutBound)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadRegularFile)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadWithIfstream)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RadioSettledFile)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RadioFreshFile)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
