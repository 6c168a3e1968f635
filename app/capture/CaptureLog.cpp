/*
 * Two helpers for the capture log. iso8601UTC formats a time as seconds-precision UTC with a
 * trailing Z. logCapture echoes each message to standard error, then appends it with that
 * timestamp to capture.log in the logs folder, creating the folder first. A function-local mutex
 * serializes the whole step, both writes included.
 */
#include "app/capture/CaptureLog.h"

#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <system_error>

#include "platform/paths/Paths.h"

namespace ferrowave {

std::string iso8601UTC(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

void logCapture(const std::string& message) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cerr << "Ferrowave: " << message << "\n";
    std::error_code ec;
    auto dir = paths::logsDir();
    // A failure to create the folder stays in ec and is reported only if the file then cannot be
    // opened; an existing folder is no failure.
    std::filesystem::create_directories(dir, ec);
    std::ofstream out(dir / "capture.log", std::ios::app | std::ios::binary);
    if (!out) {
        std::cerr << "Ferrowave: Could not write capture log: " << (ec ? ec.message() : "cannot open capture.log") << "\n";
        return;
    }
    out << iso8601UTC(std::chrono::system_clock::now()) << ' ' << message << '\n';
    out.flush();
    if (!out) std::cerr << "Ferrowave: Could not write capture log: write failed\n";
}

}  // namespace ferrowave
