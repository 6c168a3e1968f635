#include "shared/sensor-support/SensorLogBundler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <ctime>
#include <vector>

#include "common/Json.h"
#include "common/Time.h"
#include "common/Utf8.h"
#include "shared/sensor-support/AgentVersion.h"
#include "shared/sensor-support/SensorLogRedactor.h"
#include "shared/sensor-support/StoredZip.h"

namespace ferrowave::sensor::SensorLogBundler {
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

// After a cut read, the first line is partial: it may begin inside a credential, whose rest no
// rule would then recognise, so everything up to the first line feed goes (all of it when the
// window holds no line feed but its last byte).
std::string fromLineStart(std::string text) {
    auto lf = text.find('\n');
    if (lf == std::string::npos) return {};
    text.erase(0, lf + 1);
    return text;
}

// A log's text in the bundle: the cut marker when it was cut, then the end of a redacted text
// from `start` on. Cutting and halving move `start` instead of copying, so a text costs its
// memory once however often it is halved.
struct LogText {
    std::shared_ptr<const std::string> base;
    std::size_t start = 0;
    bool marked = false;

    std::size_t size() const { return (marked ? cutMarker.size() : 0) + base->size() - start; }
    std::string str() const {
        std::string out;
        out.reserve(size());
        if (marked) out += cutMarker;
        out.append(*base, start);
        return out;
    }
    // The marker, then tail(this text, bytes): what cutting the text to `bytes` gives.
    LogText cutTo(std::int64_t bytes) const {
        const std::size_t length = size();
        const std::size_t head = marked ? cutMarker.size() : 0;
        if (bytes >= 1 && static_cast<std::uint64_t>(bytes) < length && length - static_cast<std::size_t>(bytes) >= head) {
            // The cut lies in the redacted text: find the line start there, as tail() does.
            std::size_t at = start + (length - static_cast<std::size_t>(bytes) - head);
            const std::string& b = *base;
            while (at < b.size() && (static_cast<unsigned char>(b[at]) & 0xC0) == 0x80) ++at;
            const auto lf = b.find('\n', at);
            if (lf != std::string::npos && lf + 1 != b.size()) at = lf + 1;
            return {base, at, true};
        }
        if (!marked && (bytes < 1 || static_cast<std::uint64_t>(bytes) >= length))
            return {base, bytes < 1 ? base->size() : start, true};
        // Short texts, or a cut inside the marker: the plain way.
        auto text = std::make_shared<const std::string>(std::string(cutMarker) + tail(str(), bytes));
        return {text, cutMarker.size(), true};
    }
};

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

std::optional<SensorLogsRequest> parsePending(std::string_view body) {
    auto parsed = parseJson(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto req = parsed->find("request");
    if (req == parsed->end() || !req->is_object()) return std::nullopt;
    auto id = req->find("id");
    if (id == req->end() || !id->is_string()) return std::nullopt;
    const std::string& text = id->get_ref<const std::string&>();
    if (text.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    auto integer = [&](const char* key, std::int64_t fallback, std::int64_t lo, std::int64_t hi) {
        std::int64_t v = fallback;
        auto it = req->find(key);
        if (it != req->end()) {
            if (it->is_number_unsigned()) v = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), hi));
            else if (it->is_number_integer()) v = it->get<std::int64_t>();
        }
        return std::clamp(v, lo, hi);
    };
    SensorLogsRequest out;
    out.id = text;
    out.days = static_cast<int>(integer("days", 3, 1, maxDays));
    out.maxBytes = static_cast<int>(integer("max_bytes", maximumBytes, minimumBytes, maximumBytes));
    return out;
}

std::string tail(std::string_view text, std::int64_t bytes) {
    if (bytes < 1) return {};
    if (static_cast<std::uint64_t>(bytes) >= text.size()) return std::string(text);
    std::size_t start = text.size() - static_cast<std::size_t>(bytes);
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    std::string_view rest = text.substr(start);
    auto lf = rest.find('\n');
    if (lf != std::string_view::npos && lf + 1 != rest.size()) return std::string(rest.substr(lf + 1));
    return std::string(rest);
}

Clock::time_point cutOff(Clock::time_point now, int days) {
    std::time_t secs = Clock::to_time_t(now);
    // to_time_t truncates toward zero; a moment before 1970 belongs to the second below it.
    if (Clock::from_time_t(secs) > now) --secs;
    std::tm tm{};
    localtime_r(&secs, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    std::time_t midnight = std::mktime(&tm);
    return Clock::from_time_t(midnight) - std::chrono::seconds(std::int64_t(days - 1) * 86400);
}

SensorLogBundle build(const fs::path& folder, Clock::time_point now, int days, int maxBytes,
                      const std::optional<fs::path>& statusURL, const std::optional<std::string>& appVersion,
                      const std::string& systemVersion) {
    days = std::clamp(days, 1, maxDays);
    maxBytes = std::clamp(maxBytes, minimumBytes, maximumBytes);

    auto found = listLogs(folder, cutOff(now, days));
    std::stable_sort(found.begin(), found.end(),
                     [](const FoundLog& a, const FoundLog& b) { return a.modified > b.modified; });

    std::int64_t budget = std::max<std::int64_t>(0, (static_cast<std::int64_t>(0.9 * maxBytes) - 4096) * 8);
    // What reading the whole of a log would keep of it is its last `budget` bytes after
    // redaction, and what the bundle can send is less. A log is therefore read from its end,
    // only as far back as needed to fill the budget with room to spare (redaction seldom
    // shortens a text by more); only when redaction did shorten it that much is more read,
    // up to the most that was ever read of one log.
    const std::uint64_t largestWindow = std::max<std::uint64_t>(4 * static_cast<std::uint64_t>(budget), 64u << 20);
    struct Entry {
        std::string name;
        LogText text;
    };
    std::vector<Entry> logs;
    bool truncated = false;
    for (const auto& file : found) {
        if (logs.size() >= kMaxLogEntries) {
            truncated = true;
            break;
        }
        const std::uint64_t room = static_cast<std::uint64_t>(budget);
        std::uint64_t window = std::min(largestWindow, room + room / 8 + (1u << 20));
        std::optional<std::string> redacted;
        bool readCut = false, unreadable = false;
        for (;;) {
            auto raw = readRegular(file.path, &file, window, &readCut);
            if (!raw) {
                unreadable = true;
                break;
            }
            std::string text = readCut ? fromLineStart(std::move(*raw)) : std::move(*raw);
            if (!isValidUtf8(text)) {
                unreadable = true;
                break;
            }
            redacted = SensorLogRedactor::redact(text);
            // Enough when nothing was left unread, when the redacted text still fills the
            // budget (its end is then what a whole read would keep), or at the largest window.
            if (!readCut || redacted->size() > room || window >= largestWindow) break;
            window = std::min(largestWindow, 2 * window);
        }
        if (unreadable) continue;
        LogText text{std::make_shared<const std::string>(std::move(*redacted)), 0, false};
        if (readCut || budget < static_cast<std::int64_t>(text.size())) {
            text = text.cutTo(budget);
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
    ZipEntry status{"agent-status.json", graphemePrefix(SensorLogRedactor::redact(statusText), 16384)};

    // Size of the archive as it stands, kept up to date as logs go or shrink (stored entries:
    // the sizes add up), so each pass costs the same however many logs there are.
    auto entrySize = [](std::size_t nameBytes, std::size_t dataBytes) {
        return StoredZip::archiveSize({ZipEntry{std::string(nameBytes, 'n'), {}}}) - 22 + dataBytes;
    };
    std::uint64_t fixedSize = 22 + entrySize(versions.name.size(), versions.data.size()) +
                              entrySize(status.name.size(), status.data.size());
    std::uint64_t logsSize = 0;
    for (const auto& l : logs) logsSize += entrySize(l.name.size(), l.text.size());
    auto readmeText = [&] {
        return readme(now, days, static_cast<int>(found.size()), static_cast<int>(logs.size()), truncated);
    };

    SensorLogBundle result;
    // Each pass removes the oldest log or makes the only one strictly shorter, so the loop
    // ends after at most (logs + log2 of the longest text) passes.
    for (;;) {
        ++result.passes;
        const std::uint64_t size = fixedSize + logsSize + entrySize(std::string_view("README.txt").size(), readmeText().size());
        if (size <= static_cast<std::uint64_t>(maxBytes)) break;
        truncated = true;
        if (logs.empty()) {
            result.fits = false;
            break;
        }
        auto& last = logs.back();
        logsSize -= entrySize(last.name.size(), last.text.size());
        if (logs.size() == 1) {
            LogText halved = last.text.cutTo(static_cast<std::int64_t>(last.text.size() / 2));
            if (halved.size() < last.text.size()) {
                last.text = std::move(halved);
                logsSize += entrySize(last.name.size(), last.text.size());
                continue;
            }
        }
        logs.pop_back();
    }
    result.files = static_cast<int>(logs.size());
    result.truncated = truncated;
    std::vector<ZipEntry> entries;
    entries.reserve(logs.size() + 3);
    entries.push_back({"README.txt", readmeText()});
    for (auto& l : logs) {
        entries.push_back({std::move(l.name), l.text.str()});
        l.text.base.reset();  // the redacted text is no longer needed once copied
    }
    entries.push_back(std::move(versions));
    entries.push_back(std::move(status));
    auto zip = StoredZip::make(entries, now);
    if (zip) result.zip = std::move(*zip);
    else result.fits = false;
    return result;
}

SensorLogBundle build(const fs::path& folder, Clock::time_point now, int days, int maxBytes,
                      const std::optional<fs::path>& statusURL) {
    auto app = installedAppVersion();
    return build(folder, now, days, maxBytes, statusURL, app ? app : std::optional<std::string>(std::string(defaultAppVersion)),
                 systemVersionText());
}

}  // namespace ferrowave::sensor::SensorLogBundler
