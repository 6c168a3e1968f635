/*
 * Holds the readings rules that need no platform service. The status line checks its inputs in a
 * fixed order, and the first that applies wins. The rest of the file picks stray agents by their
 * file name, signals only processes that a fresh listing still confirms, and moves the old
 * development unit aside. Callers supply any listing, signalling or unloading as callbacks.
 */
#include "app/sensor/TessalyReadingsPolicy.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

#include "common/Time.h"

#ifndef FERROWAVE_APP_EXECUTABLE
// A build may define its own path before this point; this is only the fallback.
#define FERROWAVE_APP_EXECUTABLE "/usr/local/bin/Ferrowave"
#endif

namespace ferrowave::TessalyReadingsPolicy {

namespace fs = std::filesystem;

std::string pairingPrompt() {
    return "Enter the six-character code from Tessaly \u2192 Add sensor \u2192 Mac. Pairing lets this Tessaly account "
           "receive Wi-Fi readings and request nearby network scans from this computer.";
}

std::string installedProgram() { return FERROWAVE_APP_EXECUTABLE; }

// The paths must match exactly as strings, with no normalising, and an empty installed path never
// matches.
bool inApplications(const std::string& path, const std::string& installed) {
    // The program's own path, as the capture side judges it: a second copy below the prefix
    // (say /usr/local/bin beside the package's /usr/bin) would otherwise register its own agent
    // path while the unit keeps starting the packaged one, and re-register at every start.
    return !installed.empty() && path == installed;
}

// Registering needs all three: pairing, readings switched on, and being the installed copy.
bool mayRegister(bool paired, const std::string& appPath, bool sending, const std::string& installed) {
    return paired && sending && inApplications(appPath, installed);
}

namespace {

// Yields a value only for a numeric field of an object; a missing key, a string or a non-object
// gives nothing.
std::optional<double> number(const Json& fields, const char* key) {
    if (!fields.is_object()) return std::nullopt;
    auto it = fields.find(key);
    if (it == fields.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// A fractional or missing count reads as "0"; unsigned values are read as unsigned so large counts
// print exactly.
std::string pendingCount(const Json& fields) {
    if (!fields.is_object()) return "0";
    auto it = fields.find("pending");
    if (it == fields.end() || !it->is_number_integer()) return "0";
    return it->is_number_unsigned() ? std::to_string(it->get<std::uint64_t>()) : std::to_string(it->get<std::int64_t>());
}

}  // namespace

// Each earlier check hides the later ones: an uninstalled copy reads "Paused" even when it is
// unpaired and switched off.
std::string status(bool paired, const std::string& appPath, bool sending, bool enabled, bool approval,
                   const Json& fields, std::chrono::system_clock::time_point now, const std::string& installed,
                   bool runUnderway, bool timerDisabled) {
    if (!inApplications(appPath, installed)) return "Paused: run the installed Ferrowave";
    if (!paired) return "Not paired";
    if (!sending) return "Readings are switched off";
    if (approval) return "Enable the sensor timer to send readings";
    // Whatever the last run did, no run follows it; switching readings on registers the timer.
    if (timerDisabled) return kNotScheduled;
    if (enabled) {
        if (auto lastRun = number(fields, "lastRunAt")) {
            // The reading is as fresh as the end of the run that took it, where the file says.
            const double since = std::max(*lastRun, number(fields, "lastRunEndedAt").value_or(*lastRun));
            const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
            // The run times are milliseconds and now is seconds: now 1000 s and a run that ended
            // at 700000 ms give an age of 300, so the line reads "No reading for 5 minutes".
            const double age = std::trunc(nowSeconds - since / 1000.0);
            // An age beyond 64 bits (or not finite) cannot be told in minutes: no staleness line.
            if (std::isfinite(age) && age >= -9223372036854775808.0 && age < 9223372036854775808.0) {
                const auto whole = static_cast<std::int64_t>(age);
                const auto minutes = whole / 60;
                // A run under way is no missing reading while it may still be a run of the timer;
                // its status lands when it ends.
                const bool exempt = runUnderway && whole < kLongestRunSeconds;
                if (whole >= kStaleAfterSeconds && !exempt)
                    return "No reading for " + std::to_string(minutes) + " minutes";
            }
        }
    }
    // A missing or non-string outcome stays empty and falls through to the last line.
    std::string outcome;
    if (fields.is_object()) {
        auto it = fields.find("lastOutcome");
        if (it != fields.end() && it->is_string()) outcome = it->get<std::string>();
    }
    if (outcome == "token_rejected") return "Pair again: the sensor token was rejected";
    if (outcome == "offline" || outcome == "queued")
        return "Waiting to send \u00b7 " + pendingCount(fields) + " readings queued (offline)";
    if (outcome == "uploaded") {
        const double at = number(fields, "lastUploadAt").value_or(0);
        std::string when = "00:00";
        // Only a finite time within ±8e15 ms becomes a clock time; anything else prints "00:00".
        if (std::isfinite(at) && std::fabs(at) < 8.0e15) {
            const auto t = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(at / 1000.0)));
            when = formatLocal(t, "%H:%M");
        }
        return "Sending readings \u00b7 last " + when + " \u00b7 " + pendingCount(fields) + " waiting";
    }
    if (outcome == "not_paired") return "Not paired";
    if (outcome == "forbidden") return "Readings are not allowed for this sensor";
    if (outcome == "rate_limited")
        return "Waiting to send \u00b7 " + pendingCount(fields) + " readings queued (rate limited)";
    if (outcome == "error") return "Could not send readings";
    return enabled ? "Waiting for the first reading" : "Readings are not running";
}

// Trailing slashes are stripped only to find the file name. The check against the bundled path
// uses the path as listed.
std::vector<SensorProcess> foreign(const std::vector<SensorProcess>& processes, const std::string& bundledPath) {
    std::vector<SensorProcess> out;
    for (const auto& p : processes) {
        std::string path = p.path;
        while (!path.empty() && path.back() == '/') path.pop_back();
        const auto slash = path.rfind('/');
        const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
        if (last == "vrn-tessaly-mac" && p.path != bundledPath) out.push_back(p);
    }
    return out;
}

// Without confirmation, nothing is listed or signalled. Otherwise each process is matched on the
// "pid:path" pair, so a reused pid with another path is skipped.
std::vector<std::int32_t> stop(const std::vector<SensorProcess>& processes, bool confirmed,
                               const std::function<std::vector<SensorProcess>()>& current,
                               const std::function<void(std::int32_t)>& terminate) {
    std::vector<std::int32_t> signalled;
    if (!confirmed) return signalled;
    std::set<std::string> fresh;
    for (const auto& p : current()) fresh.insert(std::to_string(p.pid) + ":" + p.path);
    for (const auto& p : processes) {
        if (!fresh.count(std::to_string(p.pid) + ":" + p.path)) continue;
        terminate(p.pid);
        signalled.push_back(p.pid);
    }
    return signalled;
}

fs::path oldUnitFile(const fs::path& home) {
    return home / ".config" / "systemd" / "user" / (std::string(oldLabel) + ".service");
}

// If there is no unit file, even a dangling link, the function returns false without unloading
// anything. The unit is unloaded before it is moved.
bool migrate(const fs::path& home, std::chrono::system_clock::time_point now,
             const std::function<void(const std::string&)>& bootout) {
    const fs::path old = oldUnitFile(home);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(old, ec))) return false;
    bootout(oldLabel);
    const fs::path folder = home / "Library" / "Application Support" / "Ferrowave" / "migrated";
    fs::create_directories(folder);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The seconds suffix separates migrations made at different times. A second migration within
    // the same second finds the target and throws instead of overwriting it.
    const fs::path target = folder / (std::string(oldLabel) + ".service." + std::to_string(seconds));
    if (fs::exists(fs::symlink_status(target, ec)))
        throw std::system_error(std::make_error_code(std::errc::file_exists), target.string());
    fs::rename(old, target);
    return true;
}

}  // namespace ferrowave::TessalyReadingsPolicy
