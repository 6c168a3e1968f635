#pragma once
// The measurement's view of a system tool's run: what it printed, or nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/Process.h"

namespace ferrowave {

inline constexpr std::size_t kMaxMeasureProcessOutput = kMaxProcessOutput;

// Standard output and standard error together. Nothing when the tool cannot be started, has not
// ended within `timeoutMs` (the whole group is then killed), prints more than
// kMaxMeasureProcessOutput bytes, or prints bytes that are not UTF-8. The exit status is not
// examined: ping's summary is worth reading whatever it exits with.
std::optional<std::string> measureProcess(const std::string& path, const std::vector<std::string>& arguments,
                                          std::int64_t timeoutMs,
                                          const std::map<std::string, std::string>& extraEnvironment = {});

}  // namespace ferrowave
