#pragma once
// The names under which the sensor software presents itself to the monitoring service, and the
// version texts that log bundles report.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowave::sensor {

namespace AgentVersion {
inline constexpr std::string_view agentVersion = "mac-0.5.0";
inline constexpr std::string_view userAgent = "VRN-Tessaly-Mac/0.5.0";
}  // namespace AgentVersion

// "<short version> (<build>)", or the short version alone when the build is empty; nothing
// without a short version.
std::optional<std::string> composeAppVersion(std::string_view shortVersion, std::string_view build);

// The version of the installed application: the running program's own compiled-in version
// (the project version, with the build number when the build defines one).
std::optional<std::string> installedAppVersion();

// The operating system's human-readable version text from the os-release files, searched in
// the order the os-release convention gives ("/etc/os-release", then "/usr/lib/os-release"):
// PRETTY_NAME, else NAME and VERSION; when neither file says, the kernel's name and release.
std::string systemVersionText(const std::vector<std::filesystem::path>& osReleaseFiles = {
                                  "/etc/os-release", "/usr/lib/os-release"});

// One os-release value (shell-style quoting undone); nothing when the key is absent.
std::optional<std::string> osReleaseValue(std::string_view contents, std::string_view key);

}  // namespace ferrowave::sensor
