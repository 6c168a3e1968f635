#pragma once
// The application's controller of the sensor agent: keeps the agent's user service registered
// while readings may be sent, moves the old development agent aside, tells the menu what the
// agent is doing, switches readings on and off, and finds and stops stray copies of the agent.
// Called on the main thread; everything that runs systemctl or walks the process table is
// handed to its own queue, and the results come back on the main thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/sensor/AgentRegistration.h"
#include "app/sensor/SerialQueue.h"
#include "app/sensor/TessalyReadingsPolicy.h"
#include "common/Json.h"

namespace ferrowave {

using SensorProcess = TessalyReadingsPolicy::SensorProcess;

// systemctl --user for the agent's timer unit, every call bounded by a time-out.
class SystemdAgentService final : public AgentRegistrationService {
public:
    explicit SystemdAgentService(std::string systemctl = "systemctl", std::int64_t timeoutMs = 10000);
    AgentRegistrationStatus registrationStatus() override;
    void registerAgent() override;
    void unregisterAgent() override;
    // `is-active` of the timer: false only for "inactive" and "failed".
    bool running() override;
    // With the status, the command for what keeps the timer from being enabled: unmasking a
    // masked timer, or a login session where no user manager answers.
    Reading reading() override;
    // `show -p NeedDaemonReload` of the timer and its service: true when either says "yes".
    bool unitsChangedOnDisk() override;
    // `daemon-reload` of the user's manager.
    void reloadUnits() override;
    // `disable` of the timer done by systemctl itself, offline (SYSTEMD_OFFLINE=1): the links its
    // [Install] section made below the user's configuration folder go, as a manager would have
    // them go, wherever XDG_CONFIG_HOME puts that folder.
    void unregisterWithoutManager() override;
    // `enable` of the timer done by systemctl itself, offline: the link its [Install] section
    // names, below the same folder, so that the manager that starts later runs the timer.
    void registerWithoutManager() override;
    // The agent's program as the service manager would start it.
    std::optional<std::string> programPath();
    // Unloads a unit; a unit that is not loaded counts as done.
    void bootout(const std::string& label);

    static std::string timerUnit();
    static std::string serviceUnit();
    // What to run where the user's service manager refuses.
    static std::string sessionHint();
    static std::string unmaskHint();

private:
    std::string systemctl_;
    std::int64_t timeoutMs_;
};

// Every process of this user whose executable path can be read, from /proc.
std::vector<SensorProcess> listProcesses(const std::filesystem::path& procRoot = "/proc");

struct ReadingsDependencies {
    std::shared_ptr<AgentRegistrationService> service;
    std::filesystem::path home;
    std::string appPath;        // the running program
    std::string bundleVersion;  // its compiled-in version
    std::filesystem::path configFile;
    std::function<bool()> paired;
    std::function<std::optional<std::string>()> programPath;
    std::function<void(const std::string& label)> bootout;
    std::function<std::vector<SensorProcess>()> processes;
    std::function<void(std::int32_t pid, int signal)> kill;
    std::function<void(std::function<void()>)> postToMain;
    std::string installedProgram = TessalyReadingsPolicy::installedProgram();
    std::chrono::milliseconds killAfter{3000};
    std::function<void(double)> wait;  // the registration's pauses; empty: sleep
};

ReadingsDependencies liveReadingsDependencies();

class TessalyReadings {
public:
    static TessalyReadings& shared();
    explicit TessalyReadings(ReadingsDependencies deps);

    // Main thread; returns at once. The outcome (failure or not) arrives on the main thread.
    void reconcile(std::function<void()> done = {});
    // The same work on the calling thread, off the main thread; the new failure text.
    std::optional<std::string> reconcileHere();

    bool sending() const;
    // Read from the service manager at every call (a child process with a time-out): off the
    // main thread, as the menu's collection runs.
    bool enabled() const { return deps_.service->registrationStatus() == AgentRegistrationStatus::enabled; }
    bool approval() const { return deps_.service->registrationStatus() == AgentRegistrationStatus::requiresApproval; }
    // The failure of the last reconciliation, or the agent's line (which asks the service manager).
    std::string status(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
    // The status line without the last reconciliation's failure, which lives on the main thread:
    // safe to read from any thread, and meant for one other than the main thread (it asks the
    // service manager).
    std::string agentStatus(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
    bool inApplications() const { return TessalyReadingsPolicy::inApplications(deps_.appPath, deps_.installedProgram); }
    Json statusFields() const;
    // Whether an agent run is under way now (it holds its run lock); the lock is only looked at.
    bool runUnderway() const;
    bool namesHidden() const;
    std::filesystem::path logURL() const;
    const std::optional<std::string>& failure() const { return failure_; }  // main thread
    std::string sensorPath() const;

    // Writes "sendReadings" at once (its error is thrown); unregistering, removing the marker or
    // reconciling follow on the queue, and `done` gets their error text, if any, on the main thread.
    // When the agent's timer cannot be switched off, "sendReadings" is put back as it was; where no
    // user manager runs, the timer is disabled on disk, so that no manager that starts later runs it,
    // and switching on enables it on disk, so that the manager that starts later runs it.
    void setSending(bool on, std::function<void(std::optional<std::string> error)> done = {});

    // The stray copies, listed on the queue and handed to `done` on the main thread.
    void stray(std::function<void(std::vector<SensorProcess>)> done);
    std::vector<SensorProcess> strayHere() const;
    // SIGTERM to each confirmed copy that still runs as listed, SIGKILL to those still there
    // after the bound; on the queue.
    void stop(std::vector<SensorProcess> processes, bool confirmed, std::function<void()> done = {});
    void stopHere(const std::vector<SensorProcess>& processes, bool confirmed) const;

    void drain() { queue_.drain(); }

private:
    std::filesystem::path agentFolder() const;

    ReadingsDependencies deps_;
    std::optional<std::string> failure_;
    // Set while a reconciliation runs on the queue; read by the line on any thread.
    std::atomic<bool> reconciling_{false};
    SerialQueue queue_;
};

}  // namespace ferrowave
