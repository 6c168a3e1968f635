/*
 * Runs a system tool with a timeout and extra environment, and returns its combined output only
 * when the run exited or was signalled and every byte is valid UTF-8.
 */
#include "app/measure/MeasureProcess.h"

#include "common/Utf8.h"

namespace ferrowave {

std::optional<std::string> measureProcess(const std::string& path, const std::vector<std::string>& arguments,
                                          std::int64_t timeoutMs,
                                          const std::map<std::string, std::string>& extraEnvironment) {
    ProcessOptions options;
    options.timeoutMs = timeoutMs;
    options.extraEnvironment = extraEnvironment;
    ProcessResult r = runProcess(path, arguments, options);
    // Any end other than exited or signalled yields nothing. The exit code itself is never looked
    // at.
    if (r.end != ProcessResult::End::exited && r.end != ProcessResult::End::signalled) return std::nullopt;
    if (!isValidUtf8(r.output)) return std::nullopt;
    return std::move(r.output);
}

}  // namespace ferrowave
