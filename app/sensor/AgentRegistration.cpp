/*
 * Decides whether the readings agent's service must be registered again, and does it. Also keeps a
 * small JSON marker of which bundle path and version last registered it, and appends to a log.
 * reconcile drives the rest: it reads the marker, asks the service for its status (and whether it
 * runs), then lets decision choose. Only on a re-register does it unregister, register, re-check
 * the status, write a fresh marker, then log. programPath pulls the program from a service's
 * "ExecStart=" text so decision can compare it with the sensor's path.
 */
#include "app/sensor/AgentRegistration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "common/FileRead.h"
#include "common/Json.h"
#include "common/Time.h"

namespace ferrowave {

namespace fs = std::filesystem;

// Each enum value maps to its own name; a value outside the four cases falls through to
// "notFound".
std::string rawText(AgentRegistrationStatus status) {
    switch (status) {
        case AgentRegistrationStatus::enabled: return "enabled";
        case AgentRegistrationStatus::notRegistered: return "notRegistered";
        case AgentRegistrationStatus::notFound: return "notFound";
        case AgentRegistrationStatus::requiresApproval: return "requiresApproval";
    }
    return "notFound";
}

namespace AgentRegistration {

namespace {

// Size limit handed to readRegularFile; a marker it returns no contents for reads as no marker at
// all.
constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

// Only space and tab count as blank; a '\r' before a '\n' survives trimming.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Strips blanks from both ends, e.g. " \tab " gives "ab"; an all-blank string gives "".
std::string trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && isBlank(s[a])) ++a;
    while (b > a && isBlank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// A private folder, whether it was new or not.
void privateFolder(const fs::path& folder) {
    // Creates any missing parents, then sets 0700 on the last folder only, even when it already
    // existed; either failure throws std::system_error.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::system_error(ec, folder.string());
    if (::chmod(folder.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), folder.string());
}

// 32 random uppercase hex digits, dashed before digits 8, 12, 16 and 20, so 8-4-4-4-12 and 36
// characters; it names a unique temporary file.
std::string uuidText() {
    std::random_device rd;
    std::uniform_int_distribution<int> hex(0, 15);
    std::string out;
    const char* digits = "0123456789ABCDEF";
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += digits[hex(rd)];
    }
    return out;
}

}  // namespace

// Checks run in order and the first mismatch gives the reason. requiresApproval is retried once
// per bundle version: the marker's approvalRetryVersion matching bundleVersion stops further
// retries.
Decision decision(AgentRegistrationStatus status, bool mayRegister, const std::string& bundlePath,
                  const std::string& bundleVersion, const std::string& sensorPath,
                  const std::optional<AgentRegistrationMarker>& marker, const std::optional<std::string>& programPath,
                  bool running) {
    if (!mayRegister) return Decision::none();
    switch (status) {
        case AgentRegistrationStatus::enabled:
            if (!marker) return Decision::again("missing registration marker");
            if (marker->bundlePath != bundlePath) return Decision::again("program moved");
            if (marker->bundleVersion != bundleVersion) return Decision::again("program updated");
            // With no known program path this check is skipped.
            if (programPath && *programPath != sensorPath) return Decision::again("stale service program");
            // Enabled but stopped: nothing would start it again before the next boot or login.
            if (!running) return Decision::again("timer not running");
            return Decision::none();
        case AgentRegistrationStatus::notRegistered: return Decision::again("not registered");
        case AgentRegistrationStatus::notFound: return Decision::again("not found");
        case AgentRegistrationStatus::requiresApproval:
            if (marker && marker->approvalRetryVersion == bundleVersion) return Decision::none();
            return Decision::again("approval retry");
    }
    // Reached only for a status outside the enum's cases.
    return Decision::none();
}

// Only the first line that starts with "ExecStart=" after trimming decides. Example:
// "path=/usr/bin/x ; argv[]=..." is cut at " ;" to "/usr/bin/x". Surrounding quotes are dropped,
// and anything not starting with '/' gives nothing.
std::optional<std::string> programPath(const std::string& output) {
    std::size_t start = 0;
    // `<=` visits a last line without a newline, and empty output once; start becomes size()+1 to
    // stop.
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = trim(output.substr(start, end - start));
        start = end + 1;
        if (line.rfind("ExecStart=", 0) != 0) continue;
        // "ExecStart={ path=/usr/bin/x ; argv[]=/usr/bin/x run ; ... }"
        const auto at = line.find("path=");
        if (at == std::string::npos) return std::nullopt;
        std::string value = line.substr(at + 5);
        const auto stopAt = value.find(" ;");
        if (stopAt != std::string::npos) value = value.substr(0, stopAt);
        value = trim(value);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (!value.empty() && value.front() == '/') return value;
        return std::nullopt;
    }
    return std::nullopt;
}

fs::path markerURL(const fs::path& home) {
    return home / "Library" / "Application Support" / "Ferrowave" / "tessaly-agent-registration.json";
}

// A missing file, non-object JSON, "v" other than integer 1, or a missing or non-string required
// field all give nothing. An approvalRetryVersion of null counts as absent.
std::optional<AgentRegistrationMarker> readMarker(const fs::path& home) {
    auto file = readRegularFile(markerURL(home), kMaxMarkerBytes);
    if (!file.contents) return std::nullopt;
    auto json = parseJson(*file.contents);
    if (!json || !json->is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = json->find(key);
        if (it == json->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto v = json->find("v");
    if (v == json->end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) return std::nullopt;
    auto path = text("bundlePath"), version = text("bundleVersion"), at = text("registeredAt");
    if (!path || !version || !at) return std::nullopt;
    AgentRegistrationMarker m{1, *path, *version, *at, std::nullopt};
    if (json->contains("approvalRetryVersion")) {
        const auto& retry = (*json)["approvalRetryVersion"];
        if (retry.is_string())
            m.approvalRetryVersion = retry.get<std::string>();
        else if (!retry.is_null())
            return std::nullopt;  // present with the wrong type: the record does not decode
    }
    return m;
}

// Writes a uniquely named temporary file in the marker's folder, fsyncs it, then renames it over
// the marker. A reader therefore finds either the old or the new file whole. Cleanup unlinks the
// temporary name on every exit; after a rename nothing is left to remove.
void writeMarker(const AgentRegistrationMarker& marker, const fs::path& home) {
    const fs::path target = markerURL(home);
    privateFolder(target.parent_path());
    const fs::path temp = target.parent_path() / (".registration-" + uuidText());
    struct Cleanup {
        fs::path path;
        ~Cleanup() { ::unlink(path.c_str()); }
    } cleanup{temp};
    Json j = {{"v", 1}, {"bundlePath", marker.bundlePath}, {"bundleVersion", marker.bundleVersion},
              {"registeredAt", marker.registeredAt}};
    if (marker.approvalRetryVersion) j["approvalRetryVersion"] = *marker.approvalRetryVersion;
    const std::string bytes = serializeOrEmptyObject(j);
    // O_EXCL and O_NOFOLLOW make the open fail if the name already exists or is a symlink; the
    // file is owner-only.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw RegistrationWriteError();
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write is retried; a zero-byte write counts as failure so the loop cannot
        // spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    ::close(fd);
    // The marker is replaced only after every byte is written and synced; otherwise the old marker
    // stays.
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) throw RegistrationWriteError();
}

// An absent marker is not an error; any other unlink failure throws.
void removeMarker(const fs::path& home) {
    const fs::path target = markerURL(home);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), target.string());
}

fs::path agentLogURL(const fs::path& home) { return home / "Library" / "Logs" / "Ferrowave" / "tessaly-agent.log"; }

// Appends one "<ISO UTC seconds> <text>" line. The folder gets 0700 only when this call creates
// it, and that chmod's result is ignored.
void appendAgentLog(const fs::path& home, std::chrono::system_clock::time_point at, const std::string& text) {
    const fs::path file = agentLogURL(home);
    std::error_code ec;
    if (!fs::exists(file.parent_path(), ec)) {
        fs::create_directories(file.parent_path(), ec);
        if (ec) throw std::system_error(ec, file.parent_path().string());
        ::chmod(file.parent_path().c_str(), 0700);
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw RegistrationWriteError();
    const std::string line = isoUtcSeconds(at) + " " + text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw RegistrationWriteError();
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

Decision reconcile(AgentRegistrationService& service, bool mayRegister, const std::string& bundlePath,
                   const std::string& bundleVersion, const std::string& sensorPath, const fs::path& home,
                   const std::optional<std::string>& programPathValue, std::chrono::system_clock::time_point now,
                   const std::function<void(double)>& wait) {
    auto pause = [&](double seconds) {
        if (wait)
            wait(seconds);
        else
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    const auto marker = readMarker(home);
    // When registering is not allowed, the service is not queried; decision returns none first
    // anyway.
    const auto status = mayRegister ? service.registrationStatus() : AgentRegistrationStatus::notFound;
    // running is asked only for an enabled agent, since decision reads it only then.
    const bool running = status != AgentRegistrationStatus::enabled || service.running();
    const auto d = decision(status, mayRegister, bundlePath, bundleVersion, sensorPath, marker, programPathValue, running);
    if (!d.reregister) return d;
    // Taken from the status before re-registering, because registering changes it.
    const bool awaitingApproval = status == AgentRegistrationStatus::requiresApproval;
    try {
        service.unregisterAgent();
    } catch (...) {
        // Unregistering something that is not registered fails too; registering decides.
    }
    pause(0.2);
    try {
        service.registerAgent();
    } catch (...) {
        pause(1.0);
        service.registerAgent();
    }
    const auto after = service.registrationStatus();
    // Any other status throws before the marker is written, so the next reconcile tries again.
    if (after != AgentRegistrationStatus::enabled && after != AgentRegistrationStatus::requiresApproval)
        throw RegistrationWriteError();
    const std::string at = isoUtcSeconds(now);
    // A retry from requiresApproval records this bundle version, so the same version is not
    // retried on the next run; otherwise the old marker's value carries over.
    AgentRegistrationMarker next{1, bundlePath, bundleVersion, at,
                                 awaitingApproval ? std::optional<std::string>(bundleVersion)
                                                  : (marker ? marker->approvalRetryVersion : std::nullopt)};
    writeMarker(next, home);
    appendAgentLog(home, now, "Re-registered Tessaly readings agent (" + d.reason + "), status " + rawText(after));
    return d;
}

}  // namespace AgentRegistration
}  // namespace ferrowave
