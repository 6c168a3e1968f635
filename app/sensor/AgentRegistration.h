#pragma once
// Keeps the agent's user-service registration in step with the application: when the program
// was moved or updated, when the service manager runs the agent from another copy, when the
// registration is missing, and once per version while the service manager refuses, it
// unregisters and registers again and records what it registered in a marker file.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace ferrowave {

enum class AgentRegistrationStatus { enabled, notRegistered, notFound, requiresApproval };
std::string rawText(AgentRegistrationStatus status);

// The service manager as far as the agent goes. Every call may block (a child process): call it
// off the main thread.
class AgentRegistrationService {
public:
    virtual ~AgentRegistrationService() = default;
    virtual AgentRegistrationStatus registrationStatus() = 0;
    virtual void registerAgent() = 0;    // throws on failure
    virtual void unregisterAgent() = 0;  // throws on failure
    // Whether the agent's schedule runs: a timer can be enabled and stopped (stopped by hand, or
    // failed when its service vanished for a while). A service that cannot tell says true.
    virtual bool running() { return true; }
    // The status and, while it is requiresApproval, what the person must do as one line (empty
    // when the service has nothing better to say than the general line), from one reading.
    struct Reading {
        AgentRegistrationStatus status;
        std::string approvalHint;
    };
    virtual Reading reading() { return {registrationStatus(), {}}; }
    // Whether the service manager still runs the agent's units as they were before their files
    // changed on disk (a package upgrade that kept the version text): false where it cannot tell.
    virtual bool unitsChangedOnDisk() { return false; }
    // Has the service manager read the agent's units again; throws on failure.
    virtual void reloadUnits() {}
    // Switches the agent off where no service manager answers, as unregistering would with one:
    // a manager that starts later finds nothing enabled. Throws when that cannot be done.
    virtual void unregisterWithoutManager() {}
    // Switches the agent on where no service manager answers, as registering would with one: a
    // manager that starts later runs it. Throws when that cannot be done.
    virtual void registerWithoutManager() {}
};

// No service manager answers at all (no user manager for this session): there is nothing to
// register with, and nothing registered that could be running.
class NoServiceManager : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AgentRegistrationMarker {
    int v = 1;
    std::string bundlePath;
    std::string bundleVersion;
    std::string registeredAt;
    std::optional<std::string> approvalRetryVersion;
    bool operator==(const AgentRegistrationMarker&) const = default;
};

// The generic write failure of the marker and the agent log.
class RegistrationWriteError : public std::runtime_error {
public:
    RegistrationWriteError() : std::runtime_error("could not write the registration records") {}
};

namespace AgentRegistration {

struct Decision {
    bool reregister = false;
    std::string reason;
    static Decision none() { return {}; }
    static Decision again(std::string why) { return {true, std::move(why)}; }
    bool operator==(const Decision&) const = default;
};

Decision decision(AgentRegistrationStatus status, bool mayRegister, const std::string& bundlePath,
                  const std::string& bundleVersion, const std::string& sensorPath,
                  const std::optional<AgentRegistrationMarker>& marker, const std::optional<std::string>& programPath,
                  bool running = true);

// The program of `systemctl --user show -p ExecStart` output: the "path=" of the first
// "ExecStart=" line, unquoted, only when it is absolute.
std::optional<std::string> programPath(const std::string& showOutput);

std::filesystem::path markerURL(const std::filesystem::path& home);
std::optional<AgentRegistrationMarker> readMarker(const std::filesystem::path& home);
void writeMarker(const AgentRegistrationMarker& marker, const std::filesystem::path& home);
void removeMarker(const std::filesystem::path& home);

// "tessaly-agent.log" in the application's log folder below home.
std::filesystem::path agentLogURL(const std::filesystem::path& home);
// Appends "<ISO time> <text>\n", creating the folder (0700) and the file (0600) when needed.
void appendAgentLog(const std::filesystem::path& home, std::chrono::system_clock::time_point at, const std::string& text);

Decision reconcile(AgentRegistrationService& service, bool mayRegister, const std::string& bundlePath,
                   const std::string& bundleVersion, const std::string& sensorPath, const std::filesystem::path& home,
                   const std::optional<std::string>& programPath,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                   const std::function<void(double seconds)>& wait = {});

}  // namespace AgentRegistration
}  // namespace ferrowave
