#pragma once
// "capture.log" in the log folder: registration failures and Wi-Fi power-cycle results, one
// line each, "<UTC time> <message>". Any thread may write; lines never interleave.
#include <chrono>
#include <string>

namespace ferrowave {

void logCapture(const std::string& message);
// "2026-01-02T03:04:05Z"
std::string iso8601UTC(std::chrono::system_clock::time_point t);

}  // namespace ferrowave
