#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "common/Time.h"
#include "shared/sensor-support/SensorLogBundler.h"
#include "shared/sensor-support/SensorLogRedactor.h"
#include "shared/sensor-support/StoredZip.h"
#include "tests/sensor-support/GeneratedLogs.h"
#include "tests/sensor-support/ZipReader.h"
#include "tests/sensor-support/oracle/OracleBundler.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::sensor {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;
namespace B = SensorLogBundler;

using test::localTime;

void setModified(const fs::path& p, Clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::string readmeText(Clock::time_point now, int days, int found, int included, bool truncated) {
    return "Ferrowave sensor logs\nSent: " + isoUtcSeconds(now) + "\nVersion: mac-0.5.0\nDays asked for: " +
           std::to_string(days) + ". Log files found: " + std::to_string(found) +
           ". Included: " + std::to_string(included) + ".\n" +
           (truncated ? "Some older lines were left out to keep the file under 5 MB." : "Nothing was left out.") +
           "\nPasswords and sign-in tokens were replaced with [removed] before sending. Wi-Fi network names were "
           "left as written.\n";
}

// Everything an independent reader must agree on: names in order, data byte for byte, stored,
// one DOS time stamp (that of `now`, two-second resolution).
std::vector<std::pair<std::string, std::string>> readBack(const SensorLogBundle& bundle, Clock::time_point now) {
    std::string out;
    EXPECT_TRUE(test::unzipTestsClean(bundle.zip, &out)) << out;
    std::string error;
    auto read = test::readWithPython(bundle.zip, &error);
    EXPECT_TRUE(read) << error;
    if (!read) return {};
    EXPECT_TRUE(read->allCrcGood);
    std::time_t secs = Clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&secs, &tm);
    const std::array<int, 6> stamp{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2};
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& e : read->entries) {
        EXPECT_EQ(e.compressType, 0) << e.name;
        EXPECT_EQ(e.fileSize, e.data.size()) << e.name;
        EXPECT_EQ(e.compressSize, e.data.size()) << e.name;
        EXPECT_EQ(e.dateTime, stamp) << e.name;
        entries.emplace_back(e.name, e.data);
    }
    return entries;
}

std::vector<std::string> namesOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> names;
    for (const auto& [n, d] : entries) names.push_back(n);
    return names;
}

class SensorLogBundlerTest : public ::testing::Test {
protected:
    test::TempDir tmp;
    fs::path logs = tmp.path() / "Logs";
    fs::path status = tmp.path() / "status.json";
    Clock::time_point now = localTime(2024, 3, 9, 13, 45, 59);
    void SetUp() override { fs::create_directories(logs); }
    void log(const std::string& name, const std::string& contents, Clock::time_point modified) {
        test::writeFile(logs / name, contents);
        setModified(logs / name, modified);
    }
    SensorLogBundle build(int days, int maxBytes, std::optional<std::string> app = std::string("2.1 (7)"),
                          std::string system = "Debian GNU/Linux 12 (bookworm)") {
        return B::build(logs, now, days, maxBytes, status, app, system);
    }
};

TEST_F(SensorLogBundlerTest, EmptyFolderGivesTheThreeFixedEntries) {
    log("old.log", "x\n", now - 4 * 24h);
    auto bundle = build(3, B::maximumBytes);
    EXPECT_EQ(bundle.files, 0);
    EXPECT_FALSE(bundle.truncated);
    EXPECT_TRUE(bundle.fits);
    auto entries = readBack(bundle, now);
    ASSERT_EQ(namesOf(entries), (std::vector<std::string>{"README.txt", "versions.txt", "agent-status.json"}));
    EXPECT_EQ(entries[0].second, readmeText(now, 3, 0, 0, false));
    EXPECT_EQ(entries[1].second, "Ferrowave app: 2.1 (7)\nSensor: mac-0.5.0\nSystem: Debian GNU/Linux 12 (bookworm)\n");
    EXPECT_EQ(entries[2].second, "{\"status\":\"unavailable\"}\n");
}

TEST_F(SensorLogBundlerTest, ChoosesRegularLogsOfTheDaysAskedForNewestFirst) {
    const auto midnight = localTime(2024, 3, 9, 0, 0, 0);
    log("a.log", "alpha\n", now - 1h);
    log("B.LOG", "bravo\n", now - 2h);
    log(".hidden.log", "hidden\n", now - 3h);
    log("edge.log", "edge\n", midnight);
    log("before.log", "before\n", midnight - 1s);
    log("notes.txt", "notes\n", now);
    log("bad.log", std::string("bad \xFF\xFE\n"), now - 30min);
    // A link named like a log must not carry a file from elsewhere into the bundle.
    test::writeFile(tmp.path() / "secret.txt", "outside-the-log-folder\n");
    fs::create_symlink(tmp.path() / "secret.txt", logs / "link.log");
    ASSERT_EQ(::mkfifo((logs / "pipe.log").c_str(), 0600), 0);
    fs::create_directory(logs / "folder.log");

    auto bundle = build(1, B::maximumBytes);
    auto entries = readBack(bundle, now);
    EXPECT_EQ(namesOf(entries), (std::vector<std::string>{"README.txt", "a.log", "B.LOG", ".hidden.log", "edge.log",
                                                          "versions.txt", "agent-status.json"}));
    EXPECT_EQ(bundle.files, 4);
    EXPECT_FALSE(bundle.truncated);
    EXPECT_EQ(entries[0].second, readmeText(now, 1, 5, 4, false));
    EXPECT_EQ(entries[1].second, "alpha\n");
    EXPECT_EQ(bundle.zip.find("outside-the-log-folder"), std::string::npos);
}

// A log whose name is not ASCII reads back under that name in unzip and Python (readBack runs
// both), and the credentials in the forms logs carry are gone from the bundle.
TEST_F(SensorLogBundlerTest, NonAsciiNamesAndCredentialFormsComeOutRight) {
    log("caf\xC3\xA9.log", "ssid=Home|password=hunter22\nsession_token=s3cr3t-1 https://u:s3cr3t-2@h.invalid/\n", now - 1min);
    auto bundle = build(3, B::maximumBytes);
    auto entries = readBack(bundle, now);
    ASSERT_EQ(namesOf(entries), (std::vector<std::string>{"README.txt", "caf\xC3\xA9.log", "versions.txt", "agent-status.json"}));
    EXPECT_EQ(entries[1].second, "ssid=Home|password=[removed]\nsession_token=[removed] https://u:[removed]@h.invalid/\n");
    EXPECT_EQ(bundle.zip.find("hunter22"), std::string::npos);
    EXPECT_EQ(bundle.zip.find("s3cr3t"), std::string::npos);
}

TEST_F(SensorLogBundlerTest, RedactsLogsAndStatusButNotVersions) {
    log("tessaly-sensor.log", "1 pair token=abc123 ok\n", now - 1min);
    test::writeFile(status, R"({"outcome":"uploaded","token":"secret-value"})");
    auto entries = readBack(build(3, B::maximumBytes, std::string("token=keep")), now);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].second, "1 pair token=[removed] ok\n");
    EXPECT_EQ(entries[2].second.rfind("Ferrowave app: token=keep\n", 0), 0u);
    EXPECT_EQ(entries[3].second, R"({"outcome":"uploaded","token":"[removed]"})");
}

TEST_F(SensorLogBundlerTest, VersionAndStatusTextsAreCutByCharacters) {
    const std::string accented = "e\xCC\x81";
    std::string app, system, statusText;
    for (int i = 0; i < 300; ++i) app += accented;
    for (int i = 0; i < 600; ++i) system += "s";
    for (int i = 0; i < 20000; ++i) statusText += accented;
    test::writeFile(status, statusText);
    auto entries = readBack(build(3, B::maximumBytes, app, system), now);
    ASSERT_EQ(entries.size(), 3u);
    std::string app200, status16k;
    for (int i = 0; i < 200; ++i) app200 += accented;
    for (int i = 0; i < 16384; ++i) status16k += accented;
    EXPECT_EQ(entries[1].second, "Ferrowave app: " + app200 + "\nSensor: mac-0.5.0\nSystem: " + std::string(500, 's') + "\n");
    EXPECT_EQ(entries[2].second, status16k);

    EXPECT_EQ(readBack(build(3, B::maximumBytes, std::nullopt), now)[1].second.rfind("Ferrowave app: unknown\n", 0), 0u);
}

TEST_F(SensorLogBundlerTest, StatusThatCannotBeReadIsUnavailable) {
    const std::string unavailable = "{\"status\":\"unavailable\"}\n";
    // No file.
    EXPECT_EQ(readBack(build(3, B::maximumBytes), now)[2].second, unavailable);
    // No location at all.
    EXPECT_EQ(readBack(B::build(logs, now, 3, B::maximumBytes, std::nullopt, "1", "L"), now)[2].second, unavailable);
    // Not UTF-8.
    test::writeFile(status, std::string("\xC0\xAF"));
    EXPECT_EQ(readBack(build(3, B::maximumBytes), now)[2].second, unavailable);
    // A link to a file elsewhere.
    fs::remove(status);
    test::writeFile(tmp.path() / "other.json", "{\"private\":1}");
    fs::create_symlink(tmp.path() / "other.json", status);
    EXPECT_EQ(readBack(build(3, B::maximumBytes), now)[2].second, unavailable);
    // Far larger than any status file (sparse, so it costs no disk): damaged, and not read.
    fs::remove(status);
    test::writeFile(status, "{\"outcome\":\"uploaded\"}");
    fs::resize_file(status, (16u << 20) + 1);
    EXPECT_EQ(readBack(build(3, B::maximumBytes), now)[2].second, unavailable);
}

TEST(SensorLogBundlerTail, EndOfTextFromALineStart) {
    struct Case {
        std::string text;
        std::int64_t bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"a\nbc\n", 4, "bc\n"},
        {"abc", 2, "bc"},
        {"abc", 0, ""},
        {"abc", -3, ""},
        {"abc", 3, "abc"},
        {"abc", 10, "abc"},
        {"x\xC3\xA9y", 2, "y"},             // lands inside "é": starts at the next character
        {"line1\nline2\nline3\n", 9, "line3\n"},
        {"one long line\n", 6, " line\n"},  // the only line feed is the last character
    };
    for (const auto& c : cases) EXPECT_EQ(B::tail(c.text, c.bytes), c.expected) << c.text << " " << c.bytes;
}

TEST(SensorLogBundlerCutOff, DaysCountFromLocalMidnight) {
    const auto now = localTime(2024, 3, 9, 13, 45, 59);
    EXPECT_EQ(B::cutOff(now, 1), localTime(2024, 3, 9, 0, 0, 0));
    EXPECT_EQ(B::cutOff(now, 3), localTime(2024, 3, 9, 0, 0, 0) - 48h);
}

TEST_F(SensorLogBundlerTest, SmallestRequestDropsOldestLogsThenHalvesTheNewest) {
    std::string line = "1710000000000 run outcome=uploaded rssi=-61 channel=36 noise=-92\n";
    std::string big;
    while (big.size() < 200000) big += line;
    log("newest.log", big, now - 1min);
    log("middle.log", big, now - 2min);
    log("oldest.log", big, now - 3min);
    auto bundle = build(3, B::minimumBytes);
    EXPECT_TRUE(bundle.fits);
    EXPECT_TRUE(bundle.truncated);
    EXPECT_EQ(bundle.files, 1);
    EXPECT_LE(bundle.zip.size(), static_cast<std::size_t>(B::minimumBytes));
    EXPECT_LE(bundle.passes, 12);
    auto entries = readBack(bundle, now);
    ASSERT_EQ(namesOf(entries), (std::vector<std::string>{"README.txt", "newest.log", "versions.txt", "agent-status.json"}));
    EXPECT_EQ(entries[0].second, readmeText(now, 3, 3, 1, true));
    const auto& kept = entries[1].second;
    ASSERT_EQ(kept.rfind(B::cutMarker, 0), 0u);
    const std::string body = kept.substr(B::cutMarker.size());
    EXPECT_GT(body.size(), 10000u);
    EXPECT_EQ(body.size() % line.size(), 0u);  // whole lines only
    EXPECT_EQ(big.compare(big.size() - body.size(), body.size(), body), 0);
}

TEST_F(SensorLogBundlerTest, LargestRequestFitsFromLogsManyTimesItsSizeInFewPasses) {
    // Mostly plain lines, with credentials and names sprinkled in.
    const std::string plain = "1710000000000 run outcome=uploaded rssi=-61 channel=36 noise=-92 took 812 ms\n";
    const std::string marked = "1710000000001 Connected to Home Net \xC2\xB7 36 Authorization: Bearer abcdefghijklmnop\n";
    std::string newest;
    newest.reserve(42u << 20);
    for (int i = 0; newest.size() < (42u << 20); ++i) newest += (i % 50 == 0) ? marked : plain;
    std::string older(12u << 20, 'o');
    log("newest.log", newest, now - 1min);
    log("older-1.log", older, now - 2min);
    log("older-2.log", older, now - 3min);
    auto start = std::chrono::steady_clock::now();
    auto bundle = build(7, B::maximumBytes);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(bundle.fits);
    EXPECT_TRUE(bundle.truncated);
    EXPECT_EQ(bundle.files, 1);
    EXPECT_LE(bundle.zip.size(), static_cast<std::size_t>(B::maximumBytes));
    EXPECT_GT(bundle.zip.size(), static_cast<std::size_t>(B::maximumBytes) / 2);
    // Cut to the 37,715,968-byte budget, then halved three times.
    EXPECT_LE(bundle.passes, 5);
    auto entries = readBack(bundle, now);
    ASSERT_EQ(namesOf(entries), (std::vector<std::string>{"README.txt", "newest.log", "versions.txt", "agent-status.json"}));
    EXPECT_EQ(entries[0].second, readmeText(now, 7, 3, 1, true));
    EXPECT_EQ(entries[1].second.rfind(B::cutMarker, 0), 0u);
    EXPECT_EQ(entries[1].second.find("abcdefghijklmnop"), std::string::npos);
    EXPECT_NE(entries[1].second.find("Connected to Home Net \xC2\xB7 36 Authorization: [removed]\n"), std::string::npos);
    ::testing::Test::RecordProperty("build_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(SensorLogBundlerTest, ShrinkingEndsWhenHalvingNoLongerHelps) {
    // A status file that, with the fixed entries, leaves less room than a log cut down to its
    // marker and one line can ever take.
    const std::string grapheme = "e\xCC\x81\xCC\x81";  // 5 bytes, one character
    std::string statusText;
    for (int i = 0; i < 12700; ++i) statusText += grapheme;
    test::writeFile(status, statusText);
    const auto base = build(3, B::minimumBytes);  // no logs yet
    ASSERT_TRUE(base.fits);
    const std::size_t truncatedSentenceExtra =
        std::string_view("Some older lines were left out to keep the file under 5 MB.").size() -
        std::string_view("Nothing was left out.").size();
    const std::size_t padding = B::minimumBytes - 50 - base.zip.size() - truncatedSentenceExtra;
    test::writeFile(status, statusText + std::string(padding, 'p'));
    log("a.log", "line one of the log, thirty b\nline two of the log, thirty b\nline three of the log, 30 b\n", now - 1min);

    auto bundle = build(3, B::minimumBytes);
    EXPECT_TRUE(bundle.fits);
    EXPECT_TRUE(bundle.truncated);
    EXPECT_EQ(bundle.files, 0);
    EXPECT_LE(bundle.zip.size(), static_cast<std::size_t>(B::minimumBytes));
    EXPECT_LE(bundle.passes, 10);
    auto entries = readBack(bundle, now);
    EXPECT_EQ(namesOf(entries), (std::vector<std::string>{"README.txt", "versions.txt", "agent-status.json"}));
    EXPECT_EQ(entries[0].second, readmeText(now, 3, 1, 0, true));
}

TEST_F(SensorLogBundlerTest, BundleThatCannotFitSaysSo) {
    const std::string grapheme = "e\xCC\x81\xCC\x81";
    std::string statusText;
    for (int i = 0; i < 16384; ++i) statusText += grapheme;  // 81,920 bytes after the cut
    test::writeFile(status, statusText);
    log("a.log", "a line\n", now - 1min);
    auto bundle = build(3, B::minimumBytes);
    EXPECT_FALSE(bundle.fits);
    EXPECT_TRUE(bundle.truncated);
    EXPECT_EQ(bundle.files, 0);
    EXPECT_LE(bundle.passes, 10);
}

// Folders of generated logs, from a few lines to many times what the request holds: the
// bundle is byte for byte the one the earlier builder makes, which read every log whole, while
// the large logs are now read only from their end.
TEST_F(SensorLogBundlerTest, GeneratedFoldersGiveTheEarlierBuildersBundle) {
    struct Folder {
        std::vector<std::size_t> sizes;  // newest first
        int maxBytes;
    };
    const Folder folders[] = {
        {{3000}, B::minimumBytes},
        {{200000, 150000, 90000}, B::minimumBytes},
        {{3u << 20}, B::minimumBytes},
        {{1u << 20, 4u << 20, 300000}, B::minimumBytes},
        {{600000, 600000, 600000, 600000, 2000}, 400000},
        {{5u << 20, 2u << 20}, 1 << 20},
        {std::vector<std::size_t>(300, 700), B::minimumBytes},
    };
    test::writeFile(status, "{\"lastOutcome\":\"uploaded\",\"token\":\"abc\"}\n");
    std::uint32_t seed = 0;
    for (const auto& folder : folders) {
        fs::remove_all(logs);
        fs::create_directories(logs);
        for (std::size_t i = 0; i < folder.sizes.size(); ++i)
            log("log-" + std::to_string(i) + ".log", test::generatedLog(++seed, folder.sizes[i]),
                now - std::chrono::seconds(60 * (i + 1)));
        const auto got = build(7, folder.maxBytes);
        const auto expected = oracle::build(logs, now, 7, folder.maxBytes, status, std::string("2.1 (7)"),
                                            "Debian GNU/Linux 12 (bookworm)");
        SCOPED_TRACE(std::to_string(folder.sizes.size()) + " logs, first " + std::to_string(folder.sizes[0]) +
                     " bytes, max " + std::to_string(folder.maxBytes));
        EXPECT_EQ(got.files, expected.files);
        EXPECT_EQ(got.truncated, expected.truncated);
        EXPECT_EQ(got.fits, expected.fits);
        EXPECT_EQ(got.passes, expected.passes);
        EXPECT_EQ(got.zip.size(), expected.zip.size());
        EXPECT_TRUE(got.zip == expected.zip);
    }
}

}  // namespace
}  // namespace ferrowave::sensor
