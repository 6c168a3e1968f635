#pragma once
// The environment-scan document for the monitoring service: the radios the machine heard (one
// record per BSSID, strongest first) with a per-channel count, or an empty document that
// carries why no scan could be made. Pure functions over JSON values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/Json.h"

namespace ferrowave::RemoteEnvironment {

inline constexpr std::size_t maxNetworks = 80;
inline constexpr std::size_t maxBytes = 49152;
std::string agentVersion();

// "scan_disabled", "location_denied", "no_wifi", or nothing when a scan may run.
std::optional<std::string> reason(bool allowed, bool locationAllowed, bool wifiAvailable);

Json empty(const std::string& reason, const std::string& interface = "en0",
           const std::optional<std::string>& requestID = std::nullopt, std::optional<std::int64_t> at = std::nullopt);

// The scan payload as a full document within maxNetworks records and maxBytes bytes.
Json map(const Json& payload, const std::string& interface = "en0",
         const std::optional<std::string>& requestID = std::nullopt, std::optional<std::int64_t> at = std::nullopt);

// Whether an answer to the request with this id fits in maxBytes, whatever reason, interface
// name and time it carries.
bool requestIDFits(const std::string& requestID);

// Milliseconds since 1970.
std::int64_t now();

// The compact text that goes out; nothing when the value cannot be written (invalid UTF-8).
std::optional<std::string> serialize(const Json& document);

// Exposed for tests.
std::string validInterface(const std::string& name);
bool validBSSID(const std::string& lowered);
std::optional<Json> mapNetwork(const Json& entry);

}  // namespace ferrowave::RemoteEnvironment
