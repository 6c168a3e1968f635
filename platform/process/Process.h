#pragma once
// Runs a system tool (ping, ip, ssh, systemctl) as a child process within a time limit and gives
// back what it printed and how it ended.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ferrowave {

inline constexpr std::size_t kMaxProcessOutput = 16 * 1024 * 1024;

struct ProcessOptions {
    std::int64_t timeoutMs = 10000;
    // Added to (or replacing in) the application's environment.
    std::map<std::string, std::string> extraEnvironment;
    // More output than this ends the child as if it had run out of time.
    std::size_t maxOutput = kMaxProcessOutput;
    // Standard error is read into `ProcessResult::errorOutput` instead of joining standard output.
    bool separateErrorOutput = false;
    // The child leads a session of its own instead of a process group in ours: it has no
    // controlling terminal, so nothing it starts can read from or write to the terminal the
    // application was started from (pkexec prompts there for a password when it has one).
    bool newSession = false;
};

struct ProcessResult {
    enum class End {
        exited,         // `exitCode` holds its status
        signalled,      // killed by a signal it did not get from us
        timedOut,       // still running at the deadline: the whole group was killed
        outputTooLarge, // printed more than allowed: the whole group was killed
        couldNotStart,
    };
    End end = End::couldNotStart;
    int exitCode = -1;
    std::string output;       // standard output (and standard error unless separated)
    std::string errorOutput;  // standard error when separated
    bool ok() const { return end == End::exited && exitCode == 0; }
};

// The child runs `path` with `arguments` (an argument vector, never a shell) in a process group
// of its own (or a session of its own, which is one too), with the application's environment
// plus the extra entries, its standard input on /dev/null and default signal handling. Its output
// is read while it runs, so a talkative child never blocks on a full pipe. The child is always
// reaped: at once when it ends, or by a background reaper after the group was killed.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& arguments,
                         const ProcessOptions& options);

// The first of `candidates` that is an executable file; nothing when none is.
std::optional<std::string> findExecutable(const std::vector<std::string>& candidates);

}  // namespace ferrowave
