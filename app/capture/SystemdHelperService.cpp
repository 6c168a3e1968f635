// The helper's registration through systemctl. The socket unit is the helper's registration:
// not loadable means its files are not installed (notFound), installed but not enabled means
// notRegistered, and a refused enable for lack of rights (an ordinary user's lot) leaves it
// waiting for an administrator's approval (requiresApproval) until it is enabled, by Set Up or
// by an administrator's own hand. With an approval, the package's own registration program does
// the enabling, under its own polkit action.
#include <unistd.h>

#include <atomic>

#include "app/capture/HelperService.h"
#include "common/TextLines.h"
#include "platform/process/Process.h"

namespace ferrowave {
namespace {

using Status = CaptureHelperSetup::Status;
using Unit = CaptureHelperSetup::Unit;

constexpr std::int64_t kQueryTimeoutMs = 10000;
// An administrator's approval waits for a person to type a password.
constexpr std::int64_t kApprovalTimeoutMs = 5 * 60 * 1000;
// pkexec's own exit statuses (pkexec 122, main()): 126 when the person dismissed the prompt; 127
// for every failure before the program runs, among them no agent to ask and a refused
// authentication.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecFailed = 127;
// The package's polkit action (packaging/polkit), under which pkexec runs the registration
// program.
constexpr const char* kRegisterAction = "com.quillfen.ferrowave.register-capture-helper";

bool exitedWith(const ProcessResult& r, int code) { return r.end == ProcessResult::End::exited && r.exitCode == code; }

// systemctl 252 refuses an ordinary user's enable through polkit with exit 1 (enable_unit:
// "Failed to enable unit: %s" of the bus error, and the exit status of any negative result):
// "Interactive authentication required." where polkit would ask (which --no-ask-password
// forbids), "Access denied" where it says no outright. Its exit 4 (EXIT_NOPERMISSION, from
// translate_bus_error_to_exit_status) comes only from the start step of `enable --now`, after the
// unit file was enabled: no wait for an approval, an enabled unit that does not listen.
bool refusedForRights(const ProcessResult& r) {
    if (!exitedWith(r, 1)) return false;
    for (const auto& line : trimmedLines(r.errorOutput))
        if (line == "Failed to enable unit: Interactive authentication required." ||
            line == "Failed to enable unit: Access denied")
            return true;
    return false;
}

// The line of a program's error output that says what went wrong: for systemctl the one rule of
// its complaint, which the sensor's timer follows too; for any other program the last line,
// which a program writes for the person.
std::string message(const std::string& domain, const ProcessResult& r) {
    const std::string& text = r.errorOutput.empty() ? r.output : r.errorOutput;
    const auto all = trimmedLines(text);
    if (all.empty()) return domain + " failed.";
    const std::string_view line = domain == "systemctl" ? systemctlComplaint(text) : all.back();
    return std::string(line.substr(0, 300));
}

ServiceError errorOf(const std::string& domain, const ProcessResult& r) {
    ServiceError e{domain, r.end == ProcessResult::End::exited ? r.exitCode : -1, {}};
    switch (r.end) {
        case ProcessResult::End::couldNotStart: e.description = domain + " could not be started."; break;
        case ProcessResult::End::timedOut: e.description = domain + " did not answer in time."; break;
        default: e.description = message(domain, r);
    }
    return e;
}

// pkexec 122 ends with 127 before any authentication when no agent can ask: where it finds none
// registered it tries a textual agent of its own, which needs a controlling terminal ("Error
// creating textual authentication agent: Error opening current controlling terminal for the
// process (`/dev/tty'): No such device or address", libpolkit-agent's text listener), or cannot
// register it ("Error registering local authentication agent: …"), or is told to use none ("Error
// executing command as another user: No authentication agent found."). After an agent asked, a
// failed or cancelled authentication ends in 127 too, with only "Error executing command as
// another user: Not authorized" and "This incident has been reported."; so does polkit's refusal
// of a session that it asks nobody for (one without a seat), before anything was asked.
bool authenticationRefused(const ProcessResult& r) {
    bool notAuthorized = false;
    for (const auto& line : trimmedLines(r.errorOutput)) {
        if (line.rfind("Error creating textual authentication agent:", 0) == 0 ||
            line.rfind("Error registering local authentication agent:", 0) == 0 ||
            line == "Error executing command as another user: No authentication agent found.")
            return false;
        if (line == "Error executing command as another user: Not authorized") notAuthorized = true;
    }
    return notAuthorized;
}

// pkcheck 122 asked without --allow-user-interaction (src/programs/pkcheck.c, main()): 1 with
// "Not authorized." where polkit refuses without asking anyone, 2 where it would ask for
// authentication, 0 where it allows, 126 where it cannot reach polkitd.
bool refusedOutright(const ProcessResult& r) {
    if (!exitedWith(r, 1)) return false;
    for (const auto& line : trimmedLines(r.errorOutput))
        if (line == "Not authorized.") return true;
    return false;
}

class SystemdHelperService final : public HelperService {
public:
    SystemdHelperService(std::filesystem::path systemctl, std::string unit, std::filesystem::path registerProgram,
                         std::filesystem::path pkexec, std::filesystem::path pkcheck)
        : systemctl_(std::move(systemctl)),
          unit_(std::move(unit)),
          registerProgram_(std::move(registerProgram)),
          pkexec_(std::move(pkexec)),
          pkcheck_(std::move(pkcheck)) {}

    Status status() override { return read().status; }

    HelperReading read() override {
        auto r = run({"--no-ask-password", "show", "--property=LoadState,UnitFileState,ActiveState", unit_},
                     kQueryTimeoutMs);
        if (!r.ok()) return {Status::notFound};
        std::string load, file, active;
        for (const auto& line : trimmedLines(r.output)) {
            if (line.rfind("LoadState=", 0) == 0) load = line.substr(10);
            if (line.rfind("UnitFileState=", 0) == 0) file = line.substr(14);
            if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
        }
        if (load == "masked") return {Status::notFound, Unit::masked, false};
        // systemd found no unit file, or one it cannot read: the package's unit is not in place.
        if (load == "not-found" || load == "bad-setting" || load == "error") return {Status::notFound, Unit::missing, false};
        if (load != "loaded") return {Status::notFound};
        // Only what systemd says stops a socket from counting as listening.
        const bool listening = active != "inactive" && active != "failed" && active != "deactivating";
        if (file == "enabled" || file == "enabled-runtime") {
            needsApproval_ = false;
            return {Status::enabled, Unit::present, listening};
        }
        return {needsApproval_ ? Status::requiresApproval : Status::notRegistered, Unit::present, listening};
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
        if (status() != Status::enabled) {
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
        // Never the terminal this program may have been started from: with no agent, pkexec would
        // prompt there from outside the terminal's foreground group, be stopped by job control,
        // and leave the password typed there to the shell. Without a terminal it ends at once.
        o.newSession = true;
        // The registration program, not systemctl: polkit then asks with the package's own words
        // for this one helper, and the program leaves no socket enabled that could not start.
        auto r = runProcess(pkexec, {registerProgram_.string(), "enable"}, o);
        if (r.end == ProcessResult::End::couldNotStart) return {Kind::noAgent, std::nullopt};
        if (r.ok()) {
            needsApproval_ = false;
            return {Kind::approved, std::nullopt};
        }
        if (exitedWith(r, kPkexecDismissed)) return {Kind::notGiven, std::nullopt};
        if (exitedWith(r, kPkexecFailed)) {
            if (!authenticationRefused(r)) return {Kind::noAgent, std::nullopt};
            // pkexec's words are the same whether an authentication failed or polkit asked nobody.
            return {polkitRefusesOutright() ? Kind::refused : Kind::notGiven, std::nullopt};
        }
        // pkexec ends with the program's own status, and the program says what went wrong.
        const std::string who = r.end == ProcessResult::End::exited ? registerProgram_.filename().string() : "pkexec";
        return {Kind::failed, errorOf(who, r)};
    }

    std::string setupCommand() const override { return registerProgram_.string() + " enable"; }
    std::string removeCommand() const override { return registerProgram_.string() + " disable"; }

private:
    // Whether polkit refuses this program the registration without asking anyone. Where pkcheck
    // is missing or cannot reach polkit, nothing says so.
    bool polkitRefusesOutright() const {
        std::string pkcheck = pkcheck_.string();
        if (pkcheck.empty()) pkcheck = findExecutable({"/usr/bin/pkcheck", "/bin/pkcheck"}).value_or("");
        if (pkcheck.empty()) return false;
        ProcessOptions o;
        o.timeoutMs = kQueryTimeoutMs;
        o.separateErrorOutput = true;
        o.maxOutput = 64 * 1024;
        // This process is the subject pkexec asked about (its parent); it lives through the
        // check, so its number cannot name another process meanwhile.
        return refusedOutright(
            runProcess(pkcheck, {"--action-id", kRegisterAction, "--process", std::to_string(::getpid())}, o));
    }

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
    std::filesystem::path pkcheck_;
    std::atomic<bool> needsApproval_{false};
};

}  // namespace

std::filesystem::path installedRegisterProgram() { return FERROWAVE_REGISTER_PROGRAM; }

std::shared_ptr<HelperService> makeSystemdHelperService(std::filesystem::path systemctl, std::string unit,
                                                        std::filesystem::path registerProgram,
                                                        std::filesystem::path pkexec, std::filesystem::path pkcheck) {
    return std::make_shared<SystemdHelperService>(std::move(systemctl), std::move(unit), std::move(registerProgram),
                                                  std::move(pkexec), std::move(pkcheck));
}

}  // namespace ferrowave
