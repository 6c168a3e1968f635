#pragma once
// The agent's client of the monitoring service: the shared client's requests and transport, with
// the agent's own calls (pairing, targets, sample upload). It never throws and never logs: every
// failure is an empty result.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/Records.h"
#include "shared/sensor-support/MonitoringClient.h"

namespace ferrowave::agent {

// The longest ingest body sent; a longer one is answered 400 here, without traffic.
inline constexpr std::size_t kMaxIngestBodyBytes = 65536;

// What the queue needs of the client: one sample offered to the service.
class SampleUploading {
public:
    virtual ~SampleUploading() = default;
    // The answer's status (400 also when the body cannot be encoded or is too large to send);
    // nothing when no HTTP answer came.
    virtual std::optional<int> upload(const std::string& base, const std::string& token, const Sample& sample,
                                      const SensorStatus& status) = 0;
};

class APIClient : public sensor::MonitoringClient, public SampleUploading {
public:
    explicit APIClient(Transport transport);

    // 201 with a decodable body, else nothing. Never carries a token.
    std::optional<PairResponse> pair(const std::string& base, const std::string& code, const PairDevice& device);
    // Answers a pending log-bundle request first (from `logFolder`, bundling `statusFile`), then
    // asks for the targets: 200 with a decodable body gives them unfiltered, anything else nothing.
    std::optional<std::vector<Target>> targets(const std::string& base, const std::string& token,
                                               const std::filesystem::path& logFolder,
                                               const std::filesystem::path& statusFile);
    std::optional<int> upload(const std::string& base, const std::string& token, const Sample& sample,
                              const SensorStatus& status) override;

    // The ingest body the service would get for one sample (the status carrying this agent's
    // version), or nothing when it cannot be encoded.
    static std::optional<std::string> ingestBody(const Sample& sample, const SensorStatus& status);
};

using sensor::curlTransport;
using sensor::joinPath;
using sensor::kMaxAnswerBytes;

}  // namespace ferrowave::agent
