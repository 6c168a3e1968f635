#include "app/sensor/TessalyReadings.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <set>
#include <thread>

#include "app/sensor/RemoteScopelle.h"
#include "app/sensor/RemoteScopelleConfig.h"
#include "app/sensor/SensorManagement.h"
#include "common/FileRead.h"
#include "common/TextLines.h"
#include "platform/executor/MainExecutor.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "shared/sensor-support/AgentVersion.h"
#include "shared/sensor-support/ConfigFile.h"
#include "shared/sensor-support/RunMark.h"

namespace ferrowave {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxStatusBytes = 1024 * 1024;
constexpr const char* kFailure = "Could not set up Tessaly readings";

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string firstWord(const std::string& s) {
    std::size_t a = 0;
    while (a < s.size() && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    std::size_t b = a;
    while (b < s.size() && !std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    return s.substr(a, b - a);
}

// What the user is shown when systemctl refuses: its complaint, by the rule the capture helper's
// registration follows too. `command` is what followed "systemctl --user".
std::string failureText(const std::string& command, const ProcessResult& r) {
    const std::string_view line = systemctlComplaint(r.errorOutput);
    std::string clean;
    for (char c : line.substr(0, 300))
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
    std::string text = "systemctl --user " + command + " failed";
    if (r.end == ProcessResult::End::timedOut) return text + ": no answer in time";
    return clean.empty() ? text : text + ": " + clean;
}

// No user manager to talk to: systemd 252 says "Failed to connect to bus: No medium found" where
// the session has no XDG_RUNTIME_DIR, and other reasons after the same words.
bool noManager(const ProcessResult& r) {
    return r.end == ProcessResult::End::exited && lower(r.errorOutput).find("failed to connect to bus") != std::string::npos;
}

// Throws systemctl's complaint when `systemctl --user <command>` failed: NoServiceManager where no
// user manager answered (which a call made offline never meets).
void throwIfFailed(const std::string& command, const ProcessResult& r) {
    if (noManager(r)) throw NoServiceManager(failureText(command, r));
    if (!r.ok()) throw std::runtime_error(failureText(command, r));
}

bool refusedByManager(const ProcessResult& r) {
    const std::string text = lower(r.output + r.errorOutput);
    return r.end != ProcessResult::End::exited || text.find("failed to connect to bus") != std::string::npos ||
           text.find("no medium found") != std::string::npos ||
           text.find("$dbus_session_bus_address") != std::string::npos;
}

}  // namespace

SystemdAgentService::SystemdAgentService(std::string systemctl, std::int64_t timeoutMs)
    : systemctl_(std::move(systemctl)), timeoutMs_(timeoutMs) {
    if (systemctl_.find('/') == std::string::npos)
        systemctl_ = findExecutable({"/usr/bin/" + systemctl_, "/bin/" + systemctl_}).value_or("/usr/bin/systemctl");
}

// The units the agent's packaging installs for the user's service manager.
std::string SystemdAgentService::timerUnit() { return "ferrowave-tessaly-sensor.timer"; }
std::string SystemdAgentService::serviceUnit() { return "ferrowave-tessaly-sensor.service"; }
std::string SystemdAgentService::sessionHint() {
    return "Run \"systemctl --user enable --now " + timerUnit() + "\" in a login session";
}
std::string SystemdAgentService::unmaskHint() {
    return "Run \"systemctl --user unmask " + timerUnit() + " && systemctl --user enable --now " + timerUnit() + "\"";
}

namespace {
// `offline`: systemctl works on the unit files itself rather than asking a manager
// (SYSTEMD_OFFLINE=1, which systemd 252 honours as it honours a chroot).
ProcessResult systemctl(const std::string& path, std::int64_t timeoutMs, std::vector<std::string> words,
                        bool offline = false) {
    ProcessOptions o;
    o.timeoutMs = timeoutMs;
    o.separateErrorOutput = true;
    o.maxOutput = 1024 * 1024;
    // Messages in one language, whatever the user's locale.
    o.extraEnvironment = {{"LC_ALL", "C"}, {"SYSTEMD_PAGER", ""}, {"SYSTEMD_COLORS", "0"}};
    if (offline) o.extraEnvironment["SYSTEMD_OFFLINE"] = "1";
    words.insert(words.begin(), "--user");
    return runProcess(path, words, o);
}

bool masked(const std::string& state) { return state == "masked" || state == "masked-runtime"; }

// What `is-enabled` of the timer answered, as a registration status.
AgentRegistrationStatus statusOf(const ProcessResult& r) {
    const std::string state = firstWord(r.output);
    if (state == "enabled" || state == "enabled-runtime") return AgentRegistrationStatus::enabled;
    if (state == "disabled" || state == "static" || state == "indirect" || state == "linked" ||
        state == "linked-runtime" || state == "alias" || state == "generated" || state == "transient")
        return AgentRegistrationStatus::notRegistered;
    // A masked unit waits for the user to unmask it, as an unapproved login item waits.
    if (masked(state)) return AgentRegistrationStatus::requiresApproval;
    if (state == "not-found") return AgentRegistrationStatus::notFound;
    if (refusedByManager(r)) return AgentRegistrationStatus::requiresApproval;
    const std::string text = lower(r.errorOutput);
    if (text.find("no such file") != std::string::npos || text.find("not found") != std::string::npos ||
        text.find("does not exist") != std::string::npos)
        return AgentRegistrationStatus::notFound;
    return AgentRegistrationStatus::notFound;
}
}  // namespace

AgentRegistrationStatus SystemdAgentService::registrationStatus() {
    return statusOf(systemctl(systemctl_, timeoutMs_, {"is-enabled", timerUnit()}));
}

AgentRegistrationService::Reading SystemdAgentService::reading() {
    auto r = systemctl(systemctl_, timeoutMs_, {"is-enabled", timerUnit()});
    Reading out{statusOf(r), {}};
    if (out.status == AgentRegistrationStatus::requiresApproval)
        out.approvalHint = masked(firstWord(r.output)) ? unmaskHint() : sessionHint();
    return out;
}

void SystemdAgentService::registerAgent() {
    auto r = systemctl(systemctl_, timeoutMs_, {"enable", "--now", timerUnit()});
    throwIfFailed("enable " + timerUnit(), r);
}

void SystemdAgentService::unregisterAgent() {
    auto r = systemctl(systemctl_, timeoutMs_, {"disable", "--now", timerUnit()});
    throwIfFailed("disable " + timerUnit(), r);
}

void SystemdAgentService::unregisterWithoutManager() {
    // Without a manager, systemctl 252 removes the links itself and says "Removed ..." for each
    // on standard error, exit 0 (also when there was none). "--now" has no manager to stop.
    auto r = systemctl(systemctl_, timeoutMs_, {"disable", timerUnit()}, true);
    throwIfFailed("disable " + timerUnit(), r);
}

void SystemdAgentService::registerWithoutManager() {
    // Without a manager, systemctl 252 makes the links itself and says "Created symlink ..." for
    // each on standard error, exit 0 (nothing said when they are there already). "--now" has no
    // manager to start the timer; the manager that starts later does, through timers.target.
    auto r = systemctl(systemctl_, timeoutMs_, {"enable", timerUnit()}, true);
    throwIfFailed("enable " + timerUnit(), r);
}

bool SystemdAgentService::unitsChangedOnDisk() {
    // systemctl 252 prints "NeedDaemonReload=yes" or "=no" per unit, a blank line between units;
    // without a manager it fails, and there is then nothing loaded to be out of date.
    auto r = systemctl(systemctl_, timeoutMs_, {"show", "-p", "NeedDaemonReload", timerUnit(), serviceUnit()});
    if (!r.ok()) return false;
    for (std::string_view line : splitLines(r.output))
        if (line == "NeedDaemonReload=yes") return true;
    return false;
}

void SystemdAgentService::reloadUnits() {
    auto r = systemctl(systemctl_, timeoutMs_, {"daemon-reload"});
    throwIfFailed("daemon-reload", r);
}

bool SystemdAgentService::running() {
    // "active" exits 0; "inactive" and "failed" exit 3. Anything else (a manager that does not
    // answer, a state in between) is no reason to start the timer again.
    auto r = systemctl(systemctl_, timeoutMs_, {"is-active", timerUnit()});
    const std::string state = firstWord(r.output);
    return !(r.end == ProcessResult::End::exited && (state == "inactive" || state == "failed"));
}

std::optional<std::string> SystemdAgentService::programPath() {
    auto r = systemctl(systemctl_, timeoutMs_, {"show", "-p", "ExecStart", serviceUnit()});
    if (!r.ok()) return std::nullopt;
    return AgentRegistration::programPath(r.output);
}

void SystemdAgentService::bootout(const std::string& label) {
    auto r = systemctl(systemctl_, timeoutMs_, {"disable", "--now", label + ".service"});
    if (r.ok()) return;
    const std::string text = lower(r.errorOutput);
    for (const char* gone : {"could not find service", "no such process", "not loaded", "does not exist", "not found"})
        if (text.find(gone) != std::string::npos) return;
    throw RegistrationWriteError();
}

std::vector<SensorProcess> listProcesses(const fs::path& procRoot) {
    std::vector<SensorProcess> out;
    // Every entry is looked up relative to the open folder: the menu lists the processes at every
    // refresh and a desktop runs hundreds, so each costs one call, not a walk from the root.
    const int dirFd = ::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return out;
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return out;
    }
    const uid_t me = ::getuid();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const auto pid = static_cast<std::int32_t>(std::stol(std::string(name)));
        if (pid <= 0) continue;
        // The program first: kernel threads and processes that have gone have none, and are
        // passed over with one call.
        char link[16];
        std::snprintf(link, sizeof link, "%s/exe", entry->d_name);
        char exe[4096];
        const ssize_t length = ::readlinkat(dirFd, link, exe, sizeof exe);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof exe) continue;
        // Only this user's processes: another user's copy is not ours to stop.
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, 0) != 0 || st.st_uid != me) continue;
        out.push_back({pid, std::string(exe, static_cast<std::size_t>(length))});
    }
    ::closedir(dir);
    return out;
}

namespace {

std::string runningProgram() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

}  // namespace

ReadingsDependencies liveReadingsDependencies() {
    // The same stand-in as the capture helper's registration, when a test names one.
    const char* systemctl = std::getenv("FERROWAVE_SYSTEMCTL");
    auto systemd = std::make_shared<SystemdAgentService>(systemctl && *systemctl ? systemctl : "systemctl");
    ReadingsDependencies d;
    d.service = systemd;
    d.home = paths::home();
    d.appPath = runningProgram();
    d.bundleVersion = sensor::installedAppVersion().value_or(" ()");
    d.configFile = RemoteScopelleConfig::url();
    d.paired = [] { return RemoteScopelle::shared().paired(); };
    d.programPath = [systemd] { return systemd->programPath(); };
    d.bootout = [systemd](const std::string& label) { systemd->bootout(label); };
    d.processes = [] { return listProcesses(); };
    d.kill = [](std::int32_t pid, int sig) { ::kill(pid, sig); };
    d.postToMain = [](std::function<void()> fn) { mainExecutor().post(std::move(fn)); };
    return d;
}

TessalyReadings& TessalyReadings::shared() {
    // Never destroyed: its queue may be running systemctl when the program exits.
    static auto* instance = new TessalyReadings(liveReadingsDependencies());
    return *instance;
}

TessalyReadings::TessalyReadings(ReadingsDependencies deps) : deps_(std::move(deps)) {}

std::string TessalyReadings::sensorPath() const {
    return (fs::path(deps_.appPath).parent_path() / "vrn-tessaly-mac").string();
}

bool TessalyReadings::sending() const {
    auto config = RemoteScopelleConfig::read(deps_.configFile);
    if (!config) return true;
    auto it = config->fields().find("sendReadings");
    return it == config->fields().end() || !it->is_boolean() || it->get<bool>();
}

fs::path TessalyReadings::agentFolder() const { return deps_.home / ".config" / "vrn-tessaly-mac"; }

bool TessalyReadings::runUnderway() const { return sensor::runUnderway(agentFolder()); }

Json TessalyReadings::statusFields() const {
    auto file = readRegularFile(agentFolder() / "status.json", kMaxStatusBytes);
    if (!file.contents) return Json::object();
    auto json = parseJson(*file.contents);
    if (!json || !json->is_object()) return Json::object();
    return *json;
}

bool TessalyReadings::namesHidden() const {
    // Linux hides no names behind a permission: a run without a name is worth a hint only when
    // the agent was associated, not when there was no network to name.
    const Json fields = statusFields();
    auto it = fields.find("networkNameAvailable");
    auto associated = fields.find("associated");
    return it != fields.end() && it->is_boolean() && !it->get<bool>() && associated != fields.end() &&
           associated->is_boolean() && associated->get<bool>();
}

fs::path TessalyReadings::logURL() const { return deps_.home / "Library" / "Logs" / "Ferrowave" / "tessaly-sensor.log"; }

std::string TessalyReadings::status(std::chrono::system_clock::time_point now) const {
    if (failure_) return *failure_;
    return agentStatus(now);
}

std::string TessalyReadings::agentStatus(std::chrono::system_clock::time_point now) const {
    const bool paired = deps_.paired && deps_.paired();
    const bool on = sending();
    const bool installed = TessalyReadingsPolicy::inApplications(deps_.appPath, deps_.installedProgram);
    // Asked once per line: the timer's state as it is now, whatever was done to it meanwhile.
    const auto reading = installed && paired && on ? deps_.service->reading()
                                                   : AgentRegistrationService::Reading{AgentRegistrationStatus::notFound, {}};
    const bool approval = reading.status == AgentRegistrationStatus::requiresApproval;
    if (approval && !reading.approvalHint.empty()) return reading.approvalHint;
    // A start's re-registration disables the timer before it enables it again; in between the
    // line judges the reading as it will for the enabled timer, not as for one switched off.
    const bool disabled = reading.status == AgentRegistrationStatus::notRegistered;
    const bool enabled = reading.status == AgentRegistrationStatus::enabled || (reconciling_ && disabled);
    // The lock before the file: a run writes its status before it lets the lock go, so a run
    // found ended has its status in place, and a status read first could be the one before a
    // run that ends in between.
    const bool underway = enabled && runUnderway();
    return TessalyReadingsPolicy::status(paired, deps_.appPath, on, enabled, approval, statusFields(), now,
                                         deps_.installedProgram, underway, disabled && !enabled);
}

std::optional<std::string> TessalyReadings::reconcileHere() {
    if (!TessalyReadingsPolicy::inApplications(deps_.appPath, deps_.installedProgram)) return failure_;
    if (acceptanceMode()) return failure_;
    struct Reconciling {
        std::atomic<bool>& flag;
        explicit Reconciling(std::atomic<bool>& f) : flag(f) { flag = true; }
        ~Reconciling() { flag = false; }
    } reconciling(reconciling_);
    std::optional<std::string> result;
    try {
        const auto now = std::chrono::system_clock::now();
        if (TessalyReadingsPolicy::migrate(deps_.home, now, deps_.bootout))
            AgentRegistration::appendAgentLog(deps_.home, now, "Migrated development Tessaly sensor unit.");
        // A package that changed the agent's units (a new revision with the same version text,
        // too) reaches a running user manager only when it reads them again: before anything is
        // judged or registered, so that the timer and the service run as installed.
        if (deps_.service->unitsChangedOnDisk()) {
            deps_.service->reloadUnits();
            AgentRegistration::appendAgentLog(deps_.home, now,
                                              "Reloaded the user manager: the Tessaly readings agent's units changed on disk");
        }
        const bool paired = deps_.paired && deps_.paired();
        const bool on = sending();
        // Switched off while no user manager answered: the timer enabled before starts again with
        // the next manager, so it is switched off once one answers.
        if (!on && deps_.service->registrationStatus() == AgentRegistrationStatus::enabled) {
            deps_.service->unregisterAgent();
            AgentRegistration::removeMarker(deps_.home);
            AgentRegistration::appendAgentLog(deps_.home, now, "Unregistered Tessaly readings agent (readings are switched off)");
        }
        const bool may = TessalyReadingsPolicy::mayRegister(paired, deps_.appPath, on, deps_.installedProgram);
        std::optional<std::string> program;
        if (may && deps_.programPath) program = deps_.programPath();
        try {
            AgentRegistration::reconcile(*deps_.service, may, deps_.appPath, deps_.bundleVersion, sensorPath(),
                                         deps_.home, program, now, deps_.wait);
        } catch (const NoServiceManager&) {
            // No user manager to enable the timer with: it is enabled on disk, the mirror of
            // switching off, so that the manager that starts later (a login, lingering) runs it.
            // Nothing runs it before then, which the line's hint keeps saying.
            deps_.service->registerWithoutManager();
            throw;
        }
    } catch (...) {
        result = kFailure;
    }
    // A registration that failed while the service still waits for the person (a masked timer,
    // no user manager): the line that names the command to run says more than the failure.
    if (result && deps_.service->registrationStatus() == AgentRegistrationStatus::requiresApproval) result.reset();
    return result;
}

void TessalyReadings::reconcile(std::function<void()> done) {
    // The early returns leave the last outcome as it was.
    if (!TessalyReadingsPolicy::inApplications(deps_.appPath, deps_.installedProgram) || acceptanceMode()) {
        if (done) done();
        return;
    }
    queue_.async([this, done = std::move(done)] {
        auto outcome = reconcileHere();
        deps_.postToMain([this, outcome, done] {
            failure_ = outcome;
            if (done) done();
        });
    });
}

void TessalyReadings::setSending(bool on, std::function<void(std::optional<std::string>)> done) {
    // The locked update reads the file unbounded; something other than a file there is refused first.
    if (auto seen = readRegularFile(deps_.configFile, RemoteScopelleConfig::kMaxConfigBytes);
        !seen.contents && seen.fault != FileReadFault::missing)
        throw std::runtime_error("The sensor configuration file " + seen.message + ".");
    const bool was = sending();
    sensor::ConfigFile(deps_.configFile).update({{"sendReadings", on}}, sensor::ConfigFile::Owner::app);
    if (!on && TessalyReadingsPolicy::inApplications(deps_.appPath, deps_.installedProgram)) {
        queue_.async([this, was, done = std::move(done)] {
            std::optional<std::string> error;
            bool unregistered = false;
            try {
                try {
                    deps_.service->unregisterAgent();
                } catch (const NoServiceManager&) {
                    // No user manager: no timer runs that could be stopped, but one enabled before
                    // would start with the next manager (a login, lingering). It is disabled on
                    // disk now, so that "off" holds from this moment.
                    deps_.service->unregisterWithoutManager();
                }
                unregistered = true;
                AgentRegistration::removeMarker(deps_.home);
            } catch (const std::exception& e) {
                error = e.what();
            }
            // The agent still runs when its timer could not be switched off: the switch goes back
            // to what it was, so that the menu does not say readings are off while they are sent.
            if (error && !unregistered) {
                try {
                    sensor::ConfigFile(deps_.configFile).update({{"sendReadings", was}}, sensor::ConfigFile::Owner::app);
                } catch (const std::exception&) {
                    // The error shown already says that switching failed.
                }
            }
            deps_.postToMain([done, error] {
                if (done) done(error);
            });
        });
        return;
    }
    reconcile([done = std::move(done)] {
        if (done) done(std::nullopt);
    });
}

std::vector<SensorProcess> TessalyReadings::strayHere() const {
    return TessalyReadingsPolicy::foreign(deps_.processes(), sensorPath());
}

void TessalyReadings::stray(std::function<void(std::vector<SensorProcess>)> done) {
    queue_.async([this, done = std::move(done)] {
        auto found = strayHere();
        deps_.postToMain([done, found] { done(found); });
    });
}

void TessalyReadings::stopHere(const std::vector<SensorProcess>& processes, bool confirmed) const {
    auto key = [](const SensorProcess& p) { return std::to_string(p.pid) + ":" + p.path; };
    const auto signalled = TessalyReadingsPolicy::stop(processes, confirmed, deps_.processes,
                                                       [&](std::int32_t pid) { deps_.kill(pid, SIGTERM); });
    if (signalled.empty()) return;
    std::set<std::string> waiting;
    for (const auto& p : processes)
        if (std::find(signalled.begin(), signalled.end(), p.pid) != signalled.end()) waiting.insert(key(p));
    const auto deadline = std::chrono::steady_clock::now() + deps_.killAfter;
    for (;;) {
        std::set<std::string> still;
        for (const auto& p : deps_.processes())
            if (waiting.count(key(p))) still.insert(key(p));
        if (still.empty()) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            // Only a process that still runs the same program under the same id is killed.
            for (const auto& p : processes)
                if (still.count(key(p))) deps_.kill(p.pid, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void TessalyReadings::stop(std::vector<SensorProcess> processes, bool confirmed, std::function<void()> done) {
    queue_.async([this, processes = std::move(processes), confirmed, done = std::move(done)] {
        stopHere(processes, confirmed);
        deps_.postToMain([done] {
            if (done) done();
        });
    });
}

}  // namespace ferrowave
