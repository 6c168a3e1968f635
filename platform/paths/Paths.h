#pragma once
// Every file-system root the programs use. All of them hang off one home folder, which the
// environment variable FERROWAVE_HOME (or overrideHome) can point elsewhere, so tests and
// demos never touch the real user's files.
#include <cstddef>
#include <filesystem>
#include <optional>

namespace ferrowave::paths {

std::filesystem::path home();
// In-process override of the home folder (tests); nothing restores the environment's value.
void overrideHome(std::optional<std::filesystem::path> home);

std::filesystem::path capturesDir();        // "Documents/Ferrowave Captures"
std::filesystem::path logsDir();            // "Library/Logs/Ferrowave"
std::filesystem::path appSupportDir();      // "Library/Application Support/Ferrowave"
std::filesystem::path sensorConfigDir();    // ".config/vrn-tessaly-mac"
std::filesystem::path appSettingsFile();    // the application's own settings (user defaults)
// A settings file larger than this is taken as damaged and never read: real ones hold a few keys.
inline constexpr std::size_t kMaxAppSettingsBytes = 1024 * 1024;
// System-wide state of the privileged helper: FERROWAVE_SYSTEM_ROOT or /var/lib/ferrowave.
std::filesystem::path systemSupportDir();
// Read-only resources (oui.csv, the demo radio environment): FERROWAVE_RESOURCES, else
// ../share/ferrowave beside the running program, else the build tree's resource folder.
std::filesystem::path resourceDir();
std::filesystem::path resource(const std::filesystem::path& name);

}  // namespace ferrowave::paths
