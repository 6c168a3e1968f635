#pragma once
// Everything the agent keeps between two starts: its view of the shared configuration, the upload
// queue, the recent upload times, the per-URL HTTP results and the last run's status, all in the
// agent folder; the run lock that keeps two runs apart; and the agent log, one line per run.
// Readers are forgiving (a damaged file reads as empty); writers replace their file atomically.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/QueuedSample.h"
#include "agent/Records.h"
#include "common/Json.h"

namespace ferrowave::agent {

// Run outcome words, the only ones the agent log accepts.
inline constexpr const char* kOutcomeWords[] = {"uploaded", "queued",  "not_paired", "token_rejected",
                                                "rate_limited", "forbidden", "offline", "error"};
bool isOutcomeWord(const std::string& word);

struct ReadingStatus {
    std::string agentVersion;
    std::int64_t lastRunAt = 0;
    std::optional<std::int64_t> lastUploadAt;
    std::string lastOutcome;
    std::int64_t pending = 0;
    bool networkNameAvailable = false;
    std::string message;
    // Whether the run's Wi-Fi reading found the machine associated; absent when it ended before
    // measuring. The application tells an unreadable network name from no network by it.
    std::optional<bool> associated;
    // When the run wrote this status: its start plus how long it took. A long run's reading is
    // as fresh as its end, and the application tells a late sensor by it; a file of an older
    // agent has none.
    std::optional<std::int64_t> lastRunEndedAt;
    bool operator==(const ReadingStatus&) const = default;
};
Json toJson(const ReadingStatus& v);  // "lastUploadAt" always written, null when absent
std::optional<ReadingStatus> decodeReadingStatus(const Json& j);

struct LocalConfig {
    std::string apiBase;
    std::optional<std::string> token;
    std::optional<std::int64_t> lastSpeedAt;
    std::optional<bool> allowRemoteScans;
    std::optional<std::int64_t> lastEnvScanAt;
    std::optional<std::int64_t> scanIntervalMinutes;
};
// Nothing when "apiBase" is missing or a known member has the wrong type.
std::optional<LocalConfig> decodeLocalConfig(const Json& j);

// The most bytes a file of the agent is read up to. The queue holds at most a week of samples; the
// others hold a handful of values.
inline constexpr std::size_t kMaxQueueFileBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxSmallFileBytes = 4 * 1024 * 1024;

class LocalStore {
public:
    // The agent folder: ".config/vrn-tessaly-mac" in the home of the paths module.
    static std::filesystem::path defaultDirectory();
    explicit LocalStore(std::filesystem::path directory = defaultDirectory());

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path configURL() const { return directory_ / "config.json"; }
    std::filesystem::path queueURL() const { return directory_ / "queue.json"; }
    std::filesystem::path uploadTimesURL() const { return directory_ / "upload-times.json"; }
    std::filesystem::path httpStatusURL() const { return directory_ / "http-status.json"; }
    std::filesystem::path statusURL() const { return directory_ / "status.json"; }

    // Empty when there is no configuration (no file, or an empty object). Throws when the file
    // cannot be read, is not a JSON object, or does not decode (no "apiBase").
    std::optional<LocalConfig> loadConfig() const;
    std::optional<LocalConfig> readConfig() const;
    // Stores "lastSpeedAt" (owner sensor) when present; nothing else.
    void saveConfig(const LocalConfig& config) const;
    void pairConfig(const std::string& apiBase, const std::string& token) const;

    std::optional<ReadingStatus> readRunStatus() const;
    void saveRunStatus(const ReadingStatus& status) const;

    // Told how many queue elements could not be read and were left out.
    using DropReport = std::function<void(std::size_t dropped)>;
    // Told where a queue file stops being one array, and how many bytes from there on were left out.
    struct QueueDamage {
        std::size_t at = 0;
        std::size_t bytes = 0;
    };
    using DamageReport = std::function<void(const QueueDamage&)>;
    // Every element that decodes, in file order; an element that does not decode is left out
    // (and reported) rather than costing the whole queue, and so is a damaged end of the file:
    // the elements before the damage stay.
    std::vector<Pending> readQueue(const DropReport& dropped = {}) const;
    void saveQueue(const std::vector<Pending>& queue) const;
    // The same elements, checked but not decoded, each kept as the text it was read as.
    std::vector<QueuedSample> loadQueue(const DropReport& dropped = {}, const DamageReport& damaged = {}) const;
    // Keeps "queue.json" as it is now under "queue.json.damaged-<now>" beside it, before a run
    // writes over what it could not read; gives that name. Throws std::system_error naming it.
    std::filesystem::path keepDamagedQueue(std::int64_t now) const;
    // Elements read from the file are written back as they were read; new ones are encoded.
    void storeQueue(const std::vector<QueuedSample>& queue) const;

    std::vector<std::int64_t> readUploadTimes() const;
    void saveUploadTimes(const std::vector<std::int64_t>& times) const;

    std::map<std::string, std::string> readHTTPStatus() const;
    void saveHTTPStatus(const std::map<std::string, std::string>& results) const;

    // Removes what a writer killed between creating its temporary file and renaming it left
    // behind. Only under the run lock: a live writer's temporary file must not vanish.
    void removeStaleTemporaries() const;

private:
    std::filesystem::path directory_;
};

// The texts of the elements of a JSON array, split without parsing them (each still to be
// parsed); nothing when the text is not one array: no brackets around it, an empty element, a NUL
// byte outside a string, or nesting deeper than the JSON depth bound.
std::optional<std::vector<std::string_view>> splitJsonArray(std::string_view text);

// What the beginning of a text that should be one JSON array holds, up to where it stops being
// one (what a crash or an unclean shutdown leaves: the closing bracket missing, the file cut
// inside an element, zeros in place of its last blocks). `elements` are those before that point,
// split as `splitJsonArray` splits them; the element in progress there counts when it stands
// whole (outside any string and bracket). `end` is where the sound beginning ends: past the last
// element kept (or the opening bracket), or past the closing bracket and the white space after
// it; the whole text when it is one array.
struct ArrayPrefix {
    std::vector<std::string_view> elements;
    std::size_t end = 0;
    bool whole = false;
};
ArrayPrefix splitJsonArrayPrefix(std::string_view text);
// Where the string whose text starts at `from` (just past its opening quote) ends: the position
// of its closing quote, or npos when it does not end.
std::size_t closingQuote(std::string_view text, std::size_t from);
// The text without the JSON white space before and after it.
std::string_view trimJsonSpace(std::string_view text);

// Creates `folder` with any missing parents, new folders 0700; throws std::system_error.
void makeFolders(const std::filesystem::path& folder);

// Holds the agent's run lock ("run.lock" in the agent folder) for its life.
class RunLock {
public:
    // Nothing when another process holds the lock; throws std::system_error when the folder or
    // the lock file cannot be made or the lock fails otherwise. The descriptor is close-on-exec,
    // so no child process of the run can keep the lock alive after it.
    static std::optional<RunLock> take(const std::filesystem::path& directory);

    RunLock(RunLock&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
    RunLock& operator=(RunLock&&) = delete;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock() { release(); }
    void release();
    int descriptor() const { return descriptor_; }

private:
    explicit RunLock(int fd) : descriptor_(fd) {}
    int descriptor_ = -1;
};

inline constexpr std::int64_t kLogRotateBytes = 1024 * 1024;

class SensorLog {
public:
    static std::filesystem::path defaultURL();  // "Library/Logs/Ferrowave/tessaly-sensor.log"
    explicit SensorLog(std::filesystem::path url = defaultURL()) : url_(std::move(url)) {}
    const std::filesystem::path& url() const { return url_; }

    // "<lastRunAt> <outcome> pending=<n>\n"; an unknown outcome is written "error", a negative
    // count 0. Throws std::system_error.
    void append(const ReadingStatus& status) const;
    // "<at> note <text>\n", for the rare event a run must leave a trace of besides its outcome.
    void note(std::int64_t at, const std::string& text) const;
    static std::string lineFor(const ReadingStatus& status);

private:
    void write(const std::string& line) const;
    std::filesystem::path url_;
};

}  // namespace ferrowave::agent
