/*
 * Runs one timed measurement of the Wi-Fi link and builds the measurement JSON from it. `measure`
 * claims the engine under its lock and takes one sample to confirm association. It then starts one
 * detached thread per ping target; each thread stores its parsed leg in a shared
 * `MeasurePingResults` and leaves a `PingGroup`. The calling thread samples the link each second
 * on the injected clock until the dwell ends, then waits for the workers against a real-time
 * deadline. `measurementJson` turns the valid samples, the RSSI values and the stored legs into
 * the answer, rounding numbers, normalising BSSIDs and nulling non-UTF-8 text.
 */
#include "app/measure/MeasureEngine.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <system_error>
#include <thread>

#include "common/Utf8.h"

namespace ferrowave {

using SteadyClock = std::chrono::steady_clock;

std::chrono::system_clock::time_point SystemMeasureClock::now() { return std::chrono::system_clock::now(); }

// Whole seconds plus nanoseconds as a fraction: 12 s and 500000000 ns give 12.5. The clock is
// monotonic, so wall-clock changes never shift the sampling schedule.
double SystemMeasureClock::uptime() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Zero or negative durations return at once.
void SystemMeasureClock::sleep(std::int64_t milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// An absent leg erases any earlier entry under that key, so a failed ping leaves the key absent
// instead of holding an old result. The lock matters because workers store concurrently and may
// finish after `measure` has returned.
void MeasurePingResults::store(std::optional<PingLeg> leg, const std::string& target) {
    std::lock_guard guard(lock_);
    if (leg)
        legs_[target] = std::move(*leg);
    else
        legs_.erase(target);
}

// Returns a copy taken under the lock.
std::optional<PingLeg> MeasurePingResults::leg(const std::string& key) const {
    std::lock_guard guard(lock_);
    auto it = legs_.find(key);
    if (it == legs_.end()) return std::nullopt;
    return it->second;
}

namespace {

// Counts the ping workers still out; the measuring thread waits for all of them with a deadline.
class PingGroup {
public:
    // `pending_` starts at the worker count; each worker, or each failed thread start, must call
    // `leave` once.
    explicit PingGroup(std::size_t workers) : pending_(workers) {}
    // The check keeps extra calls from wrapping the counter below zero; the call that reaches zero
    // wakes the waiter.
    void leave() {
        std::lock_guard guard(lock_);
        if (pending_ > 0 && --pending_ == 0) done_.notify_all();
    }
    // True once every worker has left, false if the deadline comes first. The predicate form also
    // returns at once for a group that is already at zero, including one with no workers.
    bool waitUntil(SteadyClock::time_point deadline) {
        std::unique_lock guard(lock_);
        return done_.wait_until(guard, deadline, [&] { return pending_ == 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable done_;
    std::size_t pending_;
};

struct PlanEntry {
    std::string key;
    std::string target;
    std::optional<std::string> interfaceName;
};

// Allowed dwell range in milliseconds; `measure` fails outside it.
constexpr std::int64_t kMinDwellMs = 3000;
constexpr std::int64_t kMaxDwellMs = 15000;
// Extra time the pings may take beyond the dwell, used both for their time-out and for the wait on
// them.
constexpr std::int64_t kPingGraceMs = 2500;
constexpr double kPingInterval = 0.2;

}  // namespace

MeasureEngine::MeasureEngine(std::shared_ptr<LinkSampling> sampler, std::shared_ptr<GatewayFinding> gatewayFinder,
                             std::shared_ptr<Pinging> pinger, std::shared_ptr<MeasureClock> clock,
                             std::shared_ptr<DeviceID> deviceID, std::string appVersion,
                             std::function<bool()> locationAuthorised, std::array<std::string, 2> internetTargets)
    : appVersion_(std::move(appVersion)),
      sampler_(std::move(sampler)),
      gatewayFinder_(std::move(gatewayFinder)),
      pinger_(std::move(pinger)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemMeasureClock>()),
      deviceID_(std::move(deviceID)),
      location_(std::move(locationAuthorised)),
      internetTargets_(std::move(internetTargets)) {}

// Without a callback, location counts as not authorised, so SSID and BSSID stay out of the answer.
bool MeasureEngine::locationAuthorised() const { return location_ ? location_() : false; }

bool MeasureEngine::isBusy() const {
    std::lock_guard guard(lock_);
    return running_;
}

// Sleeps until `uptime` reaches `deadline`, rounding up so it never wakes early: 0.0004 s left
// sleeps 1 ms. A deadline already past, or NaN, returns at once.
void MeasureEngine::wait(double deadline) {
    const double remaining = deadline - clock_->uptime();
    if (!(remaining > 0)) return;
    clock_->sleep(static_cast<std::int64_t>(std::ceil(remaining * 1000.0)));
}

MeasureResult MeasureEngine::measure(std::int64_t dwellMs, const std::string& requestId) {
    {
        std::lock_guard guard(lock_);
        if (running_) return MeasureResult::busy();
        running_ = true;
    }
    // Clears `running_` on every way out, including the early `failed` and `notOnWiFi` returns and
    // exceptions.
    struct Idle {
        MeasureEngine& engine;
        ~Idle() {
            std::lock_guard guard(engine.lock_);
            engine.running_ = false;
        }
    } idle{*this};

    if (dwellMs < kMinDwellMs || dwellMs > kMaxDwellMs) return MeasureResult::failed();

    const std::optional<LinkSample> first = sampler_->sample();
    // The first sample must be associated and name an interface; that name picks the gateway and
    // binds the local ping.
    if (!first || !first->interfaceName || first->interfaceName->empty() || !first->associated)
        return MeasureResult::notOnWiFi();
    const std::string interfaceName = *first->interfaceName;
    const std::optional<std::string> gateway = gatewayFinder_->gateway(interfaceName);

    // Three starts: wall time for the window, `uptime` for the sampling schedule, and the steady
    // clock for the ping deadline.
    const auto startTime = clock_->now();
    const double startUptime = clock_->uptime();
    // The ping budget runs on real time, whatever the injected clock does.
    const auto startSystem = SteadyClock::now();

    std::vector<PlanEntry> plan;
    // The gateway leg is keyed "local" and bound to the Wi-Fi interface; internet legs are keyed
    // by their address and not bound. With no gateway, only two workers start.
    if (gateway) plan.push_back({"local", *gateway, interfaceName});
    for (const auto& address : internetTargets_) plan.push_back({address, address, std::nullopt});
    // One echo per 200 ms of dwell, at least 10: a 5000 ms dwell gives 25 echoes at 0.2 s.
    const std::int64_t count = std::max<std::int64_t>(10, dwellMs / 200);
    const std::int64_t pingTimeoutMs = dwellMs + kPingGraceMs;

    // Shared so the results and the group outlive this call when a worker is still running after
    // `measure` returns.
    auto results = std::make_shared<MeasurePingResults>();
    auto group = std::make_shared<PingGroup>(plan.size());
    for (const auto& entry : plan) {
        // Captures by value, including the pinger, so everything a worker touches stays alive
        // after `measure` returns.
        auto work = [pinger = pinger_, results, group, entry, count, pingTimeoutMs] {
            std::optional<PingLeg> leg;
            if (auto output = pinger->ping(entry.target, count, kPingInterval, pingTimeoutMs, entry.interfaceName))
                leg = parsePing(*output, entry.target);
            results->store(std::move(leg), entry.key);
            group->leave();
        };
        // If no thread can be made, `leave` is still called, so the group can reach zero.
        try {
            std::thread(std::move(work)).detach();
        } catch (const std::system_error&) {
            group->leave();  // no thread for this leg: it stays absent
        }
    }

    // The first sample counts as second 0. A 5000 ms dwell adds samples at 1, 2, 3 and 4 s, five
    // in all. A failed read is skipped.
    std::vector<LinkSample> samples{*first};
    // Deadlines are measured from `startUptime`, so a slow sample does not push the later ones
    // back.
    for (std::int64_t w = 1000; w < dwellMs; w += 1000) {
        wait(startUptime + static_cast<double>(w) / 1000.0);
        if (auto s = sampler_->sample()) samples.push_back(std::move(*s));
    }
    wait(startUptime + static_cast<double>(dwellMs) / 1000.0);
    const auto endTime = clock_->now();

    // A worker still running here fails the measurement; it keeps running detached and writes into
    // results nobody reads.
    if (!group->waitUntil(startSystem + std::chrono::milliseconds(dwellMs + kPingGraceMs)))
        return MeasureResult::failed();

    std::vector<LinkSample> valid;
    std::vector<std::int64_t> rssiList;
    // Only associated samples with an interface count, and only negative RSSI values enter the
    // average.
    for (const auto& s : samples) {
        if (!s.associated || !s.interfaceName) continue;
        valid.push_back(s);
        if (s.rssi && *s.rssi < 0) rssiList.push_back(*s.rssi);
    }
    // This guarantees the non-empty inputs `measurementJson` requires.
    if (valid.empty() || rssiList.empty()) return MeasureResult::notOnWiFi();

    const bool authorised = locationAuthorised();
    return MeasureResult::complete(measurementJson(valid, rssiList, Window{startTime, endTime}, results->leg("local"),
                                                   results->leg(internetTargets_[0]), results->leg(internetTargets_[1]),
                                                   requestId, deviceID_ ? deviceID_->id() : std::string(), appVersion_,
                                                   authorised));
}

// --- the measurement JSON ---

double MeasureEngine::rounded(double value, std::int64_t places) {
    // `rounded(12.3456, 3)`: the scale is 1000, 12345.6 rounds to 12346, and the result is 12.346.
    const double scale = std::pow(10.0, static_cast<double>(places));
    return std::round(value * scale) / scale;
}

// Lower-cases, then accepts exactly 17 characters: hex digit pairs with colons at positions 2, 5,
// 8, 11 and 14. "AA:BB:CC:00:11:22" becomes "aa:bb:cc:00:11:22"; dashes or unpadded octets give
// nothing.
std::optional<std::string> MeasureEngine::validBSSID(const std::optional<std::string>& bssid) {
    if (!bssid) return std::nullopt;
    std::string lower = *bssid;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.size() != 17) return std::nullopt;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const char c = lower[i];
        if (i % 3 == 2) {
            if (c != ':') return std::nullopt;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return std::nullopt;
        }
    }
    return lower;
}

namespace {
template <typename T>
Json value(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}
}  // namespace

Json MeasureEngine::text(const std::optional<std::string>& value) {
    return value && isValidUtf8(*value) ? Json(*value) : Json(nullptr);
}

// Loss comes from sent and received: 25 sent and 24 received give 4.0. A missing latency is
// written as null, while a missing jitter leaves its key out.
Json MeasureEngine::encode(const PingLeg& leg) {
    Json out = Json::object();
    out["target"] = text(leg.target);
    out["sent"] = leg.sent;
    out["received"] = leg.received;
    out["latencyMs"] = leg.rtt_ms ? Json(rounded(*leg.rtt_ms, 3)) : Json(nullptr);
    out["packetLossPct"] =
        rounded(static_cast<double>(leg.sent - leg.received) * 100.0 / static_cast<double>(leg.sent), 3);
    if (leg.jitter_ms) out["jitterMs"] = rounded(*leg.jitter_ms, 3);
    return out;
}

Json MeasureEngine::measurementJson(const std::vector<LinkSample>& validSamples,
                                    const std::vector<std::int64_t>& rssiList, const Window& window,
                                    const std::optional<PingLeg>& local, const std::optional<PingLeg>& internetA,
                                    const std::optional<PingLeg>& internetB, const std::string& requestId,
                                    const std::string& deviceId, const std::string& appVersion,
                                    bool locationAuthorised) {
    // The last valid sample supplies the interface and every radio field.
    const LinkSample& last = validSamples.back();

    std::optional<std::string> ssid;
    std::optional<std::string> bssid;
    std::vector<std::string> seen;
    // Without authorisation, `ssid` and `bssid` stay null and `seen` stays empty, so `roamed` is
    // false.
    if (locationAuthorised) {
        for (const auto& s : validSamples) {
            // Later samples overwrite, so the last valid SSID and BSSID win. `seen` keeps distinct
            // BSSIDs in first-seen order, and more than one means roamed.
            if (s.ssid && isValidUtf8(*s.ssid)) ssid = s.ssid;
            if (auto b = validBSSID(s.bssid)) {
                bssid = b;
                if (std::find(seen.begin(), seen.end(), *b) == seen.end()) seen.push_back(*b);
            }
        }
    }

    std::int64_t sum = 0;
    for (auto r : rssiList) sum += r;
    // For RSSI -60, -64 and -62: mean -62.0, min -64, max -60, spread 4.
    const auto [minIt, maxIt] = std::minmax_element(rssiList.begin(), rssiList.end());

    // `observedAt` is the middle of the window, cast back to the `system_clock` duration.
    const auto middle = window.start + (window.end - window.start) / 2;

    Json snapshot = Json::object();
    snapshot["supported"] = true;
    snapshot["status"] = "complete";
    snapshot["sessionId"] = text(requestId);
    snapshot["device"] = {{"id", text(deviceId)}, {"name", "Ferrowave for Linux"}, {"kind", "walkora-computer"}};
    snapshot["interface"] = text(last.interfaceName);
    snapshot["ssid"] = value(ssid);
    snapshot["bssid"] = value(bssid);
    snapshot["observedAt"] = isoUtcMillis(std::chrono::time_point_cast<std::chrono::system_clock::duration>(middle));
    snapshot["window"] = {{"startedAt", isoUtcMillis(window.start)}, {"endedAt", isoUtcMillis(window.end)}};
    snapshot["speedtest"] = nullptr;
    snapshot["quality"] = {{"roamed", seen.size() > 1}};
    if (local) snapshot["local"] = encode(*local);
    // Only one internet leg appears: the one `betterInternet` returns.
    if (auto internet = betterInternet(internetA, internetB)) snapshot["internet"] = encode(*internet);

    // Any band label other than the three known ones becomes null.
    const bool bandKnown = last.band && (*last.band == "2.4" || *last.band == "5" || *last.band == "6");
    Json link = Json::object();
    link["samples"] = rssiList.size();
    link["rssi"] = {{"mean", rounded(static_cast<double>(sum) / static_cast<double>(rssiList.size()), 1)},
                    {"min", *minIt},
                    {"max", *maxIt},
                    {"spreadDb", *maxIt - *minIt}};
    // A noise of 0 means no reading; the transmit rate must be positive and finite.
    link["noiseDbm"] = last.noise && *last.noise != 0 ? Json(*last.noise) : Json(nullptr);
    link["txRateMbps"] =
        last.txRate && *last.txRate > 0 && std::isfinite(*last.txRate) ? Json(*last.txRate) : Json(nullptr);
    link["channel"] = value(last.channel);
    link["band"] = bandKnown ? Json(*last.band) : Json(nullptr);
    link["channelWidthMhz"] = value(last.channelWidthMhz);
    link["phy"] = text(last.phy);
    // Copies the snapshot's SSID, null included.
    link["ssid"] = snapshot["ssid"];
    link["bssidsSeen"] = seen;

    Json out = Json::object();
    out["service"] = "ferrowave-measure";
    out["version"] = 1;
    out["snapshot"] = std::move(snapshot);
    out["link"] = std::move(link);
    out["app"] = {{"version", text(appVersion)}};
    return out;
}

}  // namespace ferrowave
