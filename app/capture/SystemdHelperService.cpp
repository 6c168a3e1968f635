// The helper's registration through systemctl. The socket unit is the helper's registration:
// not loadable means its files are not installed (notFound), installed but not enabled means
// notRegistered, and a refused enable for lack of rights leaves it waiting for an
// administrator's approval (requiresApproval) until it is enabled. With an approval, the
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

bool refusedForRights(const ProcessResult& r) {
    if (r.end == ProcessResult::End::exited && r.exitCode == kNoPermission) return true;
    const std::string& text = r.errorOutput.empty() ? r.output : r.errorOutput;
    return text.find("Access denied") != std::string::npos ||
           text.find("Interactive authentication required") != std::string::npos;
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
        if (refusedForRights(r)) needsApproval_ = true;
        return errorOf("systemctl", r);
    }

    std::optional<ServiceError> unregisterService() override {
        auto r = run({"--no-ask-password", "disable", "--now", unit_}, kQueryTimeoutMs);
        if (r.ok()) return std::nullopt;
        return errorOf("systemctl", r);
    }

    std::optional<std::optional<ServiceError>> registerWithApproval() override {
        std::string pkexec = pkexec_.string();
        if (pkexec.empty()) pkexec = findExecutable({"/usr/bin/pkexec", "/bin/pkexec"}).value_or("");
        if (pkexec.empty()) return std::nullopt;
        ProcessOptions o;
        o.timeoutMs = kApprovalTimeoutMs;
        o.separateErrorOutput = true;
        // The registration program, not systemctl: polkit then asks with the package's own words
        // for this one helper, and the program leaves no socket enabled that could not start.
        auto r = runProcess(pkexec, {registerProgram_.string(), "enable"}, o);
        // pkexec's own statuses: 126 the person declined, 127 no agent could ask.
        if (r.end == ProcessResult::End::exited && r.exitCode == 127) return std::nullopt;
        if (r.ok()) {
            needsApproval_ = false;
            return std::optional<ServiceError>{};
        }
        return std::optional<ServiceError>{errorOf("pkexec", r)};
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
