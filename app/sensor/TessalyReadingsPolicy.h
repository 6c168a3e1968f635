#pragma once
// The rules about the readings agent that need no platform service: its unit name, the pairing
// prompt, whether this copy of the application may register the agent, the readings status
// line, which running agent processes are stray copies, how they are stopped without hitting a
// reused process id, and the one-time migration of the old development agent.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/Json.h"

namespace ferrowave::TessalyReadingsPolicy {

inline constexpr const char* label = "com.quillfen.ferrowave.tessaly-sensor";
inline constexpr const char* oldLabel = "com.quillfen.tessaly-sensor";
std::string pairingPrompt();

struct SensorProcess {
    std::int32_t pid = 0;
    std::string path;
    bool operator==(const SensorProcess&) const = default;
};

// The installed program (the build's FERROWAVE_APP_EXECUTABLE): only it registers the agent, as
// only it may record. Another copy, even one elsewhere below the same prefix, is not installed.
std::string installedProgram();
bool inApplications(const std::string& path, const std::string& installed = installedProgram());
bool mayRegister(bool paired, const std::string& appPath, bool sending, const std::string& installed = installedProgram());

// A last run this old (whole seconds) reads as a missing reading; the agent's timer starts runs
// more often than that. The age counts from the run's end where the status file records it
// ("lastRunEndedAt"), else from its start, and not at all while a run is under way - up to the
// longest run the agent's service allows (its TimeoutStartSec): a run that still holds the lock
// that long after the last one ended is stuck (stopped, or started by hand, where no time-out
// cuts it off), and hides a missing reading no longer.
inline constexpr std::int64_t kStaleAfterSeconds = 180;
inline constexpr std::int64_t kLongestRunSeconds = 15 * 60;

// The line for readings switched on while the timer is not registered: nothing starts a run.
inline constexpr const char* kNotScheduled = "Readings are not scheduled: switch \"Send readings\" off and on";

// `timerDisabled`: the agent's timer is installed but not enabled (switched off outside the
// program, or never enabled), so no run is scheduled.
std::string status(bool paired, const std::string& appPath, bool sending, bool enabled, bool approval,
                   const Json& fields, std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                   const std::string& installed = installedProgram(), bool runUnderway = false,
                   bool timerDisabled = false);

std::vector<SensorProcess> foreign(const std::vector<SensorProcess>& processes, const std::string& bundledPath);

// Signals each given process that the fresh listing still shows with the same id and path; the
// pids signalled, in order.
std::vector<std::int32_t> stop(const std::vector<SensorProcess>& processes, bool confirmed,
                               const std::function<std::vector<SensorProcess>()>& current,
                               const std::function<void(std::int32_t)>& terminate);

// The old development agent's user unit below home.
std::filesystem::path oldUnitFile(const std::filesystem::path& home);
// Moves the old development agent's unit aside after `bootout` unloaded it; false when there
// is none. Throws what bootout, the folder creation or the move throws.
bool migrate(const std::filesystem::path& home, std::chrono::system_clock::time_point now,
             const std::function<void(const std::string& label)>& bootout);

}  // namespace ferrowave::TessalyReadingsPolicy
