#pragma once
// Runs a system tool (ping, ip) as a child process within a time limit and gives back what it
// printed on standard output and standard error together, or nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ferrowave {

// The child runs `path` with `arguments` (an argument vector, never a shell) in a process group
// of its own, with the application's environment plus `extraEnvironment`, its standard input on
// /dev/null. Its output is read while it runs, so a talkative child never blocks on a full pipe.
// Nothing when it cannot be started, has not ended within `timeoutMs` (the whole group is then
// killed), prints more than kMaxMeasureProcessOutput bytes, or prints bytes that are not UTF-8.
// The exit status is not examined. The child is always reaped.
std::optional<std::string> measureProcess(const std::string& path, const std::vector<std::string>& arguments,
                                          std::int64_t timeoutMs,
                                          const std::map<std::string, std::string>& extraEnvironment = {});

inline constexpr std::size_t kMaxMeasureProcessOutput = 16 * 1024 * 1024;

// The first of `candidates` that is an executable file; nothing when none is.
std::optional<std::string> findExecutable(const std::vector<std::string>& candidates);

}  // namespace ferrowave
