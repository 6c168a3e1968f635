#pragma once
// The agent's records: the sample of one reading with its probes, the status that travels with
// it, the bodies of the monitoring service's pairing, target and ingest calls, and the rules by
// which a Wi-Fi reading becomes a sample. JSON goes through `encodeRecord` and the `decode...`
// functions: absent optionals are left out, null reads as absent, a required member that is
// missing, null or of the wrong type spoils the whole value, unknown members are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/WiFiReading.h"
#include "shared/sensor-support/PingOutput.h"
#include "common/Json.h"

namespace ferrowave {
// Ping legs are compared field by field (queued samples must read back as written).
bool operator==(const PingLeg& a, const PingLeg& b);
}  // namespace ferrowave

namespace ferrowave::agent {

struct SpeedResult {
    std::int64_t timestamp = 0;  // when the test finished, ms since 1970
    std::optional<double> download_mbps;
    std::optional<double> upload_mbps;
    bool operator==(const SpeedResult&) const = default;
};

struct HTTPLoad {
    std::optional<std::string> id;
    std::string url;
    double ms = 0;
    bool operator==(const HTTPLoad&) const = default;
};

inline constexpr std::string_view kSampleSchema = "wlanpi-v1";

struct Sample {
    std::string schema{kSampleSchema};
    std::int64_t timestamp = 0;
    bool associated = false;
    std::optional<std::int64_t> signal_dbm;
    std::optional<double> tx_rate_mbps;
    std::optional<std::int64_t> frequency_mhz;
    std::optional<std::int64_t> channel;
    std::optional<std::string> bssid;
    std::optional<PingLeg> gateway;
    std::optional<PingLeg> internet;
    std::optional<SpeedResult> speed;
    std::optional<double> dns_lookup_ms;
    std::optional<std::vector<HTTPLoad>> http_loads;
    bool operator==(const Sample&) const = default;
};

struct SensorStatus {
    std::string agent_version;
    std::optional<std::string> interface;
    std::optional<std::string> gateway_ip;
    std::optional<std::string> network_name;
    std::optional<std::string> last_error;
    bool operator==(const SensorStatus&) const = default;
};

struct IngestBody {
    std::vector<Sample> samples;
    std::optional<SensorStatus> status;
    bool operator==(const IngestBody&) const = default;
};

struct PairDevice {
    std::string agent_version;
    std::optional<std::string> interface;
    std::optional<std::string> gateway_ip;
    std::optional<std::string> network_name;
    bool operator==(const PairDevice&) const = default;
};

struct PairRequest {
    std::string code;
    PairDevice device;
    bool operator==(const PairRequest&) const = default;
};

struct PairResponse {
    bool ok = false;
    std::string sensor_id;
    std::string name;
    std::string token;
    std::string ingest_url;
    bool operator==(const PairResponse&) const = default;
};

struct Target {
    std::string id;
    std::string url;
    bool operator==(const Target&) const = default;
};

struct TargetsResponse {
    std::vector<Target> targets;
    bool operator==(const TargetsResponse&) const = default;
};

// One element of the upload queue: a sample and the status that goes with it.
struct Pending {
    Sample sample;
    SensorStatus status;
    bool operator==(const Pending&) const = default;
};

// --- building records from a reading ---

// The radio members come from an associated reading, each only when it passes its range; the
// probe members start absent.
Sample makeSample(const WiFiReading& reading, std::int64_t timestamp);
// The running agent's version, and the reading's interface and network name and the given
// gateway and error within their character limits (an over-long error is cut, the others dropped).
SensorStatus makeSensorStatus(const WiFiReading& reading, const std::optional<std::string>& gateway,
                              const std::optional<std::string>& error);
// The running agent's version and the status's interface, gateway and network name.
PairDevice makePairDevice(const SensorStatus& status);

// A target the agent may load: an id of at most 36 characters and an http(s) URL of at most 500
// characters with a host and without user name or password.
bool validTarget(const Target& target);
// From seven days before now to two minutes after it, both ends included.
bool validSampleTime(std::int64_t time, std::int64_t now);
// The wall clock in whole milliseconds since 1970.
std::int64_t currentMillis();

// Whether UTF-8 text holds at most `limit` user-perceived characters (extended grapheme clusters).
bool withinCharacters(std::string_view utf8, std::size_t limit);

// The URL checks a load makes before sending anything: it parses, its scheme is http or https
// (in any case), it carries no user name or password, and it is at most 500 characters long.
// `needHost` also asks for a host.
bool loadableURL(std::string_view url, bool needHost);

// --- JSON ---

Json toJson(const PingLeg& v);
Json toJson(const SpeedResult& v);
Json toJson(const HTTPLoad& v);
Json toJson(const Sample& v);
Json toJson(const SensorStatus& v);
Json toJson(const IngestBody& v);
Json toJson(const PairDevice& v);
Json toJson(const PairRequest& v);
Json toJson(const Target& v);
Json toJson(const Pending& v);

std::optional<PingLeg> decodePingLeg(const Json& j);
std::optional<SpeedResult> decodeSpeedResult(const Json& j);
std::optional<HTTPLoad> decodeHTTPLoad(const Json& j);
std::optional<Sample> decodeSample(const Json& j);
std::optional<SensorStatus> decodeSensorStatus(const Json& j);
std::optional<IngestBody> decodeIngestBody(const Json& j);
std::optional<PairDevice> decodePairDevice(const Json& j);
std::optional<PairRequest> decodePairRequest(const Json& j);
std::optional<PairResponse> decodePairResponse(const Json& j);
std::optional<Target> decodeTarget(const Json& j);
std::optional<TargetsResponse> decodeTargetsResponse(const Json& j);
std::optional<Pending> decodePending(const Json& j);

// Compact JSON text with "/" escaped as "\/". Nothing when a real is not finite or a text is not
// UTF-8: such a value cannot be written.
std::optional<std::string> encodeRecord(const Json& value);

}  // namespace ferrowave::agent
