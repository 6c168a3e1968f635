// The configuration file and the log-poll lock across real processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <random>
#include <thread>

#include "shared/sensor-support/ConfigFile.h"
#include "shared/sensor-support/SensorLogPoll.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::sensor {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;

std::string child() { return (test::binDir() / "sensor_support_child").string(); }

TEST(SensorConfigFileProcesses, ConcurrentOwnersLoseNoUpdateAndForeignKeysAreRefused) {
    TempDir tmp;
    const fs::path json = tmp.path() / "cfg" / "config.json";
    const long iterations = 150;
    struct Writer {
        const char* owner;
        const char* key;
    };
    const Writer writers[] = {{"sensor", "lastSpeedAt"},   {"app", "lastEnvScanAt"}, {"app", "scanIntervalMinutes"},
                              {"pairing", "token"},        {"pairing", "apiBase"}};
    std::vector<std::unique_ptr<ChildProcess>> procs;
    for (const auto& w : writers)
        procs.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{child(), "config-writer", json.string(), w.owner, w.key, std::to_string(iterations),
                                     "20000"}));

    // Readers take no lock and must always see a whole object.
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, badReads{0};
    std::thread reader([&] {
        ConfigFile file(json);
        while (!stop) {
            try {
                (void)file.read();
                ++reads;
            } catch (const std::exception&) {
                ++badReads;
            }
        }
    });
    // Foreign keys are refused while the writers run.
    for (int i = 0; i < 10; ++i) {
        ChildProcess refuse({child(), "config-refuse", json.string(), "app", "token"});
        ASSERT_EQ(refuse.wait(30s), 0) << refuse.output();
        EXPECT_EQ(refuse.output(), "refused\n");
    }
    for (auto& p : procs) {
        auto rc = p->wait(120s);
        EXPECT_EQ(rc, 0) << p->output() << p->errors();
        EXPECT_EQ(p->output(), "done " + std::to_string(iterations) + "\n");
    }
    stop = true;
    reader.join();
    EXPECT_EQ(badReads, 0);
    EXPECT_GT(reads, 0);

    Json final = ConfigFile(json).read();
    EXPECT_EQ(final["lastSpeedAt"], iterations);
    EXPECT_EQ(final["lastEnvScanAt"], iterations);
    EXPECT_EQ(final["scanIntervalMinutes"], iterations);
    EXPECT_EQ(final["token"], std::to_string(iterations) + ":" + std::string(20000, 'x'));
    EXPECT_EQ(final["apiBase"], std::to_string(iterations) + ":" + std::string(20000, 'x'));
    EXPECT_EQ(final.size(), 5u);
}

TEST(SensorConfigFileProcesses, RefusedUpdateFromAnotherProcessLeavesTheFileAlone) {
    TempDir tmp;
    const fs::path json = tmp.path() / "config.json";
    ConfigFile(json).pair("https://a.invalid", "t");
    struct stat before {};
    ASSERT_EQ(::stat(json.c_str(), &before), 0);
    const std::string contents = test::readFile(json);
    ChildProcess refuse({child(), "config-refuse", json.string(), "sensor", "allowRemoteScans"});
    ASSERT_EQ(refuse.wait(30s), 0) << refuse.output();
    struct stat after {};
    ASSERT_EQ(::stat(json.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(test::readFile(json), contents);
}

TEST(SensorConfigFileProcesses, WriterKilledMidUpdateLeavesAWholeFile) {
    TempDir tmp;
    const fs::path json = tmp.path() / "config.json";
    const std::size_t ballast = 4 << 20;  // each write takes long enough to be caught in it
    const auto expectedLength = [&](const std::string& token) {
        auto colon = token.find(':');
        return colon != std::string::npos && token.size() == colon + 1 + ballast;
    };
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> delay(5, 120);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        {
            ChildProcess churn({child(), "config-churn", json.string(), std::to_string(ballast)});
            std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
            churn.signal(SIGKILL);
            ASSERT_EQ(churn.wait(10s), 128 + SIGKILL);
        }
        Json now;
        ASSERT_NO_THROW(now = ConfigFile(json).read());
        if (now.contains("token")) {
            const auto token = now["token"].get<std::string>();
            EXPECT_TRUE(expectedLength(token)) << token.size();
            long n = std::atol(token.c_str());
            EXPECT_GE(n, 1);
        }
        // The dead writer's lock is gone: the next writer (another process) gets through.
        ChildProcess next({child(), "config-writer", json.string(), "sensor", "lastSpeedAt", "1", "0"});
        ASSERT_EQ(next.wait(20s), 0) << next.output();
        Json after = ConfigFile(json).read();
        EXPECT_EQ(after["lastSpeedAt"], 1);
        if (now.contains("token")) {
            EXPECT_EQ(after["token"], now["token"]);
        }
    }
}

TEST(SensorLogPollLockProcesses, OneHolderAcrossProcessesAndDescriptors) {
    TempDir tmp;
    const fs::path folder = tmp.path();

    // Two descriptors of this process exclude each other.
    {
        auto first = SensorLogPollLock::claim(folder);
        ASSERT_TRUE(first);
        EXPECT_FALSE(SensorLogPollLock::claim(folder));
        ChildProcess other({child(), "poll-lock", folder.string(), "0"});
        EXPECT_EQ(other.wait(20s), 3);
        EXPECT_EQ(other.output(), "busy\n");
        first->release();
        first->release();  // a second release does nothing
        EXPECT_EQ(first->descriptor(), -1);
        auto again = SensorLogPollLock::claim(folder);
        EXPECT_TRUE(again);
    }
    struct stat st {};
    ASSERT_EQ(::stat((folder / ".sensor-log-poll.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another process holds it; it is free again once that process dies.
    ChildProcess holder({child(), "poll-lock", folder.string(), "60000"});
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (holder.output() != "claimed\n" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(holder.output(), "claimed\n");
    EXPECT_FALSE(SensorLogPollLock::claim(folder));
    ChildProcess third({child(), "poll-lock", folder.string(), "0"});
    EXPECT_EQ(third.wait(20s), 3);
    holder.signal(SIGKILL);
    ASSERT_EQ(holder.wait(10s), 128 + SIGKILL);
    EXPECT_TRUE(SensorLogPollLock::claim(folder));
}

}  // namespace
}  // namespace ferrowave::sensor
