// The agent's files: forgiving readers, atomic writers with private permissions, the run lock
// across processes, and the agent log with its rotation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/LocalStore.h"
#include "platform/process/Process.h"
#include "shared/sensor-support/RunMark.h"
#include "tests/support/TestSupport.h"

using namespace ferrowave;
using namespace ferrowave::agent;
namespace fs = std::filesystem;

namespace {

// Keeps the permission bits and drops the file type; a failed stat gives 0, so a missing file
// fails the mode checks instead of stopping the test.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The slash in the network name is what the escaping check further down looks for.
Pending sampleAt(std::int64_t t) {
    Pending p;
    p.sample.timestamp = t;
    p.status.agent_version = "mac-0.4.0";
    p.status.network_name = "Lab/5G";
    return p;
}

// A fixed version and run time make log lines and equality checks predictable; the empty third
// member is the absent upload time that status.json writes as null.
ReadingStatus statusOf(const std::string& outcome, std::int64_t pending) {
    return ReadingStatus{"mac-0.5.0", 1'700'000'000'123, std::nullopt, outcome, pending, false, "m"};
}

}  // namespace

TEST(AgentFiles, FreshFolderAndRoundTrips) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "home" / ".config" / "vrn-tessaly-mac";
    LocalStore store(folder);
    {
        // The lock lives only in this block, so it is released before the files are written.
        auto lock = RunLock::take(folder);
        ASSERT_TRUE(lock);
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(folder / "run.lock"), 0600u);
        // Close-on-exec: a child of the run never carries the lock.
        EXPECT_TRUE(::fcntl(lock->descriptor(), F_GETFD) & FD_CLOEXEC);
        // Listing /proc/self/fd from inside a child shows what that child inherited, checking
        // close-on-exec in practice as well as through the flag.
        auto listing = runProcess("/bin/ls", {"-l", "/proc/self/fd/"}, {});
        ASSERT_TRUE(listing.ok());
        EXPECT_EQ(listing.output.find("run.lock"), std::string::npos) << listing.output;
    }

    const std::vector<Pending> queue{sampleAt(1), sampleAt(2)};
    store.saveQueue(queue);
    store.saveUploadTimes({5, 6});
    store.saveHTTPStatus({{"https://b.example/", "204"}, {"https://a.example/", "unavailable"}});
    store.saveRunStatus(statusOf("queued", 2));
    for (const char* name : {"queue.json", "upload-times.json", "http-status.json", "status.json"})
        EXPECT_EQ(modeOf(folder / name), 0600u) << name;
    EXPECT_EQ(store.readQueue(), queue);
    EXPECT_EQ(store.readUploadTimes(), (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(store.readHTTPStatus().at("https://a.example/"), "unavailable");
    EXPECT_EQ(store.readRunStatus(), statusOf("queued", 2));
    // An absent lastRunEndedAt is left out of the file, unlike lastUploadAt, which is written as
    // null.
    EXPECT_EQ(test::readFile(folder / "status.json").find("lastRunEndedAt"), std::string::npos);
    auto ended = statusOf("uploaded", 0);
    ended.lastRunEndedAt = ended.lastRunAt + 61'000;
    store.saveRunStatus(ended);
    EXPECT_EQ(store.readRunStatus(), ended);
    // Writes the plain status again so status.json once more lacks lastRunEndedAt.
    store.saveRunStatus(statusOf("queued", 2));
    // Written as the service and the application expect: "/" escaped, no upload as null.
    EXPECT_NE(test::readFile(folder / "queue.json").find("Lab\\/5G"), std::string::npos);
    EXPECT_NE(test::readFile(folder / "status.json").find("\"lastUploadAt\":null"), std::string::npos);
    // Nothing but the files themselves is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
    // Five: the four saved files plus run.lock, which stays after release; no temporary file of an
    // atomic write is left over.
    EXPECT_EQ(entries, 5u);
}

TEST(AgentFiles, ReadersForgiveDamage) {
    test::TempDir dir;
    LocalStore store(dir.path());
    const Json good0 = toJson(sampleAt(10)), good1 = toJson(sampleAt(30));
    Json lacksStatus = toJson(sampleAt(20));
    lacksStatus.erase("status");

    // One element that no longer decodes costs only itself, and the run hears of it once.
    test::writeFile(store.queueURL(), Json::array({good0, lacksStatus, good1, 7}).dump());
    std::vector<std::size_t> reports;
    auto q = store.readQueue([&](std::size_t n) { reports.push_back(n); });
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].sample.timestamp, 10);
    EXPECT_EQ(q[1].sample.timestamp, 30);
    // The callback gets one call with the count of dropped elements, not one call per element.
    EXPECT_EQ(reports, std::vector<std::size_t>{2});

    struct Case {
        const char* file;
        const char* text;
    } damaged[] = {
        {"queue.json", "{\"not\":\"a list\"}"},
        {"queue.json", "[{\"sample\":"},
        {"upload-times.json", "[1, \"two\"]"},
        {"upload-times.json", "[1.5]"},
        {"http-status.json", "{\"https://a.example/\": 200}"},
        {"status.json", "{\"agentVersion\":\"v\",\"lastRunAt\":1,\"lastOutcome\":\"queued\",\"pending\":0,"
                        "\"networkNameAvailable\":false}"},
        {"status.json", "[]"},
    };
    // Each case damages one file; only that file's reader is checked, and the file is removed
    // afterwards so the cases stay independent. The status case without "message" shows that
    // member is required.
    for (const auto& c : damaged) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.text);
        test::writeFile(dir.path() / c.file, c.text);
        EXPECT_TRUE(store.readQueue().empty() || std::string(c.file) != "queue.json");
        EXPECT_TRUE(store.readUploadTimes().empty() || std::string(c.file) != "upload-times.json");
        EXPECT_TRUE(store.readHTTPStatus().empty() || std::string(c.file) != "http-status.json");
        EXPECT_TRUE(!store.readRunStatus() || std::string(c.file) != "status.json");
        EXPECT_EQ(test::readFile(dir.path() / c.file), c.text);  // readers never change a file
        fs::remove(dir.path() / c.file);
    }

    // A status without "lastUploadAt" reads as no upload; a FIFO where the queue should be is
    // not waited on.
    test::writeFile(store.statusURL(), "{\"agentVersion\":\"v\",\"lastRunAt\":1,\"lastOutcome\":\"queued\",\"pending\":0,"
                                       "\"networkNameAvailable\":false,\"message\":\"m\"}");
    // Beside the rejected case above, this differs only by "message", so lastUploadAt and
    // lastRunEndedAt are optional while "message" is not.
    ASSERT_TRUE(store.readRunStatus());
    EXPECT_FALSE(store.readRunStatus()->lastUploadAt);
    EXPECT_FALSE(store.readRunStatus()->lastRunEndedAt);  // an older agent's file
    ASSERT_EQ(::mkfifo(store.queueURL().c_str(), 0600), 0);
    // Reading a FIFO with a blocking open would hang here, so an empty result shows the reader
    // does not wait on it.
    EXPECT_TRUE(store.readQueue().empty());
}

TEST(AgentFiles, ConfigurationView) {
    test::TempDir dir;
    LocalStore store(dir.path());
    // No file reads as no configuration, not as an error.
    EXPECT_FALSE(store.loadConfig());  // no file
    store.saveConfig(LocalConfig{"https://x.example"});
    // With no lastSpeedAt to store, saveConfig creates no file.
    EXPECT_FALSE(fs::exists(store.configURL()));  // nothing to store without "lastSpeedAt"

    struct Case {
        const char* text;
        enum { none, config, fails } expect;
    } cases[] = {
        {"{}", Case::none},
        {"{\"sendReadings\":true}", Case::fails},
        {"{\"apiBase\":\"https://x.example\",\"token\":5}", Case::fails},
        {"{\"apiBase\":\"https://x.example\",\"lastSpeedAt\":\"soon\"}", Case::fails},
        {"[1]", Case::fails},
        {"not json", Case::fails},
        {"{\"apiBase\":\"https://x.example\",\"token\":null,\"lastSpeedAt\":36.0,\"sendReadings\":true}", Case::config},
    };
    // "{}" loads as no configuration; for a failing file loadConfig throws while readConfig gives
    // nothing. In the good case 36.0 reads as 36 and a null token as no token.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::writeFile(store.configURL(), c.text);
        if (c.expect == Case::fails) {
            EXPECT_ANY_THROW(store.loadConfig());
            EXPECT_FALSE(store.readConfig());
        } else {
            auto config = store.loadConfig();
            EXPECT_EQ(config.has_value(), c.expect == Case::config);
            if (config) {
                EXPECT_FALSE(config->token);
                EXPECT_EQ(config->lastSpeedAt, 36);
            }
        }
    }
    // Only lastSpeedAt goes into the file; apiBase stays as the last case left it, and the other
    // given values are not written.
    store.saveConfig(LocalConfig{"ignored", std::string("ignored"), 99});
    const auto j = parseJson(test::readFile(store.configURL()));
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["lastSpeedAt"], 99);
    EXPECT_EQ((*j)["apiBase"], "https://x.example");  // only the agent's own key is written
}

TEST(AgentFiles, RunLockAcrossProcesses) {
    test::TempDir dir;
    // The child reports through ready whether it got the lock and then blocks on release, which is
    // never written, until the kill.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = RunLock::take(dir.path());
        // Sending 0 on failure lets the parent tell a failed take from a slow child.
        char c = lock ? 1 : 0;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        // _exit skips exit handlers that a forked copy of the test process would otherwise run.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 1);
    EXPECT_TRUE(sensor::runUnderway(dir.path()));  // seen from outside without touching the lock
    EXPECT_FALSE(RunLock::take(dir.path()));  // held elsewhere: no lock and no error
    EXPECT_TRUE(sensor::runUnderway(dir.path()));
    // Its holder dies without releasing it: the system drops the lock.
    ::kill(child, SIGKILL);
    int st = 0;
    ::waitpid(child, &st, 0);
    EXPECT_FALSE(sensor::runUnderway(dir.path()));
    auto lock = RunLock::take(dir.path());
    EXPECT_TRUE(lock);
    EXPECT_TRUE(sensor::runUnderway(dir.path()));
    lock->release();
    EXPECT_FALSE(sensor::runUnderway(dir.path()));
    // A second release is accepted.
    lock->release();
    // Each lock taken inside a check is dropped at the end of its statement, so all 2000 takes are
    // expected to succeed while another thread keeps asking whether a run is underway.
    EXPECT_TRUE(RunLock::take(dir.path()));
    // Looking never costs a run its lock, however often it is done.
    std::atomic<bool> done{false};
    std::thread looker([&] {
        while (!done) (void)sensor::runUnderway(dir.path());
    });
    int refused = 0;
    for (int i = 0; i < 2000; ++i) refused += RunLock::take(dir.path()) ? 0 : 1;
    done = true;
    looker.join();
    EXPECT_EQ(refused, 0);
    // A folder that does not exist means no run, not an error.
    EXPECT_FALSE(sensor::runUnderway(dir.path() / "nothing-here"));
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

    // A folder that cannot be made is an error, not "another run".
    test::writeFile(dir.path() / "file", "x");
    // The folder cannot be made because one path component is a regular file.
    EXPECT_THROW(RunLock::take(dir.path() / "file" / "agent"), std::system_error);
}

TEST(AgentFiles, LogLinesAndRotation) {
    test::TempDir dir;
    const fs::path url = dir.path() / "Logs" / "tessaly-sensor.log";
    SensorLog log(url);
    // A line is the run time, the outcome and the pending count, then a newline.
    EXPECT_EQ(SensorLog::lineFor(statusOf("queued", 3)), "1700000000123 queued pending=3\n");
    // An unknown outcome is logged as error and a negative count as 0.
    EXPECT_EQ(SensorLog::lineFor(statusOf("exploded", -2)), "1700000000123 error pending=0\n");

    // "1700000000123 uploaded pending=0\n" is 13 + 1 + 8 + 1 + 9 + 1 = 33 bytes.
    const std::string line = SensorLog::lineFor(statusOf("uploaded", 0));  // 33 bytes
    // Rotation happens when the line would make the file reach the limit exactly: with limit L, a
    // file of L - 33 bytes rotates, and one of L - 34 only grows to L - 1.
    struct Case {
        std::int64_t size;
        bool rotated;
    } cases[] = {{kLogRotateBytes - static_cast<std::int64_t>(line.size()), true},
                 {kLogRotateBytes - static_cast<std::int64_t>(line.size()) - 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        fs::remove_all(dir.path() / "Logs");
        // A previous ".1" is replaced on rotation, so only one older generation is kept.
        test::writeFile(url.string() + ".1", "older generation\n");
        test::writeFile(url, std::string(static_cast<std::size_t>(c.size), 'x'));
        log.append(statusOf("uploaded", 0));
        if (c.rotated) {
            EXPECT_EQ(test::readFile(url), line);
            EXPECT_EQ(fs::file_size(url.string() + ".1"), static_cast<std::uintmax_t>(c.size));
        } else {
            EXPECT_EQ(fs::file_size(url), static_cast<std::uintmax_t>(c.size) + line.size());
            EXPECT_EQ(test::readFile(url.string() + ".1"), "older generation\n");
        }
    }
    // A fresh log is created 0600, folder 0700; a FIFO in its place is refused, not waited on.
    fs::remove_all(dir.path() / "Logs");
    log.append(statusOf("queued", 1));
    EXPECT_EQ(modeOf(url), 0600u);
    EXPECT_EQ(modeOf(url.parent_path()), 0700u);
    fs::remove(url);
    ASSERT_EQ(::mkfifo(url.c_str(), 0600), 0);
    // A FIFO in the log's place throws instead of blocking the run.
    EXPECT_THROW(log.append(statusOf("queued", 1)), std::system_error);
}

TEST(AgentFiles, QueueTextSplitsIntoElements) {
    using Parts = std::vector<std::string_view>;
    // Elements come back as text views that keep their surrounding spaces; commas, brackets and
    // escaped quotes inside strings do not split. Empty elements, stray commas and anything after
    // the closing bracket are rejected.
    struct Case {
        const char* text;
        std::optional<Parts> parts;
    } cases[] = {
        {"[]", Parts{}},
        {" [ ] \n", Parts{}},
        {"[1]", Parts{"1"}},
        {"[{\"a\":[1,2]},\"x,]\\\"\",3]", Parts{"{\"a\":[1,2]}", "\"x,]\\\"\"", "3"}},
        {"[{\"a\":\"}\"} , {}]", Parts{"{\"a\":\"}\"} ", " {}"}},
        {"", std::nullopt},
        {"{}", std::nullopt},
        {"[1,]", std::nullopt},
        {"[,1]", std::nullopt},
        {"[1,,2]", std::nullopt},
        {"[1", std::nullopt},
        {"[1]]", std::nullopt},
        {"[1] x", std::nullopt},
        {"[\"open]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(splitJsonArray(c.text), c.parts);
    }
    // Nesting deeper than any document is allowed to be is refused, not walked.
    EXPECT_FALSE(splitJsonArray("[" + std::string(200, '[') + std::string(200, ']') + "]"));
    // The explicit length keeps the NUL, which a plain C string would cut off.
    EXPECT_FALSE(splitJsonArray(std::string("[1]\0", 4)));

    // Where a text stops being one array, the elements before that point stay, and the element
    // in progress there too when it stands whole.
    using namespace std::string_literals;
    const struct {
        const char* name;
        std::string text;
        Parts kept;
        // end is how far the text stays sound: for "[1,{\"a\":" only "1" is kept and end is 2,
        // just past that element and before its comma.
        std::size_t end;
    } damaged[] = {
        {"no closing bracket", "[1, {\"a\":2} ", {"1", " {\"a\":2} "}, 11},
        {"cut inside an element", "[1,{\"a\":", {"1"}, 2},
        {"cut inside a string", "[1,\"ab", {"1"}, 2},
        {"zeros after the array", "[1,2]\n"s + std::string(8, '\0'), {"1", "2"}, 6},
        {"zeros inside an element", "[1,{\"a\"\0\0"s, {"1"}, 2},
        {"zeros after an element", "[1,{}\0\0"s, {"1", "{}"}, 5},
        {"a stray closing brace", "[1}", {"1"}, 2},
        {"an empty element", "[1,,2]", {"1"}, 2},
        {"a second array", "[1] [2]", {"1"}, 4},
        {"zeros only", "\0\0\0"s, {}, 0},
        {"an opening bracket only", "[", {}, 1},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.name);
        const ArrayPrefix prefix = splitJsonArrayPrefix(c.text);
        EXPECT_FALSE(prefix.whole);
        EXPECT_EQ(prefix.elements, c.kept);
        EXPECT_EQ(prefix.end, c.end);
        EXPECT_FALSE(splitJsonArray(c.text));
    }
    // For every well-formed case the prefix reports whole and reaches the end of the text.
    for (const auto& c : cases) {
        if (!c.parts) continue;
        const ArrayPrefix prefix = splitJsonArrayPrefix(c.text);
        EXPECT_TRUE(prefix.whole) << c.text;
        EXPECT_EQ(prefix.end, std::string_view(c.text).size());
    }

    // A broken element costs only itself; the file written back is one compact array.
    test::TempDir dir;
    LocalStore store(dir.path());
    // The middle element holds invalid JSON, so it alone is dropped and the count passed on is 1.
    test::writeFile(store.queueURL(), "[" + toJson(sampleAt(1)).dump() + ", {\"sample\": tru}, " + toJson(sampleAt(2)).dump() + "]");
    std::size_t dropped = 0;
    const auto queue = store.readQueue([&](std::size_t n) { dropped = n; });
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(dropped, 1u);
    store.saveQueue(queue);
    Json whole = Json::array({toJson(queue[0]), toJson(queue[1])});
    // The queue written back is the same compact encoding encodeRecord gives, with the broken
    // element gone.
    EXPECT_EQ(test::readFile(store.queueURL()), encodeRecord(whole).value());
}
