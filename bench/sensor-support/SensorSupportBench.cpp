// Redaction throughput and the cost of a bundle for the largest request built from logs many
// times its size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shared/sensor-support/SensorLogBundler.h"
#include "shared/sensor-support/SensorLogRedactor.h"
#ifdef FERROWAVE_HAVE_ORACLE
#include "tests/sensor-support/oracle/OracleBundler.h"
#include "tests/sensor-support/oracle/OracleRedactor.h"
#endif

namespace {
namespace fs = std::filesystem;
using namespace ferrowave::sensor;

const std::string kPlain = "1710000000000 run outcome=uploaded rssi=-61 channel=36 noise=-92 took 812 ms\n";
const std::string kMarked =
    "1710000000001 Connected to Home Net \xC2\xB7 36 Authorization: Bearer abcdefghijklmnop ssid=Office\n";

// `every`: one line in that many names a network and carries a credential (0: none).
std::string logText(std::size_t bytes, int every) {
    std::string text;
    text.reserve(bytes + 200);
    for (int i = 1; text.size() < bytes; ++i) text += (every > 0 && i % every == 0) ? kMarked : kPlain;
    return text;
}

void BM_Redact(benchmark::State& state) {
    const std::string text = logText(static_cast<std::size_t>(state.range(0)) << 20, static_cast<int>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(SensorLogRedactor::redact(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Redact)->Args({1, 50})->Args({8, 0})->Args({8, 50})->Args({8, 5})->Args({32, 50})->Unit(benchmark::kMillisecond);

// One line of "Connected to " repeated: the cost must grow with the line, not its square.
void BM_RedactRepeatedConnectedTo(benchmark::State& state) {
    std::string text;
    while (text.size() < static_cast<std::size_t>(state.range(0))) text += "Connected to ";
    text += "\nnext line\n";
    for (auto _ : state) benchmark::DoNotOptimize(SensorLogRedactor::redact(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactRepeatedConnectedTo)->Arg(26 << 10)->Arg(104 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A run of blanks after "Connected to" and after the name: linear, where the engine alone is cubic.
void BM_RedactLongBlankRun(benchmark::State& state) {
    const std::string blanks(static_cast<std::size_t>(state.range(0)), ' ');
    const std::string text = "Connected to" + blanks + "Home" + blanks + "x\nnext line\n";
    for (auto _ : state) benchmark::DoNotOptimize(SensorLogRedactor::redact(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactLongBlankRun)->Arg(1 << 10)->Arg(16 << 10)->Arg(256 << 10)->Unit(benchmark::kMillisecond);

#ifdef FERROWAVE_HAVE_ORACLE
// The earlier implementation on the same texts.
void BM_RedactEarlier(benchmark::State& state) {
    const std::string text = logText(static_cast<std::size_t>(state.range(0)) << 20, static_cast<int>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(ferrowave::sensor::oracle::redact(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactEarlier)->Args({1, 50})->Args({8, 50})->Unit(benchmark::kMillisecond);
#endif

// A 100 MB log and two older 20 MB ones, the largest request.
void BM_BuildLargestRequest(benchmark::State& state) {
    char tmpl[] = "/tmp/ferrowave-bench-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    const std::string big = logText(100u << 20, 50), older = logText(20u << 20, 50);
    std::ofstream(dir / "older-2.log") << older;
    std::ofstream(dir / "older-1.log") << older;
    std::ofstream(dir / "newest.log") << big;
    const auto now = std::chrono::system_clock::now();
    std::size_t size = 0;
    int passes = 0;
    for (auto _ : state) {
        auto bundle = SensorLogBundler::build(dir, now, 7, SensorLogBundler::maximumBytes, std::nullopt,
                                              std::string("1.0.0"), "Linux");
        size = bundle.zip.size();
        passes = bundle.passes;
        if (!bundle.fits || size > static_cast<std::size_t>(SensorLogBundler::maximumBytes))
            state.SkipWithError("bundle exceeds the size asked for");
    }
    state.counters["zip_bytes"] = static_cast<double>(size);
    state.counters["passes"] = passes;
    fs::remove_all(dir);
}
BENCHMARK(BM_BuildLargestRequest)->Unit(benchmark::kMillisecond)->Iterations(2);

// Many tiny logs, each removed in its own pass of the shrinking loop: the cost must grow with
// their number, not its square. Arg: number of logs; the second runs the earlier builder.
template <bool earlier>
void BM_BuildManyTinyLogs(benchmark::State& state) {
    char tmpl[] = "/tmp/ferrowave-bench-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    const std::string line = logText(300, 50);
    for (std::int64_t i = 0; i < state.range(0); ++i) std::ofstream(dir / ("l" + std::to_string(i) + ".log")) << line;
    const auto now = std::chrono::system_clock::now();
    int passes = 0;
    for (auto _ : state) {
        SensorLogBundle bundle;
#ifdef FERROWAVE_HAVE_ORACLE
        if constexpr (earlier) {
            bundle = ferrowave::sensor::oracle::build(dir, now, 7, SensorLogBundler::maximumBytes, std::nullopt,
                                                      std::string("1.0.0"), "Linux");
        } else
#endif
        {
            bundle = SensorLogBundler::build(dir, now, 7, SensorLogBundler::maximumBytes, std::nullopt,
                                             std::string("1.0.0"), "Linux");
        }
        passes = bundle.passes;
    }
    state.counters["passes"] = passes;
    fs::remove_all(dir);
}
BENCHMARK(BM_BuildManyTinyLogs<false>)->Arg(2000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);
#ifdef FERROWAVE_HAVE_ORACLE
BENCHMARK(BM_BuildManyTinyLogs<true>)->Arg(2000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

}  // namespace

BENCHMARK_MAIN();
