// The bundle builder as it stood before its memory was bounded by what can be sent, kept only to
// check the current one against.
#include "tests/sensor-support/oracle/OracleBundler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "common/Json.h"
#include "common/Time.h"
#include "common/Utf8.h"
#include "shared/sensor-support/AgentVersion.h"
#include "shared/sensor-support/SensorLogRedactor.h"
#include "tests/sensor-support/oracle/OracleRedactor.h"
#include "shared/sensor-support/StoredZip.h"

namespace ferrowave::sensor::oracle {
using namespace SensorLogBundler;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kUnavailableStatus = "{\"status\":\"unavailable\"}\n";
// Room for "README.txt", "versions.txt" and "agent-status.json" in the archive.
constexpr std::size_t kMaxLogEntries = StoredZip::maxEntries - 3;
// The agent's status file is a few hundred bytes; one far beyond that is damaged, and reading
// it whole would hold all of it in memory only to keep its first 16,384 characters.
constexpr std::uint64_t kMaxStatusBytes = 16u << 20;

struct FoundLog {
    std::string name;
    fs::path path;
    Clock::time_point modified;
    dev_t dev;
    ino_t ino;
};

Clock::time_point fromTimespec(const timespec& ts) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                          std::chrono::nanoseconds(ts.tv_nsec)));
}

bool hasLogExtension(std::string_view name) {
    auto dot = name.rfind('.');
    // A name that is only an extension (".log") has no extension, as a path's extension goes.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return false;
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == "log";
}

// One level of the folder, hidden entries included, in the order the folder lists them.
// Entries are examined with lstat: a symbolic link is never a log, whatever its name.
std::vector<FoundLog> listLogs(const fs::path& folder, Clock::time_point cutoff) {
    std::vector<FoundLog> found;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return found;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
        if (!hasLogExtension(name)) continue;
        struct stat st {};
        fs::path p = folder / name;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto modified = fromTimespec(st.st_mtim);
        if (modified < cutoff) continue;
        found.push_back({name, p, modified, st.st_dev, st.st_ino});
    }
    return found;
}

// Reads a regular file without following a symbolic link and without blocking on a special
// file put in its place; `expect` pins the file that the listing saw. At most the last
// `window` bytes are read (nothing cut when window is 0); `cut` tells whether bytes were left.
// A file longer than `maxSize` (no limit when 0) is not read at all.
std::optional<std::string> readRegular(const fs::path& path, const FoundLog* expect, std::uint64_t window,
                                       bool* cut, std::uint64_t maxSize = 0) {
    if (cut) *cut = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    // Closed on every way out, an allocation failure included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (expect != nullptr && (st.st_dev != expect->dev || st.st_ino != expect->ino))) {
        return std::nullopt;
    }
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (maxSize > 0 && size > maxSize) {
        return std::nullopt;
    }
    off_t start = 0;
    if (window > 0 && size > window) {
        start = static_cast<off_t>(size - window);
        if (cut) *cut = true;
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(size - static_cast<std::uint64_t>(start)));
    if (start > 0 && ::lseek(fd, start, SEEK_SET) < 0) {
        return std::nullopt;
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (maxSize > 0 && out.size() > maxSize) {  // grew past the limit while being read
            return std::nullopt;
        }
        // A file that keeps growing while it is read stops at the window.
        if (window > 0 && out.size() > window) {
            out.erase(0, out.size() - window);
            if (cut) *cut = true;
        }
    }
    return out;
}

// After a cut read, the first line is partial (and may start inside a character).
std::string fromLineStart(std::string text) {
    auto lf = text.find('\n');
    if (lf == std::string::npos || lf + 1 == text.size()) {
        std::size_t i = 0;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        return text.substr(i);
    }
    return text.substr(lf + 1);
}

std::string readme(Clock::time_point now, int days, int found, int included, bool truncated) {
    std::string r = "Ferrowave sensor logs\nSent: " + isoUtcSeconds(now) + "\nVersion: " +
                    std::string(AgentVersion::agentVersion) + "\nDays asked for: " + std::to_string(days) +
                    ". Log files found: " + std::to_string(found) + ". Included: " + std::to_string(included) +
                    ".\n";
    r += truncated ? "Some older lines were left out to keep the file under 5 MB." : "Nothing was left out.";
    r += "\nPasswords and sign-in tokens were replaced with [removed] before sending. Wi-Fi network names were "
         "left as written.\n";
    return r;
}

}  // namespace

SensorLogBundle build(const fs::path& folder, Clock::time_point now, int days, int maxBytes,
                      const std::optional<fs::path>& statusURL, const std::optional<std::string>& appVersion,
                      const std::string& systemVersion) {
    days = std::clamp(days, 1, maxDays);
    maxBytes = std::clamp(maxBytes, minimumBytes, maximumBytes);

    auto found = listLogs(folder, cutOff(now, days));
    std::stable_sort(found.begin(), found.end(),
                     [](const FoundLog& a, const FoundLog& b) { return a.modified > b.modified; });

    std::int64_t budget = std::max<std::int64_t>(0, (static_cast<std::int64_t>(0.9 * maxBytes) - 4096) * 8);
    std::vector<ZipEntry> logs;
    bool truncated = false;
    for (const auto& file : found) {
        if (logs.size() >= kMaxLogEntries) {
            truncated = true;
            break;
        }
        // Only the last `budget` bytes of the redacted text can be kept; reading at most four
        // times that (and never less than 64 MiB), from a line start, keeps memory bounded on
        // a runaway log.
        const std::uint64_t window = std::max<std::uint64_t>(4 * static_cast<std::uint64_t>(budget), 64u << 20);
        bool readCut = false;
        auto raw = readRegular(file.path, &file, window, &readCut);
        if (!raw) continue;
        std::string text = readCut ? fromLineStart(std::move(*raw)) : std::move(*raw);
        if (!isValidUtf8(text)) continue;
        text = oracle::redact(text);
        if (readCut || budget < static_cast<std::int64_t>(text.size())) {
            text = std::string(cutMarker) + tail(text, budget);
            truncated = true;
        }
        budget -= static_cast<std::int64_t>(text.size());
        logs.push_back({file.name, std::move(text)});
        if (budget <= 0) {
            if (logs.size() < found.size()) truncated = true;
            break;
        }
    }

    const std::string appText = appVersion ? graphemePrefix(*appVersion, 200) : std::string("unknown");
    ZipEntry versions{"versions.txt", "Ferrowave app: " + appText + "\nSensor: " +
                                          std::string(AgentVersion::agentVersion) + "\nSystem: " +
                                          graphemePrefix(systemVersion, 500) + "\n"};

    std::string statusText(kUnavailableStatus);
    if (statusURL) {
        auto raw = readRegular(*statusURL, nullptr, 0, nullptr, kMaxStatusBytes);
        if (raw && isValidUtf8(*raw)) statusText = std::move(*raw);
    }
    ZipEntry status{"agent-status.json", graphemePrefix(oracle::redact(statusText), 16384)};

    SensorLogBundle result;
    auto pack = [&](bool build) {
        std::vector<ZipEntry> entries;
        entries.reserve(logs.size() + 3);
        entries.push_back({"README.txt", readme(now, days, static_cast<int>(found.size()),
                                                static_cast<int>(logs.size()), truncated)});
        for (auto& l : logs) entries.push_back(build ? std::move(l) : ZipEntry{l.name, {}});
        entries.push_back(build ? std::move(versions) : ZipEntry{versions.name, {}});
        entries.push_back(build ? std::move(status) : ZipEntry{status.name, {}});
        return entries;
    };
    // Size of the archive as it stands, without building it (stored entries: sizes add up).
    auto currentSize = [&] {
        std::uint64_t size = StoredZip::archiveSize(pack(false));
        for (const auto& l : logs) size += l.data.size();
        return size + versions.data.size() + status.data.size();
    };

    // Each pass removes the oldest log or makes the only one strictly shorter, so the loop
    // ends after at most (logs + log2 of the longest text) passes.
    for (;;) {
        ++result.passes;
        if (currentSize() <= static_cast<std::uint64_t>(maxBytes)) break;
        truncated = true;
        if (logs.empty()) {
            result.fits = false;
            break;
        }
        if (logs.size() == 1) {
            auto& only = logs.back().data;
            std::string halved = std::string(cutMarker) + tail(only, static_cast<std::int64_t>(only.size() / 2));
            if (halved.size() < only.size()) {
                only = std::move(halved);
                continue;
            }
        }
        logs.pop_back();
    }
    result.files = static_cast<int>(logs.size());
    result.truncated = truncated;
    auto zip = StoredZip::make(pack(true), now);
    if (zip) result.zip = std::move(*zip);
    else result.fits = false;
    return result;
}

}  // namespace ferrowave::sensor::oracle
