#pragma once
// Benchmark builds only (cmake -DFERROWAVE_BRIDGE_TIMING=ON): a timeline of what the bridge's
// threads do, one line per event, appended to the file named by FERROWAVE_BRIDGE_TIMELINE (no
// file, no timeline). Lines are kept in memory and written at most a tenth of a second late, so
// a process that is killed loses only its last moments. Each line reads
//   START_US DURATION_US THREAD EVENT CONNECTION VALUE DETAIL
// with times on the monotonic clock (the one steady_clock and CLOCK_MONOTONIC read), so that a
// client on the same machine can line its own times up with them. bench/bridge/timeline.py reads
// it beside bench_bridge_greedy's probes. In other builds FERROWAVE_MARK compiles to nothing.
#ifdef FERROWAVE_BRIDGE_TIMING
#include <chrono>
#include <cstdint>
#include <string_view>

namespace ferrowave::timeline {

using Clock = std::chrono::steady_clock;

// An event that began at `start` and ends now (an instant when `start` is now).
void mark(std::string_view event, Clock::time_point start, std::uint64_t connection = 0, long long value = 0,
          std::string_view detail = {});
inline void mark(std::string_view event, std::uint64_t connection = 0, long long value = 0, std::string_view detail = {}) {
    const auto now = Clock::now();
    mark(event, now, connection, value, detail);
}

}  // namespace ferrowave::timeline

#define FERROWAVE_MARK(...) ::ferrowave::timeline::mark(__VA_ARGS__)
#define FERROWAVE_MARK_START(name) const auto name = ::ferrowave::timeline::Clock::now()
#else
#define FERROWAVE_MARK(...) ((void)0)
#define FERROWAVE_MARK_START(name) ((void)0)
#endif
