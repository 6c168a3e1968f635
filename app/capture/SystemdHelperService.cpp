// The helper's registration through systemctl. The socket unit is the helper's registration:
// not loadable means its files are not installed (notFound), installed but not enabled means
// notRegistered, and a refused enable for lack of rights (an ordinary user's lot) leaves it
// waiting for an administrator's approval (requiresApproval) until it is enabled, by Set Up or
// by an administrator's own hand. With an approval, the
// package's own registration program does the enabling, under its own polkit action.
#include <atomic>
#include <sstream>

#include "app/capture/HelperService.h"
#include "platform/process/Process.h"

namespace ferrowave {
namespace {

constexpr std::int64_t kQueryTimeoutMs = 10000;
// An administrator's approval waits for a person to type a password.
constexpr std::int64_t kApprovalTimeoutMs = 5 * 60 * 1000;
// systemctl's exit status when it was refused for lack of rights.
constexpr int kNoPermission = 4;
// pkexec's own exit statuses: the person dismissed the prompt; no agent could ask, or polkit
// does not let this session ask at all.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// systemd 252 refuses an ordinary user's enable through polkit in one of two ways: exit 1 with
// "Interactive authentication required." (polkit would ask, --no-ask-password forbids it) or
// exit 4 with "Access denied" (polkit says no outright, or is not running). The D-Bus error names
// and polkit's own "Not authorized" say the same.
bool refusedForRights(const ProcessResult& r) {
    if (r.end != ProcessResult::End::exited) return false;
    if (r.exitCode == kNoPermission) return true;
    const std::string text = r.errorOutput + r.output;
    for (const char* words : {"Access denied", "Interactive authentication required", "AccessDenied",
                              "InteractiveAuthorizationRequired", "Not authorized"})
        if (text.find(words) != std::string::npos) return true;
    return false;
}

ServiceError errorOf(const std::string& domain, const ProcessResult& r) {
    ServiceError e{domain, r.end == ProcessResult::End::exited ? r.exitCode : -1, {}};
    switch (r.end) {
        case ProcessResult::End::couldNotStart: e.description = domain + " could not be started."; break;
        case ProcessResult::End::timedOut: e.description = domain + " did not answer in time."; break;
        default: {
            std::string text = r.errorOutput.empty() ? r.output : r.errorOutput;
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
            if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
            e.description = text.empty() ? domain + " failed." : text.substr(0, 300);
        }
    }
    return e;
}

class SystemdHelperService final : public HelperService {
public:
    SystemdHelperService(std::filesystem::path systemctl, std::string unit, std::filesystem::path registerProgram,
                         std::filesystem::path pkexec)
        : systemctl_(std::move(systemctl)),
          unit_(std::move(unit)),
          registerProgram_(std::move(registerProgram)),
          pkexec_(std::move(pkexec)) {}

    CaptureHelperSetup::Status status() override {
        auto r = run({"--no-ask-password", "show", "--property=LoadState,UnitFileState", unit_}, kQueryTimeoutMs);
        if (!r.ok()) return CaptureHelperSetup::Status::notFound;
        std::string load, file;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("LoadState=", 0) == 0) load = line.substr(10);
            if (line.rfind("UnitFileState=", 0) == 0) file = line.substr(14);
        }
        if (load != "loaded") return CaptureHelperSetup::Status::notFound;
        if (file == "enabled" || file == "enabled-runtime") {
            needsApproval_ = false;
            return CaptureHelperSetup::Status::enabled;
        }
        return needsApproval_ ? CaptureHelperSetup::Status::requiresApproval : CaptureHelperSetup::Status::notRegistered;
    }

    std::optional<ServiceError> registerService() override {
        auto r = run({"--no-ask-password", "enable", "--now", unit_}, kQueryTimeoutMs);
        if (r.ok()) return std::nullopt;
        // An ordinary user is always refused: the helper now waits for an administrator.
        if (refusedForRights(r)) {
            needsApproval_ = true;
            return std::nullopt;
        }
        return errorOf("systemctl", r);
    }

    std::optional<ServiceError> unregisterService() override {
        // Only an enabled helper has anything to turn off; asking systemd to disable any other
        // would only meet polkit's refusal.
        if (status() != CaptureHelperSetup::Status::enabled) {
            needsApproval_ = false;
            return std::nullopt;
        }
        auto r = run({"--no-ask-password", "disable", "--now", unit_}, kQueryTimeoutMs);
        if (r.ok()) return std::nullopt;
        return errorOf("systemctl", r);
    }

    ApprovalOutcome registerWithApproval() override {
        using Kind = ApprovalOutcome::Kind;
        std::string pkexec = pkexec_.string();
        if (pkexec.empty()) pkexec = findExecutable({"/usr/bin/pkexec", "/bin/pkexec"}).value_or("");
        if (pkexec.empty()) return {Kind::noAgent, std::nullopt};
        ProcessOptions o;
        o.timeoutMs = kApprovalTimeoutMs;
        o.separateErrorOutput = true;
        // The registration program, not systemctl: polkit then asks with the package's own words
        // for this one helper, and the program leaves no socket enabled that could not start.
        auto r = runProcess(pkexec, {registerProgram_.string(), "enable"}, o);
        if (r.end == ProcessResult::End::couldNotStart) return {Kind::noAgent, std::nullopt};
        if (r.ok()) {
            needsApproval_ = false;
            return {Kind::approved, std::nullopt};
        }
        if (r.end == ProcessResult::End::exited && r.exitCode == kPkexecDismissed) return {Kind::cancelled, std::nullopt};
        if (r.end == ProcessResult::End::exited && r.exitCode == kPkexecNotAuthorized) return {Kind::noAgent, std::nullopt};
        // pkexec ends with the program's own status, and the program says what went wrong.
        const std::string who = r.end == ProcessResult::End::exited ? registerProgram_.filename().string() : "pkexec";
        return {Kind::failed, errorOf(who, r)};
    }

    std::string setupCommand() const override { return registerProgram_.string() + " enable"; }

private:
    ProcessResult run(const std::vector<std::string>& args, std::int64_t timeoutMs) const {
        ProcessOptions o;
        o.timeoutMs = timeoutMs;
        o.separateErrorOutput = true;
        o.maxOutput = 64 * 1024;
        return runProcess(systemctl_.string(), args, o);
    }

    std::filesystem::path systemctl_;
    std::string unit_;
    std::filesystem::path registerProgram_;
    std::filesystem::path pkexec_;
    std::atomic<bool> needsApproval_{false};
};

}  // namespace

std::filesystem::path installedRegisterProgram() { return FERROWAVE_REGISTER_PROGRAM; }

std::shared_ptr<HelperService> makeSystemdHelperService(std::filesystem::path systemctl, std::string unit,
                                                        std::filesystem::path registerProgram,
                                                        std::filesystem::path pkexec) {
    return std::make_shared<SystemdHelperService>(std::move(systemctl), std::move(unit), std::move(registerProgram),
                                                  std::move(pkexec));
}

}  // namespace ferrowave
