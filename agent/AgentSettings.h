#pragma once
// What the agent reaches outside the machine, as settings: the probes' resolvers, name, speed-test
// service and tools, the certificate authorities trusted for the monitoring service, and the Wi-Fi
// source. Without a settings file the compiled-in defaults stand; tests point every one of them
// at loopback.
#include <filesystem>
#include <optional>
#include <string>

#include "agent/Probes.h"

namespace ferrowave::agent {

// The environment variable that names the settings file.
inline constexpr const char* kSettingsVariable = "FERROWAVE_AGENT_SETTINGS";
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

struct AgentSettings {
    ProbeSettings probes;
    // The authorities trusted for HTTPS in place of the system's: a PEM bundle file or a hashed
    // certificate folder.
    std::optional<std::string> caFile;
    // A simulated radio environment in place of the Wi-Fi layer's live interface.
    std::optional<std::filesystem::path> wifiEnvironment;
};

// A JSON object: the probe members `ProbeSettings::withOverrides` knows, plus "caFile" and
// "wifiEnvironment" (texts). Throws std::runtime_error naming the file when it cannot be read,
// is not a JSON object, holds one of these members with the wrong type, gives a member twice or
// holds any other member (both named in the message): an agent told to stay on certain hosts must
// not fall back to the public defaults.
AgentSettings readAgentSettings(const std::filesystem::path& file);
// From the file named by FERROWAVE_AGENT_SETTINGS; the defaults when it is unset or empty.
AgentSettings agentSettingsFromEnvironment();

}  // namespace ferrowave::agent
