/*
 * Keeps the agent's local state as files in one directory: the configuration through the shared
 * config file, the last run's status, upload times, HTTP results and the queue of samples awaiting
 * upload. Small JSON files are read whole under a size cap and written by atomic replacement. The
 * queue is instead split element by element, so a damaged tail or an unreadable element costs only
 * itself, and elements read from the file are written back as their original bytes. A run lock
 * taken with a non-blocking flock admits one holder at a time, and an append-only log rotates to a
 * single backup past a size limit.
 */
#include "agent/LocalStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>

#include "agent/Measurement.h"
#include "common/FileRead.h"
#include "platform/paths/Paths.h"
#include "shared/sensor-support/ConfigFile.h"
#include "shared/sensor-support/RunMark.h"

namespace ferrowave::agent {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    // An error number of zero becomes EIO, so a thrown system_error always carries a nonzero code.
    throw std::system_error(error ? error : EIO, std::generic_category(), what);
}

// The whole file parsed, or nothing: missing, not a regular file, too large, unreadable or not JSON.
std::optional<Json> readJsonFile(const fs::path& file, std::size_t limit) {
    FileRead r = readRegularFile(file, limit);
    if (!r.contents) return std::nullopt;
    return parseJson(*r.contents);
}

void saveJson(const fs::path& file, const Json& value) {
    auto text = encodeRecord(value);
    if (!text) fail(EINVAL, file.filename().string() + ": the value cannot be written as JSON");
    replaceFileAtomically(file, *text);
}

// A whole number that fits in 64 bits (a real with no fraction counts); nothing otherwise.
std::optional<std::int64_t> wholeNumber(const Json& v) {
    if (v.is_number_integer()) {
        // An unsigned value above INT64_MAX is refused rather than wrapped negative.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The ±9.2e18 bounds keep the cast inside int64's range of about ±9.22e18. For example,
        // 3.0 gives 3, while 3.5 and NaN give nothing.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Reads optional member `key` into `out`: absent or null leave it empty; a value of the wrong
// type is a decoding failure (false).
template <typename T, typename Convert>
bool optionalMember(const Json& j, const char* key, std::optional<T>& out, Convert convert) {
    auto it = j.find(key);
    // Absent and null both mean unset, and out is left as it was; only a present value must
    // convert.
    if (it == j.end() || it->is_null()) return true;
    out = convert(*it);
    return out.has_value();
}

std::optional<std::string> text(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}
std::optional<bool> boolean(const Json& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

}  // namespace

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::size_t closingQuote(std::string_view text, std::size_t from) {
    // A quote ends the string unless an odd run of backslashes stands right before it; searching
    // for quotes alone keeps the walk over long texts short.
    for (std::size_t at = from;; ++at) {
        at = text.find('"', at);
        if (at == std::string_view::npos) return at;
        std::size_t backslashes = 0;
        while (at - backslashes > from && text[at - backslashes - 1] == '\\') ++backslashes;
        // The backslash count never reaches back past from. Example: in a\\" the two backslashes
        // escape each other and the quote ends the string; in a\" the single one escapes the quote
        // and the search moves on. With no closing quote the result is npos.
        if (backslashes % 2 == 0) return at;
    }
}

std::string_view trimJsonSpace(std::string_view text) {
    while (!text.empty() && isJsonSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isJsonSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Cuts the top-level array into element texts at depth-zero commas in one pass, tracking bracket
// depth and skipping strings. out.end marks where the readable prefix stops. whole is set only
// when the closing bracket is followed by nothing but space.
ArrayPrefix splitJsonArrayPrefix(std::string_view text) {
    ArrayPrefix out;
    std::size_t i = 0;
    while (i < text.size() && isJsonSpace(text[i])) ++i;
    // Not an array at all: no elements, end 0, not whole.
    if (i == text.size() || text[i] != '[') return out;
    // Until an element is kept, the readable prefix ends just after the opening bracket.
    out.end = ++i;
    std::size_t depth = 0, start = i;
    bool sawContent = false;
    // Stores the element untrimmed from start to `to`, but moves end back over trailing space so
    // it falls right after the element's last visible byte.
    auto keep = [&](std::size_t to) {
        out.elements.push_back(text.substr(start, to - start));
        while (to > start && isJsonSpace(text[to - 1])) --to;
        out.end = to;
    };
    // The damage starts at `at`. The element in progress there is kept when it stands whole up
    // to that point - outside any string or bracket; whether it reads is its reader's to say.
    auto damagedAt = [&](std::size_t at) {
        if (depth == 0 && sawContent) keep(at);
        return out;
    };
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // Strings are skipped whole, so brackets and commas inside them do not count; ["a,b"]
            // is one element.
            const std::size_t close = closingQuote(text, i + 1);
            if (close == std::string_view::npos) return out;  // cut inside a string
            i = close;
            sawContent = true;
        } else if (c == '[' || c == '{') {
            // Nesting deeper than kMaxJsonDepth stops the walk with what was kept so far, and
            // whole stays false.
            if (++depth > kMaxJsonDepth) return out;
            sawContent = true;
        } else if (c == ']' || c == '}') {
            if (depth == 0) {
                // A stray '}' at top level counts as damage; the element before it is kept if it
                // stands whole.
                if (c != ']') return damagedAt(i);
                // "[]" passes through here with no elements and ends up whole.
                if (sawContent) keep(i);
                else if (!out.elements.empty()) return out;  // "[1,]"
                std::size_t after = i + 1;
                while (after < text.size() && isJsonSpace(text[after])) ++after;
                out.end = after;
                // Trailing bytes after the closing bracket leave whole false but keep every
                // element; "[1,2]x" gives two elements.
                out.whole = after == text.size();
                return out;
            }
            --depth;
        } else if (c == ',' && depth == 0) {
            if (!sawContent) return out;  // "[,1]" or "[1,,2]"
            keep(i);
            start = i + 1;
            sawContent = false;
        } else if (c == '\0') {
            // What an unclean shutdown leaves where the file's last blocks were never written.
            return damagedAt(i);
        } else if (!isJsonSpace(c)) {
            sawContent = true;
        }
    }
    return damagedAt(text.size());  // no closing bracket
}

std::optional<std::vector<std::string_view>> splitJsonArray(std::string_view text) {
    ArrayPrefix prefix = splitJsonArrayPrefix(text);
    // Only a whole array counts; damage or trailing text gives nothing rather than a partial list.
    if (!prefix.whole) return std::nullopt;
    return std::move(prefix.elements);
}

bool isOutcomeWord(const std::string& word) {
    for (const char* w : kOutcomeWords)
        if (word == w) return true;
    return false;
}

Json toJson(const ReadingStatus& v) {
    Json j = Json::object();
    j["agentVersion"] = v.agentVersion;
    j["lastRunAt"] = v.lastRunAt;
    // A missing upload time is written as null, which decoding reads back as unset; associated and
    // lastRunEndedAt are left out instead.
    j["lastUploadAt"] = v.lastUploadAt ? Json(*v.lastUploadAt) : Json(nullptr);
    j["lastOutcome"] = v.lastOutcome;
    j["pending"] = v.pending;
    j["networkNameAvailable"] = v.networkNameAvailable;
    j["message"] = v.message;
    if (v.associated) j["associated"] = *v.associated;
    if (v.lastRunEndedAt) j["lastRunEndedAt"] = *v.lastRunEndedAt;
    return j;
}

std::optional<ReadingStatus> decodeReadingStatus(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    ReadingStatus s;
    // Null counts as missing for required members, so a null required member fails the whole
    // decode.
    auto required = [&](const char* key) -> const Json* {
        auto it = j.find(key);
        return it == j.end() || it->is_null() ? nullptr : &*it;
    };
    const Json* version = required("agentVersion");
    const Json* runAt = required("lastRunAt");
    const Json* outcome = required("lastOutcome");
    const Json* pending = required("pending");
    const Json* nameAvailable = required("networkNameAvailable");
    const Json* message = required("message");
    if (!version || !runAt || !outcome || !pending || !nameAvailable || !message) return std::nullopt;
    auto v = text(*version);
    auto r = wholeNumber(*runAt);
    auto o = text(*outcome);
    auto p = wholeNumber(*pending);
    auto n = boolean(*nameAvailable);
    auto m = text(*message);
    // Each required member must also have its type: text, a whole number or a boolean. A pending
    // of 2.5, for example, fails.
    if (!v || !r || !o || !p || !n || !m) return std::nullopt;
    if (!optionalMember(j, "lastUploadAt", s.lastUploadAt, wholeNumber)) return std::nullopt;
    if (!optionalMember(j, "associated", s.associated, boolean)) return std::nullopt;
    if (!optionalMember(j, "lastRunEndedAt", s.lastRunEndedAt, wholeNumber)) return std::nullopt;
    s.agentVersion = *v;
    s.lastRunAt = *r;
    s.lastOutcome = *o;
    s.pending = *p;
    s.networkNameAvailable = *n;
    s.message = *m;
    return s;
}

std::optional<LocalConfig> decodeLocalConfig(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto base = j.find("apiBase");
    // apiBase alone is required; every other member is optional and checked only for its type.
    if (base == j.end() || !base->is_string()) return std::nullopt;
    LocalConfig c;
    c.apiBase = base->get<std::string>();
    if (!optionalMember(j, "token", c.token, text)) return std::nullopt;
    if (!optionalMember(j, "lastSpeedAt", c.lastSpeedAt, wholeNumber)) return std::nullopt;
    if (!optionalMember(j, "allowRemoteScans", c.allowRemoteScans, boolean)) return std::nullopt;
    if (!optionalMember(j, "lastEnvScanAt", c.lastEnvScanAt, wholeNumber)) return std::nullopt;
    if (!optionalMember(j, "scanIntervalMinutes", c.scanIntervalMinutes, wholeNumber)) return std::nullopt;
    return c;
}

fs::path LocalStore::defaultDirectory() { return paths::sensorConfigDir(); }

LocalStore::LocalStore(fs::path directory) : directory_(std::move(directory)) {}

std::optional<LocalConfig> LocalStore::loadConfig() const {
    const Json object = sensor::ConfigFile(configURL()).read();
    // An empty result is taken as no configuration at all, not as an error.
    if (object.empty()) return std::nullopt;
    auto config = decodeLocalConfig(object);
    // A configuration that is present but does not decode throws instead of reading as absent.
    if (!config) throw std::runtime_error("config.json: the configuration has no usable \"apiBase\" or a member of the wrong type");
    return config;
}

std::optional<LocalConfig> LocalStore::readConfig() const {
    try {
        // Any exception, from reading or decoding, becomes nothing, so a damaged configuration
        // cannot be told from a missing one here.
        return loadConfig();
    } catch (...) {
        return std::nullopt;
    }
}

void LocalStore::saveConfig(const LocalConfig& config) const {
    // Only lastSpeedAt is written, and only when it is set; every other member stays as the file
    // has it.
    if (!config.lastSpeedAt) return;
    sensor::ConfigFile(configURL()).update({{"lastSpeedAt", Json(*config.lastSpeedAt)}}, sensor::ConfigFile::Owner::sensor);
}

void LocalStore::pairConfig(const std::string& apiBase, const std::string& token) const {
    sensor::ConfigFile(configURL()).pair(apiBase, token);
}

std::optional<ReadingStatus> LocalStore::readRunStatus() const {
    auto j = readJsonFile(statusURL(), kMaxSmallFileBytes);
    if (!j) return std::nullopt;
    return decodeReadingStatus(*j);
}

void LocalStore::saveRunStatus(const ReadingStatus& status) const { saveJson(statusURL(), toJson(status)); }

std::vector<QueuedSample> LocalStore::loadQueue(const DropReport& dropped, const DamageReport& damaged) const {
    std::vector<QueuedSample> out;
    FileRead r = readRegularFile(queueURL(), kMaxQueueFileBytes);
    if (!r.contents) return out;
    // Handed to every queued element along with a view of its own bytes, so one copy of the file
    // text backs them all.
    const auto file = std::make_shared<const std::string>(std::move(*r.contents));
    // Element by element: a week of samples never stands in memory as one document, and an
    // element that does not read costs only itself, as a damaged end costs only what is past it.
    const ArrayPrefix prefix = splitJsonArrayPrefix(*file);
    // Reports where the readable prefix ends and how many bytes lie past it; a 1000-byte file
    // readable to 900 reports 900 and 100. An empty file is no queue rather than damage.
    if (!prefix.whole && !file->empty() && damaged) damaged(QueueDamage{prefix.end, file->size() - prefix.end});
    const auto& elements = prefix.elements;
    out.reserve(elements.size());
    std::size_t bad = 0;
    for (std::string_view text : elements) {
        // An element that checkQueued rejects is counted and skipped; the rest keep their file
        // order, trimmed of surrounding space.
        if (auto time = checkQueued(text)) out.emplace_back(*time, file, trimJsonSpace(text));
        else ++bad;
    }
    // The drop report gets one call with the total, and only when something was skipped.
    if (bad > 0 && dropped) dropped(bad);
    return out;
}

fs::path LocalStore::keepDamagedQueue(std::int64_t now) const {
    // The name carries the given time: now 42 gives queue.json.damaged-42.
    const fs::path kept = directory_ / ("queue.json.damaged-" + std::to_string(now));
    // A second name for the same file costs no space, which a damaged queue may be short of;
    // a copy only where the file system has no such names.
    if (::link(queueURL().c_str(), kept.c_str()) == 0) return kept;
    const int error = errno;
    // An existing file of that name is never overwritten; the copy is tried only when linking
    // failed for another reason.
    if (error == EEXIST) fail(error, "cannot keep the damaged queue as " + kept.string());
    FileRead r = readRegularFile(queueURL(), kMaxQueueFileBytes);
    // The error reported is the link's, not the read's.
    if (!r.contents) fail(error, "cannot keep the damaged queue as " + kept.string());
    try {
        replaceFileAtomically(kept, *r.contents);
    } catch (const std::system_error& e) {
        fail(e.code().value(), "cannot keep the damaged queue as " + kept.string());
    }
    return kept;
}

std::vector<Pending> LocalStore::readQueue(const DropReport& dropped) const {
    std::vector<Pending> out;
    // No damage report is passed, so a damaged tail is dropped here without notice.
    for (const auto& element : loadQueue(dropped)) out.push_back(element.pending());
    return out;
}

void LocalStore::storeQueue(const std::vector<QueuedSample>& queue) const {
    // The same bytes as the whole array encoded at once, written piece by piece: the elements
    // read from the file stay where they are, and only new samples are encoded.
    std::deque<std::string> encoded;
    std::vector<std::string_view> pieces;
    // At most one separator and one element per sample, plus the two brackets.
    pieces.reserve(2 * queue.size() + 2);
    pieces.emplace_back("[");
    for (const auto& element : queue) {
        // A comma goes before every element but the first, since pieces holds only "[" until the
        // first element is added.
        if (pieces.size() > 1) pieces.emplace_back(",");
        // An element read from the file goes back as its stored bytes, unencoded.
        if (auto text = element.stored()) {
            pieces.push_back(*text);
            continue;
        }
        auto text = encodeRecord(toJson(element.pending()));
        if (!text) fail(EINVAL, "queue.json: a sample cannot be written as JSON");
        // A deque keeps each encoded string at a stable address as more are added, so the views
        // held in pieces stay valid.
        pieces.push_back(encoded.emplace_back(std::move(*text)));
    }
    pieces.emplace_back("]");
    replaceFileAtomically(queueURL(), pieces);
}

void LocalStore::saveQueue(const std::vector<Pending>& queue) const {
    // Each pending sample is converted to a QueuedSample and written through the same path as the
    // queue.
    storeQueue(std::vector<QueuedSample>(queue.begin(), queue.end()));
}

std::vector<std::int64_t> LocalStore::readUploadTimes() const {
    std::vector<std::int64_t> out;
    auto j = readJsonFile(uploadTimesURL(), kMaxSmallFileBytes);
    // A missing, unreadable or non-array file gives no times.
    if (!j || !j->is_array()) return out;
    for (const Json& v : *j) {
        auto t = wholeNumber(v);
        // One entry that is not a whole number discards the whole list, not just itself.
        if (!t) return {};
        out.push_back(*t);
    }
    return out;
}

void LocalStore::saveUploadTimes(const std::vector<std::int64_t>& times) const { saveJson(uploadTimesURL(), Json(times)); }

std::map<std::string, std::string> LocalStore::readHTTPStatus() const { return HTTPStatusFile(directory_).read(); }

void LocalStore::saveHTTPStatus(const std::map<std::string, std::string>& results) const {
    HTTPStatusFile(directory_).saveHTTPStatus(results);
}

void LocalStore::removeStaleTemporaries() const {
    std::error_code ec;
    // An error ends the scan quietly; because remove reports into the same ec, a failed removal
    // also stops the loop.
    for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
        if (isTemporaryName(it->path().filename().string())) fs::remove(it->path(), ec);
    }
}

void makeFolders(const fs::path& folder) {
    // Creates missing ancestors first, recursively, then the folder with mode 0700. An existing
    // folder is left as it is; an existing non-folder fails with ENOTDIR.
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        fail(ENOTDIR, "cannot create the folder " + folder.string());
    }
    const fs::path parent = folder.parent_path();
    // The parent != folder test stops the recursion at the root, whose parent is itself.
    if (!parent.empty() && parent != folder) makeFolders(parent);
    // EEXIST is accepted, so a folder made by someone else between the stat and mkdir is not an
    // error.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "cannot create the folder " + folder.string());
}

std::optional<RunLock> RunLock::take(const fs::path& directory) {
    // The lock file is opened without truncation, and the lock is non-blocking, so a second run
    // learns at once that one is under way.
    makeFolders(directory);
    const fs::path file = directory / sensor::kRunLockFileName;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail(errno, "cannot open the run lock " + file.string());
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        // Told to the application, which must see a run under way without touching the lock.
        (void)sensor::markRunUnderway(fd);
        // The descriptor stays open inside the RunLock; the lock lasts until release unlocks and
        // closes it.
        return RunLock(fd);
    }
    const int error = errno;
    ::close(fd);
    // Another holder means nothing is returned, not an error; any other failure throws.
    if (error == EWOULDBLOCK) return std::nullopt;
    fail(error, "cannot lock " + file.string());
}

void RunLock::release() {
    // A second call does nothing, since the descriptor is set to -1 below.
    if (descriptor_ < 0) return;
    ::flock(descriptor_, LOCK_UN);
    ::close(descriptor_);
    descriptor_ = -1;
}

fs::path SensorLog::defaultURL() { return paths::logsDir() / "tessaly-sensor.log"; }

std::string SensorLog::lineFor(const ReadingStatus& status) {
    // An outcome outside kOutcomeWords is logged as "error", and a negative pending shows as 0.
    // For example, lastRunAt 100, outcome "x" and pending 3 give "100 error pending=3".
    const std::string word = isOutcomeWord(status.lastOutcome) ? status.lastOutcome : "error";
    return std::to_string(status.lastRunAt) + " " + word + " pending=" + std::to_string(std::max<std::int64_t>(0, status.pending)) +
           "\n";
}

void SensorLog::append(const ReadingStatus& status) const { write(lineFor(status)); }

void SensorLog::note(std::int64_t at, const std::string& text) const {
    std::string line = std::to_string(at) + " note ";
    // Line breaks in the text become spaces, so each note stays on one log line.
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    write(line + "\n");
}

void SensorLog::write(const std::string& line) const {
    makeFolders(url_.parent_path());
    struct stat st {};
    // A missing log counts as size zero.
    const std::int64_t size = ::stat(url_.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    // Rotates before the write that would reach kLogRotateBytes, keeping one previous log as the
    // name plus ".1"; an older ".1" is removed first.
    if (size + static_cast<std::int64_t>(line.size()) >= kLogRotateBytes) {
        const fs::path rotated = url_.string() + ".1";
        ::unlink(rotated.c_str());
        // Only an existing log is renamed; a failed rename throws before anything is written.
        if (::access(url_.c_str(), F_OK) == 0 && ::rename(url_.c_str(), rotated.c_str()) != 0)
            fail(errno, "cannot rotate the log " + url_.string());
    }
    // O_NOFOLLOW | O_NONBLOCK: a link or a FIFO planted in the log's place is refused, not followed
    // or waited on.
    const int fd = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) fail(errno, "cannot open the log " + url_.string());
    struct stat opened {};
    // The check is made on the opened descriptor, so a directory or device standing in the log's
    // place is refused.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        fail(EINVAL, "the log " + url_.string() + " is not a regular file");
    }
    std::size_t done = 0;
    // Loops over short writes; a write of zero bytes fails with EIO, so the loop cannot spin.
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            fail(error, "cannot write the log " + url_.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace ferrowave::agent
