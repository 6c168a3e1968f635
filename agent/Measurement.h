#pragma once
// One measurement of a paired run: a Wi-Fi reading and, when associated, the probes of the path
// to the internet, strictly one after another: route, gateway ping, the two internet pings, the
// name lookup, up to eight HTTP loads and, when due, the speed test. Besides the queue element
// it returns, it replaces the per-URL HTTP results of the last measurement.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/Probes.h"
#include "agent/Records.h"
#include "agent/WiFiReading.h"

namespace ferrowave::agent {

inline constexpr std::size_t kMaxLoadedTargets = 8;
inline constexpr double kMaxKeptLoadMs = 120000;
inline constexpr const char* kGatewayUnavailable = "Wi-Fi default gateway unavailable.";
inline constexpr const char* kUnavailableResult = "unavailable";

// Where the per-URL results go: URL -> HTTP status in decimal, or "unavailable".
class HTTPStatusSaving {
public:
    virtual ~HTTPStatusSaving() = default;
    // Throws when the results cannot be stored; the measurement goes on regardless.
    virtual void saveHTTPStatus(const std::map<std::string, std::string>& results) = 0;
};

// "http-status.json" in the agent's folder, replaced atomically (0700 folder, 0600 file).
class HTTPStatusFile final : public HTTPStatusSaving {
public:
    explicit HTTPStatusFile(std::filesystem::path folder);
    void saveHTTPStatus(const std::map<std::string, std::string>& results) override;
    // The saved results; empty when the file is missing or damaged.
    std::map<std::string, std::string> read() const;
    const std::filesystem::path& path() const { return file_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path file_;
};

// Writes `bytes` to `target` through a fresh temporary file in the same folder, synced and
// renamed over it; the folder is made (0700) when missing, the file ends 0600. Throws
// std::system_error on failure, leaving any earlier file untouched.
void replaceFileAtomically(const std::filesystem::path& target, std::string_view bytes);
// The same for a file written as consecutive pieces, none of them copied into one text first.
void replaceFileAtomically(const std::filesystem::path& target, const std::vector<std::string_view>& pieces);
// Whether a file name is one of the temporary names `replaceFileAtomically` writes through.
bool isTemporaryName(std::string_view name);

struct MeasurementParts {
    WiFiReadingProvider& wifi;
    Probing& probe;
    HTTPStatusSaving& results;
    // The two resolvers pinged for the internet leg, first one first.
    std::vector<std::string> internetTargets;
};

// Never throws: every probe that fails only leaves its member absent.
Pending makeMeasurement(const MeasurementParts& parts, const std::vector<Target>& targets, bool runSpeed,
                        std::int64_t now);

}  // namespace ferrowave::agent
