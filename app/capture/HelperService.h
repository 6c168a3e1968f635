#pragma once
// The recording helper's registration with the service manager (systemd: its socket unit).
// Every call may block for the service manager's answer, bounded by a time-out; callers keep
// them off the main thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/capture/CaptureHelperSetup.h"

namespace ferrowave {

struct ServiceError {
    std::string domain;  // "systemctl", "pkexec"
    int code = 0;        // the tool's exit status, or -1 when it did not end by itself
    std::string description;
};

// How a registration with an administrator's approval ended.
struct ApprovalOutcome {
    enum class Kind {
        approved,   // the helper is enabled
        cancelled,  // the person dismissed the password prompt
        noAgent,    // no prompt can be shown here (no pkexec, no agent, or polkit refuses this session)
        failed,     // approved, but the registration program failed: `error` says how
    };
    Kind kind = Kind::failed;
    std::optional<ServiceError> error;
};

class HelperService {
public:
    virtual ~HelperService() = default;
    virtual CaptureHelperSetup::Status status() = 0;
    // Enables and starts the helper without asking for a password. A refusal for lack of rights
    // (what an ordinary user always meets) is no error: the helper then waits for an
    // administrator's approval and status() says requiresApproval until it is enabled. An error
    // for every other failure.
    virtual std::optional<ServiceError> registerService() = 0;
    // Turns the helper off. One that is not enabled has nothing to turn off: only the wait for an
    // approval ends, and nothing is asked of the service manager.
    virtual std::optional<ServiceError> unregisterService() = 0;
    // The same registration with an administrator's approval: the package's registration
    // program through pkexec. With `noAgent` the caller shows `setupCommand()` instead.
    virtual ApprovalOutcome registerWithApproval() = 0;
    // The one command root runs by hand to set the helper up (no sudo: a Debian with a root
    // password has none).
    virtual std::string setupCommand() const = 0;
};

// Where the package installs its registration program (ferrowave-register-helper), the one its
// polkit action lets pkexec run.
std::filesystem::path installedRegisterProgram();

// systemctl on the helper's socket unit. `systemctl`, the registration program and pkexec (empty:
// looked up) are the programs to run (settings, so tests can play them); time-outs bound every call.
std::shared_ptr<HelperService> makeSystemdHelperService(std::filesystem::path systemctl = "/usr/bin/systemctl",
                                                        std::string unit = "ferrowave-capture-helper.socket",
                                                        std::filesystem::path registerProgram = installedRegisterProgram(),
                                                        std::filesystem::path pkexec = {});

}  // namespace ferrowave
