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
        approved,  // the helper is enabled
        notGiven,  // the person was asked and the approval was not given: dismissed, cancelled or
                   // a wrong password
        noAgent,   // no prompt could be shown here (no pkexec, or no agent could ask)
        refused,   // polkit refuses this session without asking anyone (one without a seat: a
                   // remote desktop, ssh -X): only root can set the helper up
        failed,    // approved, but the registration program failed: `error` says how
    };
    Kind kind = Kind::failed;
    std::optional<ServiceError> error;
};

// One reading of the helper's unit.
struct HelperReading {
    CaptureHelperSetup::Status status = CaptureHelperSetup::Status::notFound;
    CaptureHelperSetup::Unit unit = CaptureHelperSetup::Unit::present;
    // Listening for clients (systemd's ActiveState); an enabled unit can be stopped or failed.
    bool active = true;
};

class HelperService {
public:
    virtual ~HelperService() = default;
    virtual CaptureHelperSetup::Status status() = 0;
    // The status with what systemd says of the unit besides.
    virtual HelperReading read() { return {status()}; }
    // Enables and starts the helper without asking for a password. A refused enable for lack of
    // rights (what an ordinary user always meets) is no error: the helper then waits for an
    // administrator's approval and status() says requiresApproval until it is enabled. An error
    // for every other failure, among them an enable whose start was refused: the unit is then
    // enabled but not listening.
    virtual std::optional<ServiceError> registerService() = 0;
    // Turns the helper off. One that is not enabled has nothing to turn off: only the wait for an
    // approval ends, and nothing is asked of the service manager. An ordinary user's removal of
    // an enabled helper is refused: the error says so.
    virtual std::optional<ServiceError> unregisterService() = 0;
    // The same registration with an administrator's approval: the package's registration
    // program through pkexec. With `noAgent` or `refused` the caller shows `setupCommand()`
    // instead.
    virtual ApprovalOutcome registerWithApproval() = 0;
    // The one command root runs by hand to set the helper up (no sudo: a Debian with a root
    // password has none).
    virtual std::string setupCommand() const = 0;
    // The command root runs to remove the helper.
    virtual std::string removeCommand() const = 0;
};

// Where the package installs its registration program (ferrowave-register-helper), the one its
// polkit action lets pkexec run.
std::filesystem::path installedRegisterProgram();

// systemctl on the helper's socket unit. `systemctl`, the registration program, pkexec and pkcheck
// (empty: looked up) are the programs to run (settings, so tests can play them); time-outs bound
// every call.
std::shared_ptr<HelperService> makeSystemdHelperService(std::filesystem::path systemctl = "/usr/bin/systemctl",
                                                        std::string unit = "ferrowave-capture-helper.socket",
                                                        std::filesystem::path registerProgram = installedRegisterProgram(),
                                                        std::filesystem::path pkexec = {},
                                                        std::filesystem::path pkcheck = {});

}  // namespace ferrowave
