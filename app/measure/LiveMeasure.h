#pragma once
// The live pieces of link measurement on this system: the link sampler over the Wi-Fi layer, the
// ping tool, the stored device identifier, the location answer and the engine assembly.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/measure/GatewayResolution.h"
#include "app/measure/MeasureEngine.h"
#include "platform/wifi/WiFi.h"

namespace ferrowave {

// Reads the current Wi-Fi interface from the Wi-Fi layer (the process-wide client by default).
class WiFiLinkSampler final : public LinkSampling {
public:
    using Source = std::function<std::shared_ptr<wifi::WiFiClient>()>;
    explicit WiFiLinkSampler(Source source = wifi::currentWiFi) : source_(std::move(source)) {}
    std::optional<LinkSample> sample() override;

    // The sample one interface state gives.
    static LinkSample fromState(const wifi::InterfaceState& state);
    static std::string phyLabel(wifi::PhyMode mode);

private:
    Source source_;
};

// The argument vector of iputils ping (without the program itself). `deadlineSeconds` is when
// ping stops by itself and prints its summary, however many echoes are still unanswered.
struct MeasurePingCommand {
    static std::vector<std::string> arguments(const std::string& target, std::int64_t count, double interval,
                                              const std::optional<std::string>& interfaceName,
                                              std::int64_t deadlineSeconds);
    // The whole seconds ping may run within a time-out of `timeoutMs`, leaving time to start it
    // and to read its summary; at least 1.
    static std::int64_t deadlineSeconds(std::int64_t timeoutMs);
    // The shortest decimal text that reads back as the same double, with a digit after the point.
    static std::string intervalText(double interval);
};

// Runs iputils ping with LC_ALL=C through the process runner.
class ProcessMeasurePinger final : public Pinging {
public:
    // Nothing: the first ping found in the usual places.
    explicit ProcessMeasurePinger(std::optional<std::string> pingPath = std::nullopt);
    std::optional<std::string> ping(const std::string& target, std::int64_t count, double interval,
                                    std::int64_t timeoutMs, const std::optional<std::string>& interfaceName) override;

private:
    std::optional<std::string> path_;
};

// The settings key that keeps this computer's identifier in measurements.
inline constexpr const char* kMeasureDeviceIdKey = "walkoraMeasureDeviceId";

// The identifier stored in the application's settings file; created and stored on first use.
class DefaultsMeasureDeviceID final : public DeviceID {
public:
    explicit DefaultsMeasureDeviceID(std::optional<std::filesystem::path> settingsFile = std::nullopt);
    std::string id() const override { return id_; }

private:
    std::string id_;
};

// The canonical lower-case form of a hyphenated UUID in either case; nothing for other text.
std::optional<std::string> canonicalUUID(const std::string& text);
std::string newRandomUUID();

// Linux does not put network names behind a location permission: always true.
bool measureLocationAuthorised();

// "short (build)" from the program's version values, unless a version is given.
std::string measureAppVersion(const std::optional<std::string>& appVersion, const std::string& shortVersion,
                              const std::string& build);

// Test hooks of the live engine, read only when set:
//   FERROWAVE_MEASURE_TARGETS="a.b.c.d,e.f.g.h"  the two internet targets
//   FERROWAVE_MEASURE_GATEWAY="a.b.c.d"          the gateway, pinged without binding to Wi-Fi
struct MeasureOverrides {
    std::optional<std::array<std::string, 2>> internetTargets;
    std::optional<std::string> gateway;
};
MeasureOverrides measureOverridesFromEnvironment();

std::shared_ptr<MeasureEngine> makeLiveMeasureEngine(std::optional<std::string> appVersion = std::nullopt,
                                                     std::shared_ptr<DeviceID> deviceID = nullptr);

}  // namespace ferrowave
