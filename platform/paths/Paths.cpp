/*
 * Resolves every file-system root the programs use. home() takes an in-process override first,
 * then FERROWAVE_HOME, HOME, the user's password-database entry and finally "/". The per-user
 * paths append fixed parts to home() on each call and cache nothing, so an override or environment
 * change shows in the next call. System and resource roots do not depend on home.
 */
#include "platform/paths/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace ferrowave::paths {
namespace fs = std::filesystem;

namespace {
// Guards only homeOverride; the environment lookups run without it.
std::mutex overrideMutex;
std::optional<fs::path> homeOverride;

std::optional<fs::path> envPath(const char* name) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so FERROWAVE_HOME="" falls through to HOME.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return fs::path(v);
}
}  // namespace

void overrideHome(std::optional<fs::path> h) {
    std::lock_guard lock(overrideMutex);
    homeOverride = std::move(h);
}

fs::path home() {
    {
        std::lock_guard lock(overrideMutex);
        // The override is copied out while the lock is held; the lock is released before any
        // environment lookup.
        if (homeOverride) return *homeOverride;
    }
    if (auto p = envPath("FERROWAVE_HOME")) return *p;
    if (auto p = envPath("HOME")) return *p;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return fs::path("/");
}

fs::path capturesDir() { return home() / "Documents" / "Ferrowave Captures"; }
fs::path logsDir() { return home() / "Library" / "Logs" / "Ferrowave"; }
fs::path appSupportDir() { return home() / "Library" / "Application Support" / "Ferrowave"; }
fs::path sensorConfigDir() { return home() / ".config" / "vrn-tessaly-mac"; }
fs::path appSettingsFile() { return home() / ".config" / "Ferrowave" / "settings.json"; }

fs::path systemSupportDir() {
    if (auto p = envPath("FERROWAVE_SYSTEM_ROOT")) return *p;
    return "/var/lib/ferrowave";
}

fs::path resourceDir() {
    if (auto p = envPath("FERROWAVE_RESOURCES")) return *p;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // Two levels up from the program, then share/ferrowave: /opt/fw/bin/ferrowave gives
        // /opt/fw/share/ferrowave.
        fs::path beside = exe.parent_path().parent_path() / "share" / "ferrowave";
        if (fs::is_directory(beside, ec)) return beside;
    }
    // Reached when the link cannot be read or the directory beside the program is missing.
    return FERROWAVE_BUILD_RESOURCE_DIR;
}

fs::path resource(const fs::path& name) { return resourceDir() / name; }

}  // namespace ferrowave::paths
