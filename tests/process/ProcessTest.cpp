// How a child ended, as the callers that need more than its output (ssh, systemctl) see it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process/Process.h"

namespace ferrowave {
namespace {

using End = ProcessResult::End;

ProcessResult sh(const std::string& script, ProcessOptions options = {}) {
    return runProcess("/bin/sh", {"-c", script}, options);
}

TEST(Process, HowTheChildEnded) {
    ProcessOptions quick;
    quick.timeoutMs = 300;
    ProcessOptions small;
    small.maxOutput = 10;
    const struct {
        const char* name;
        std::string script;
        ProcessOptions options;
        End end;
        int exitCode;
    } cases[] = {
        {"success", "exit 0", {}, End::exited, 0},
        {"failure status", "exit 3", {}, End::exited, 3},
        {"killed by its own signal", "kill -TERM $$", {}, End::signalled, -1},
        {"out of time", "sleep 5", quick, End::timedOut, -1},
        {"too talkative", "printf '0123456789abc'", small, End::outputTooLarge, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sh(c.script, c.options);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.ok(), c.end == End::exited && c.exitCode == 0);
    }
    EXPECT_EQ(runProcess("/nonexistent/tool", {}, {}).end, End::couldNotStart);
}

TEST(Process, ErrorOutputApartOrJoined) {
    auto joined = sh("echo out; echo err 1>&2");
    EXPECT_EQ(joined.output, "out\nerr\n");
    EXPECT_EQ(joined.errorOutput, "");

    ProcessOptions apart;
    apart.separateErrorOutput = true;
    // More than a pipe buffers on each stream, so neither may be read only after the other ends.
    auto r = sh("head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e 1>&2; exit 1",
                apart);
    EXPECT_EQ(r.end, End::exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, std::string(200000, 'o'));
    EXPECT_EQ(r.errorOutput, std::string(200000, 'e'));
}

// A child in a session of its own leads it and its process group, has no controlling terminal,
// and a time-out still ends everything it started.
TEST(Process, ASessionOfItsOwn) {
    ProcessOptions own;
    own.newSession = true;
    // /proc/<pid>/stat: pid (comm) state ppid pgrp session ...
    auto r = sh("echo $$; cut -d' ' -f5,6 /proc/$$/stat; if { true </dev/tty; } 2>/dev/null; then echo terminal; else echo none; fi", own);
    ASSERT_TRUE(r.ok()) << r.output;
    const std::string pid = r.output.substr(0, r.output.find('\n'));
    EXPECT_EQ(r.output, pid + "\n" + pid + " " + pid + "\nnone\n");

    own.timeoutMs = 500;
    auto slow = sh("sleep 30 & echo $!; wait", own);
    EXPECT_EQ(slow.end, End::timedOut);
    const pid_t sleeper = std::stoi(slow.output);
    // Killed, then reaped by whoever inherited it.
    const auto gone = [sleeper] {
        std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
        std::string line;
        return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    };
    for (int i = 0; i < 100 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(gone());
}

}  // namespace
}  // namespace ferrowave
