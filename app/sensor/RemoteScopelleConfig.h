#pragma once
// The application's read-only view of one snapshot of the shared "config.json": the monitoring
// service's base, the sensor token, the remote-scan switch, the scan interval and the time of
// the last periodic scan, with their defaults and limits. Writes go through ConfigFile as the
// owner `app`.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/Json.h"

namespace ferrowave {

// What an https URL is made of, as libcurl reads it; nothing when it is no URL at all.
struct UrlFacts {
    std::string scheme, host, port, path;
    bool user = false, password = false, query = false, fragment = false;
};
std::optional<UrlFacts> urlFacts(const std::string& url);

class RemoteScopelleConfig {
public:
    static constexpr std::size_t kMaxConfigBytes = 1024 * 1024;
    static std::filesystem::path url();

    // Nothing when the file cannot be read or is not a JSON object; a missing file is a view
    // without fields.
    static std::optional<RemoteScopelleConfig> read(const std::filesystem::path& file = url());

    explicit RemoteScopelleConfig(Json fields) : fields_(std::move(fields)) {}
    const Json& fields() const { return fields_; }

    std::optional<std::string> token() const;
    bool allowRemoteScans() const;
    std::int64_t scanIntervalMinutes() const;
    // A stored number cut toward zero; a value outside the 64-bit range counts as absent.
    std::optional<std::int64_t> lastEnvScanAt() const;
    // "apiBase" when it is an https origin with no credentials, query, fragment or path.
    std::optional<std::string> base() const;

    // Writes the keys as the owner `app`; throws what ConfigFile::update throws.
    static void save(const std::map<std::string, Json>& keys, const std::filesystem::path& file = url());

private:
    Json fields_;
};

}  // namespace ferrowave
