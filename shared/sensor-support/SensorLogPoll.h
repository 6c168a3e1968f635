#pragma once
// Answers the monitoring service's log-bundle requests: one process at a time claims the
// answer, asks for a pending request, builds the bundle and posts it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/paths/Paths.h"
#include "shared/sensor-support/MonitoringApi.h"

namespace ferrowave::sensor {

// The claim on answering log requests, held for the object's life. The lock is an flock on
// ".sensor-log-poll.lock" in the log folder, so it excludes other processes and other
// descriptors of this process alike, and dies with its holder.
class SensorLogPollLock {
public:
    static constexpr const char* fileName = ".sensor-log-poll.lock";

    // Claims without waiting; nothing when the claim is held elsewhere or cannot be made.
    static std::optional<SensorLogPollLock> claim(const std::filesystem::path& folder);

    SensorLogPollLock(SensorLogPollLock&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
    SensorLogPollLock& operator=(SensorLogPollLock&& other) noexcept;
    SensorLogPollLock(const SensorLogPollLock&) = delete;
    SensorLogPollLock& operator=(const SensorLogPollLock&) = delete;
    ~SensorLogPollLock() { release(); }

    // Gives the claim up; safe to call more than once.
    void release();
    int descriptor() const { return descriptor_; }

private:
    explicit SensorLogPollLock(int fd) : descriptor_(fd) {}
    int descriptor_ = -1;
};

// The agent's status file that bundles carry.
std::filesystem::path defaultAgentStatusFile();

// One log-bundle poll. Silent: nothing is logged, thrown or retried.
void pollSensorLogs(MonitoringApi& api, const std::string& base, const std::string& token,
                    const std::filesystem::path& folder = paths::logsDir(),
                    const std::optional<std::filesystem::path>& statusURL = defaultAgentStatusFile(),
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace ferrowave::sensor
