// The child-process runner against real child processes.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/measure/MeasureProcess.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::optional<std::string> sh(const std::string& script, std::int64_t timeoutMs,
                              const std::map<std::string, std::string>& env = {}) {
    return measureProcess("/bin/sh", {"-c", script}, timeoutMs, env);
}

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(MeasureProcess, Outputs) {
    const struct {
        const char* name;
        std::string script;
        std::optional<std::string> output;
    } cases[] = {
        {"both streams in order", "echo out; echo err 1>&2; echo out2", "out\nerr\nout2\n"},
        {"failure status keeps the error text", "echo 'no such host' 1>&2; exit 2", "no such host\n"},
        {"no output", "true", ""},
        {"not UTF-8", "printf 'ok\\377\\n'", std::nullopt},
        {"arguments are not re-split by a shell", "printf '%s|' \"$0\"", "/bin/sh|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sh(c.script, 5000), c.output);
    }
}

TEST(MeasureProcess, ArgumentsPassUnchanged) {
    auto out = measureProcess("/usr/bin/printf", {"[%s]", "a b", "$HOME", "*", ";rm -rf /"}, 5000);
    EXPECT_EQ(out, "[a b][$HOME][*][;rm -rf /]");
}

TEST(MeasureProcess, EnvironmentIsInheritedWithOverrides) {
    ::setenv("FERROWAVE_MEASURE_PROCESS_TEST", "inherited", 1);
    auto out = sh("echo $FERROWAVE_MEASURE_PROCESS_TEST $LC_ALL", 5000, {{"LC_ALL", "C"}});
    EXPECT_EQ(out, "inherited C\n");
    ::unsetenv("FERROWAVE_MEASURE_PROCESS_TEST");
}

TEST(MeasureProcess, OutputLargerThanAPipeHolds) {
    // 1 MiB, far beyond the 64 KiB a pipe buffers: read while the child runs, not after.
    const auto started = Clock::now();
    // A runner that read only after the child ended would wait for the time-out and give nothing.
    auto out = sh("head -c 1048576 /dev/zero | tr '\\0' 'x'", 60000);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), 1048576u);
    EXPECT_EQ(out->find_first_not_of('x'), std::string::npos);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
}

TEST(MeasureProcess, TimeOutKillsTheWholeGroupAndReaps) {
    test::TempDir dir;
    const auto pidFile = dir.path() / "grandchild.pid";
    const auto started = Clock::now();
    // Prints at once, starts a grandchild, and keeps running past the time-out.
    auto out = sh("echo early; sleep 30 & echo $! > '" + pidFile.string() + "'; sleep 30", 400);
    const auto took = Clock::now() - started;
    EXPECT_FALSE(out.has_value());
    EXPECT_GE(took, std::chrono::milliseconds(390));
    // Far from the child's own 30 s, with room for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(10));
    const pid_t grandchild = static_cast<pid_t>(std::stol(test::readFile(pidFile)));
    // The grandchild was in the same group and got the kill too (its parent reaps or init does).
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (processExists(grandchild) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(processExists(grandchild));
}

TEST(MeasureProcess, NoZombieLeftBehind) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sh("exit 0", 2000), "");
        EXPECT_FALSE(sh("sleep 5", 100).has_value());
    }
    // Every child was reaped: nothing is left for this process to wait for.
    int status = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(MeasureProcess, ProgramThatCannotStart) {
    test::TempDir dir;
    const auto notExecutable = dir.path() / "script";
    test::writeFile(notExecutable, "#!/bin/sh\necho hi\n");
    // Each fails at once, not at its time-out.
    for (const auto& program : {fs::path("/nonexistent/ping"), notExecutable, dir.path()}) {
        SCOPED_TRACE(program);
        const auto started = Clock::now();
        EXPECT_FALSE(measureProcess(program.string(), {"-c", "1"}, 60000).has_value());
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    }
}

TEST(MeasureProcess, ChildExitingWhileADescendantHoldsThePipe) {
    // The child ends at once; what it printed comes back without waiting for the descendant.
    // The descendant holds the pipe far longer than a loaded machine needs for the rest.
    test::TempDir dir;
    const auto pidFile = dir.path() / "descendant.pid";
    const auto started = Clock::now();
    auto out = sh("echo done; sleep 60 2>/dev/null </dev/null & echo $! > '" + pidFile.string() + "'", 120000);
    EXPECT_EQ(out, "done\n");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    ::kill(static_cast<pid_t>(std::stol(test::readFile(pidFile))), SIGKILL);
}

TEST(MeasureProcess, ConcurrentCallsShareNothing) {
    std::vector<std::future<std::optional<std::string>>> runs;
    for (int i = 0; i < 6; ++i)
        runs.push_back(std::async(std::launch::async, [i] { return sh("sleep 0.2; echo " + std::to_string(i), 5000); }));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(runs[i].get(), std::to_string(i) + "\n");
}

TEST(MeasureFindExecutable, FirstExecutableCandidate) {
    EXPECT_EQ(findExecutable({"/nonexistent/x", "/tmp", "/bin/sh"}), "/bin/sh");
    EXPECT_EQ(findExecutable({"/nonexistent/x"}), std::nullopt);
}

}  // namespace
}  // namespace ferrowave
