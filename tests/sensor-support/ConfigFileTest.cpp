#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shared/sensor-support/ConfigFile.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::sensor {
namespace {
namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

struct FileState {
    bool exists = false;
    ino_t ino = 0;
    timespec mtime{};
    std::string contents;
    bool operator==(const FileState& o) const {
        return exists == o.exists && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               contents == o.contents;
    }
};
FileState stateOf(const fs::path& p) {
    FileState s;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return s;
    s.exists = true;
    s.ino = st.st_ino;
    s.mtime = st.st_mtim;
    s.contents = readFile(p);
    return s;
}

class SensorConfigFile : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path folder = tmp.path() / "home" / ".config" / "vrn-tessaly-mac";
    fs::path json = folder / "config.json";
    ConfigFile file{json};
};

TEST_F(SensorConfigFile, AbsentFileReadsEmptyAndFirstUpdateCreatesEverything) {
    EXPECT_EQ(file.read(), Json::object());
    EXPECT_FALSE(fs::exists(folder));

    file.update({{"lastSpeedAt", 1710000000000}}, ConfigFile::Owner::sensor);
    EXPECT_EQ(readFile(json), R"({"lastSpeedAt":1710000000000})");
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "config.lock"), 0600u);
    EXPECT_EQ(modeOf(json), 0600u);
    EXPECT_EQ(readFile(folder / "config.lock"), "");
    // Nothing but the file and its lock is left in the folder.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 2);
}

TEST_F(SensorConfigFile, EmptyUpdateRewritesTheSameContents) {
    file.update({}, ConfigFile::Owner::app);
    EXPECT_EQ(readFile(json), "{}");
    writeFile(json, R"({"b":1, "a" : [1,2]})");
    file.update({}, ConfigFile::Owner::app);
    EXPECT_EQ(readFile(json), R"({"a":[1,2],"b":1})");
}

TEST_F(SensorConfigFile, KeyOfAnotherOwnerIsRefusedWithoutTouchingAnything) {
    const std::vector<std::pair<ConfigFile::Owner, std::string>> refused{
        {ConfigFile::Owner::app, "token"},        {ConfigFile::Owner::sensor, "sendReadings"},
        {ConfigFile::Owner::pairing, "lastSpeedAt"}, {ConfigFile::Owner::app, "note"}};
    // With nothing there yet, nothing is created.
    for (const auto& [owner, key] : refused) {
        try {
            file.update({{key, 1}}, owner);
            ADD_FAILURE() << key << " accepted";
        } catch (const ConfigFile::Failure& f) {
            EXPECT_EQ(f.kind(), ConfigFile::Failure::Kind::unownedKey);
            EXPECT_STREQ(f.what(), "The configuration update contains a key owned by another component.");
        }
    }
    EXPECT_FALSE(fs::exists(folder));

    file.pair("https://api.invalid/", "tok");
    const auto fileBefore = stateOf(json), lockBefore = stateOf(folder / "config.lock");
    ::chmod(folder.c_str(), 0750);
    for (const auto& [owner, key] : refused) {
        // A mix of own and foreign keys is refused as a whole.
        EXPECT_THROW(file.update({{key, 1}, {"lastEnvScanAt", 5}}, owner), ConfigFile::Failure);
    }
    EXPECT_EQ(stateOf(json), fileBefore);
    EXPECT_EQ(stateOf(folder / "config.lock"), lockBefore);
    EXPECT_EQ(modeOf(folder), 0750u);
}

TEST_F(SensorConfigFile, DamagedFileFailsReadsAndWritesAndStaysAsItWas) {
    struct Damaged {
        const char* contents;
        bool invalidObject;
    };
    const Damaged damaged[] = {{"[1,2]", true}, {"5", false}, {"", false}, {"{\"a\":", false}, {"\"text\"", false}};
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.contents);
        writeFile(json, d.contents);
        const auto before = stateOf(json);
        auto expectFailure = [&](auto&& call) {
            try {
                call();
                ADD_FAILURE() << "no failure";
            } catch (const ConfigFile::Failure& f) {
                EXPECT_TRUE(d.invalidObject);
                EXPECT_EQ(f.kind(), ConfigFile::Failure::Kind::invalidObject);
                EXPECT_STREQ(f.what(), "The sensor configuration is not a valid JSON object.");
            } catch (const std::exception&) {
                EXPECT_FALSE(d.invalidObject);
            }
        };
        expectFailure([&] { file.read(); });
        expectFailure([&] { file.update({{"lastSpeedAt", 1}}, ConfigFile::Owner::sensor); });
        expectFailure([&] { file.pair("https://a.invalid", "t"); });
        EXPECT_EQ(stateOf(json), before);
    }
}

TEST_F(SensorConfigFile, FifoOrHugeFileInItsPlaceFailsAtOnceAndIsLeftAlone) {
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo(json.c_str(), 0600), 0);  // no writer: an ordinary open would block
    EXPECT_THROW(file.read(), std::exception);
    EXPECT_THROW(file.update({{"lastSpeedAt", 1}}, ConfigFile::Owner::sensor), std::exception);
    struct stat st {};
    ASSERT_EQ(::stat(json.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    fs::remove(json);

    // Sparse, so the test writes nothing like 17 MiB; a read of it all would.
    writeFile(json, "{}");
    fs::resize_file(json, 17u << 20);
    const auto before = stateOf(json);
    EXPECT_THROW(file.read(), std::exception);
    EXPECT_THROW(file.pair("https://a.invalid", "t"), std::exception);
    EXPECT_EQ(stateOf(json), before);
}

TEST_F(SensorConfigFile, PairingSwitchesOnOnlyWhatIsAbsentAndKeysComeOutSorted) {
    file.pair("https://api.invalid/v1", "t1");
    EXPECT_EQ(readFile(json),
              R"({"allowRemoteScans":true,"apiBase":"https://api.invalid/v1","sendReadings":true,"token":"t1"})");

    writeFile(json, R"({"allowRemoteScans":false,"note":"by hand"})");
    file.pair("https://b.invalid", "t2");
    file.update({{"lastSpeedAt", 7}}, ConfigFile::Owner::sensor);
    file.update({{"sendReadings", false}, {"lastEnvScanAt", 9}}, ConfigFile::Owner::app);
    file.pair("https://c.invalid", "t3");
    EXPECT_EQ(readFile(json), R"({"allowRemoteScans":false,"apiBase":"https://c.invalid","lastEnvScanAt":9,)"
                              R"("lastSpeedAt":7,"note":"by hand","sendReadings":false,"token":"t3"})");
}

TEST_F(SensorConfigFile, FolderModeIsSetOnEveryWrite) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    file.update({{"lastSpeedAt", 1}}, ConfigFile::Owner::sensor);
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(SensorConfigFile, SystemFailuresNameTheStepAndLeaveNoTemporaryFile) {
    file.update({{"lastSpeedAt", 1}}, ConfigFile::Owner::sensor);
    const auto before = stateOf(json);

    // The lock file is a folder: it cannot be opened for writing.
    fs::remove(folder / "config.lock");
    fs::create_directory(folder / "config.lock");
    try {
        file.update({{"lastSpeedAt", 2}}, ConfigFile::Owner::sensor);
        ADD_FAILURE() << "no failure";
    } catch (const ConfigFile::Failure& f) {
        EXPECT_EQ(f.kind(), ConfigFile::Failure::Kind::system);
        EXPECT_EQ(f.operation(), "lock open");
        EXPECT_EQ(f.errorNumber(), EISDIR);
        EXPECT_EQ(std::string(f.what()), "Configuration lock open failed (" + std::to_string(EISDIR) + ").");
    }
    fs::remove(folder / "config.lock");

    // The target is a folder: reading it fails under the lock, which is released again.
    fs::remove(json);
    fs::create_directories(json / "inside");
    EXPECT_THROW(file.update({{"lastSpeedAt", 3}}, ConfigFile::Owner::sensor), std::system_error);
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_EQ(e.path().filename().string().rfind(".config-", 0), std::string::npos) << e.path();
    fs::remove_all(json);
    writeFile(json, before.contents);
    file.update({{"lastSpeedAt", 4}}, ConfigFile::Owner::sensor);  // the lock was given back
    EXPECT_EQ(file.read()["lastSpeedAt"], 4);
}

// The steps that run once the temporary file exists, each made to fail in turn. The failing
// call first checks that a temporary file is really there, so a test that passes shows it was
// removed rather than never written.
struct Injected {
    const char* step;
    int errorNumber;
    int failOnCall;  // the n-th call of that step fails (a short write goes first when 2)
};
struct InjectionState {
    Injected plan{};
    fs::path folder;
    int calls = 0;
    int temporariesSeen = -1;
};
InjectionState injection;

int temporariesIn(const fs::path& folder) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(".config-", 0) == 0) ++n;
    return n;
}
bool failHere(const char* step) {
    if (std::string_view(injection.plan.step) != step || ++injection.calls < injection.plan.failOnCall) return false;
    injection.temporariesSeen = temporariesIn(injection.folder);
    errno = injection.plan.errorNumber;
    return true;
}
const ConfigFile::FileCalls kFailingCalls{
    [](int fd, const void* data, std::size_t size) -> ssize_t {
        if (failHere("write")) return -1;
        // Short writes before the failure, so the loop is in the middle of the file.
        return ::write(fd, data, std::string_view(injection.plan.step) == "write" ? std::min<std::size_t>(size, 3) : size);
    },
    [](int fd) { return failHere("sync") ? -1 : ::fsync(fd); },
    [](const char* from, const char* to) { return failHere("rename") ? -1 : ::rename(from, to); },
};

TEST_F(SensorConfigFile, FailedWriteSyncOrRenameLeavesTheFileAndNoTemporary) {
    const Injected plans[] = {
        {"write", ENOSPC, 1}, {"write", EIO, 3}, {"sync", EIO, 1}, {"rename", EXDEV, 1}, {"rename", EACCES, 1},
    };
    file.update({{"lastSpeedAt", 1}}, ConfigFile::Owner::sensor);
    const auto before = stateOf(json);
    for (const auto& plan : plans) {
        SCOPED_TRACE(std::string(plan.step) + " call " + std::to_string(plan.failOnCall));
        injection = InjectionState{plan, folder};
        ConfigFile failing(json, kFailingCalls);
        try {
            failing.update({{"lastSpeedAt", 2}}, ConfigFile::Owner::sensor);
            ADD_FAILURE() << "no failure";
        } catch (const ConfigFile::Failure& f) {
            EXPECT_EQ(f.kind(), ConfigFile::Failure::Kind::system);
            EXPECT_EQ(f.operation(), plan.step);
            EXPECT_EQ(f.errorNumber(), plan.errorNumber);
        }
        EXPECT_EQ(injection.temporariesSeen, 1) << "the failure came before a temporary file existed";
        EXPECT_EQ(temporariesIn(folder), 0);
        EXPECT_TRUE(stateOf(json) == before) << readFile(json);
        EXPECT_EQ(modeOf(json), 0600u);
    }
    // The lock was given back after every failure.
    file.update({{"lastSpeedAt", 5}}, ConfigFile::Owner::sensor);
    EXPECT_EQ(file.read()["lastSpeedAt"], 5);
}

TEST(SensorConfigFileOwners, KeySets) {
    EXPECT_EQ(ConfigFile::keys(ConfigFile::Owner::sensor), (std::set<std::string>{"lastSpeedAt"}));
    EXPECT_EQ(ConfigFile::keys(ConfigFile::Owner::app),
              (std::set<std::string>{"allowRemoteScans", "scanIntervalMinutes", "lastEnvScanAt", "sendReadings"}));
    EXPECT_EQ(ConfigFile::keys(ConfigFile::Owner::pairing), (std::set<std::string>{"apiBase", "token"}));
    EXPECT_STREQ(ConfigFile::Failure::system("rename", 2).what(), "Configuration rename failed (2).");
}

}  // namespace
}  // namespace ferrowave::sensor
