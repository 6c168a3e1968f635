#pragma once
// One timed measurement of the current Wi-Fi link: a reading every second for the dwell while
// the gateway and two internet targets are pinged, answered as the measurement JSON. Everything
// the engine needs from the system comes through the small interfaces below.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/sensor-support/PingOutput.h"
#include "common/Json.h"
#include "common/Time.h"

namespace ferrowave {

// One reading of the Wi-Fi interface; absent fields were not reported.
struct LinkSample {
    std::optional<std::string> interfaceName;
    std::optional<std::string> ssid;
    std::optional<std::string> bssid;
    std::optional<std::int64_t> rssi;   // dBm
    std::optional<std::int64_t> noise;  // dBm, 0 = no reading
    std::optional<double> txRate;       // Mbps
    std::optional<std::int64_t> channel;
    std::optional<std::string> band;    // "2.4", "5" or "6"
    std::optional<std::int64_t> channelWidthMhz;
    std::optional<std::string> phy;
    bool associated = false;
};

class LinkSampling {
public:
    virtual ~LinkSampling() = default;
    // Nothing when the Wi-Fi interface cannot be read.
    virtual std::optional<LinkSample> sample() = 0;
};

class GatewayFinding {
public:
    virtual ~GatewayFinding() = default;
    // The IPv4 address of the router of that interface.
    virtual std::optional<std::string> gateway(const std::string& interfaceName) = 0;
};

class Pinging {
public:
    virtual ~Pinging() = default;
    // The ping tool's output; nothing when the run failed or timed out. Called from several
    // threads at once.
    virtual std::optional<std::string> ping(const std::string& target, std::int64_t count, double interval,
                                            std::int64_t timeoutMs,
                                            const std::optional<std::string>& interfaceName) = 0;
};

class MeasureClock {
public:
    virtual ~MeasureClock() = default;
    virtual std::chrono::system_clock::time_point now() = 0;
    virtual double uptime() = 0;  // seconds on a monotonic clock
    virtual void sleep(std::int64_t milliseconds) = 0;
};

class DeviceID {
public:
    virtual ~DeviceID() = default;
    virtual std::string id() const = 0;
};

// The live clock: wall time, the monotonic clock and a real sleep.
class SystemMeasureClock final : public MeasureClock {
public:
    std::chrono::system_clock::time_point now() override;
    double uptime() override;
    void sleep(std::int64_t milliseconds) override;
};

struct MeasureResult {
    enum class Kind { complete, notOnWiFi, failed, busy };
    Kind kind = Kind::failed;
    Json json;  // the measurement JSON when complete

    static MeasureResult complete(Json json) { return {Kind::complete, std::move(json)}; }
    static MeasureResult notOnWiFi() { return {Kind::notOnWiFi, Json()}; }
    static MeasureResult failed() { return {Kind::failed, Json()}; }
    static MeasureResult busy() { return {Kind::busy, Json()}; }
};

// What the /measure routes ask of the engine.
class Measuring {
public:
    virtual ~Measuring() = default;
    virtual std::string appVersion() const = 0;
    virtual bool locationAuthorised() const = 0;
    virtual bool isBusy() const = 0;
    virtual MeasureResult measure(std::int64_t dwellMs, const std::string& requestId) = 0;
};

// The legs one measurement's ping workers fill in; shared with the workers, which may outlive
// the measurement that started them.
class MeasurePingResults {
public:
    void store(std::optional<PingLeg> leg, const std::string& target);
    std::optional<PingLeg> leg(const std::string& key) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, PingLeg> legs_;
};

// The two public resolvers pinged as internet targets, in this order.
inline const std::array<std::string, 2> kDefaultInternetTargets{"1.1.1.1", "8.8.8.8"};

class MeasureEngine : public Measuring {
public:
    MeasureEngine(std::shared_ptr<LinkSampling> sampler, std::shared_ptr<GatewayFinding> gatewayFinder,
                  std::shared_ptr<Pinging> pinger, std::shared_ptr<MeasureClock> clock,
                  std::shared_ptr<DeviceID> deviceID, std::string appVersion, std::function<bool()> locationAuthorised,
                  std::array<std::string, 2> internetTargets = kDefaultInternetTargets);

    std::string appVersion() const override { return appVersion_; }
    bool locationAuthorised() const override;
    bool isBusy() const override;
    // Blocks the caller for the dwell plus at most 2.5 seconds.
    MeasureResult measure(std::int64_t dwellMs, const std::string& requestId) override;

    const std::array<std::string, 2>& internetTargets() const { return internetTargets_; }

    // A text of the answer: a JSON string, or null when its bytes are not UTF-8, which no JSON
    // text can carry (one such value must not cost the rest of the answer).
    static Json text(const std::optional<std::string>& value);

    // The pieces of the measurement JSON.
    struct Window {
        std::chrono::system_clock::time_point start;
        std::chrono::system_clock::time_point end;
    };
    static Json encode(const PingLeg& leg);
    static double rounded(double value, std::int64_t places);
    static std::optional<std::string> validBSSID(const std::optional<std::string>& bssid);
    // `validSamples` and `rssiList` are not empty.
    static Json measurementJson(const std::vector<LinkSample>& validSamples, const std::vector<std::int64_t>& rssiList,
                                const Window& window, const std::optional<PingLeg>& local,
                                const std::optional<PingLeg>& internetA, const std::optional<PingLeg>& internetB,
                                const std::string& requestId, const std::string& deviceId,
                                const std::string& appVersion, bool locationAuthorised);

private:
    void wait(double deadline);

    std::string appVersion_;
    std::shared_ptr<LinkSampling> sampler_;
    std::shared_ptr<GatewayFinding> gatewayFinder_;
    std::shared_ptr<Pinging> pinger_;
    std::shared_ptr<MeasureClock> clock_;
    std::shared_ptr<DeviceID> deviceID_;
    std::function<bool()> location_;
    std::array<std::string, 2> internetTargets_;
    mutable std::mutex lock_;
    bool running_ = false;
};

}  // namespace ferrowave
