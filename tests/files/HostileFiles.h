#pragma once
// Hostile things to put where the program expects one of its files, and a guard that turns a
// read stuck on a FIFO into a failed test instead of a hung one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/TestSupport.h"

namespace ferrowave::test {

// A radio environment with one associated network named `ssid`.
inline constexpr const char* kEnvironment = R"({
  "interface": {"name": "wlan7", "powerOn": @POWER@, "bssid": "a0:b1:c2:00:00:01", "ssid": "@SSID@",
                "rssi": -50, "noise": -92, "txRateMbps": 866.7, "activePhyMode": 5,
                "channel": {"number": 36, "band": 2, "width": 3},
                "supportedChannels": [{"number": 1, "band": 1, "width": 1}, {"number": 36, "band": 2, "width": 3}]},
  "networks": [{"bssid": "a0:b1:c2:00:00:01", "ssid": "@SSID@", "rssi": -50, "noise": -92,
                "channel": {"number": 36, "band": 2, "width": 3}, "beaconInterval": 100,
                "phyModes": [5], "securities": [4]}]
})";

inline std::string simulatedEnvironment(const std::string& ssid, bool powerOn = true) {
    std::string text = kEnvironment;
    for (auto [key, value] : {std::pair<std::string, std::string>{"@SSID@", ssid}, {"@POWER@", powerOn ? "true" : "false"}})
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
    return text;
}

// `levels` arrays nested in one another, as a text.
inline std::string nestedArrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A FIFO at `path`, made beside it and renamed over whatever was there.
inline void placeFifo(const std::filesystem::path& path) {
    const std::filesystem::path made = path.string() + ".fifo";
    if (::mkfifo(made.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    std::filesystem::rename(made, path);
}

// A file of `size` bytes at `path` that takes no room on disk (every byte reads as zero).
inline void placeSparseFile(const std::filesystem::path& path, off_t size) {
    const std::filesystem::path made = path.string() + ".sparse";
    int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, size) != 0) throw std::runtime_error("cannot make a sparse file");
    ::close(fd);
    std::filesystem::rename(made, path);
}

// `contents` at `path`, written beside it and renamed over whatever was there.
inline void replaceFile(const std::filesystem::path& path, const std::string& contents) {
    const std::filesystem::path made = path.string() + ".new";
    writeFile(made, contents);
    std::filesystem::rename(made, path);
}

// Opens and closes `fifo` for writing: a reader waiting in open() for a writer goes on and then
// reads the end of the file.
inline void releaseFifoReaders(const std::filesystem::path& fifo) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

// Runs `work` on a thread of its own and tells whether it ended within `limit`. A thread still
// running then is freed by `unstick`, called until it ends.
inline bool endsWithin(std::chrono::milliseconds limit, const std::function<void()>& work,
                       const std::function<void()>& unstick) {
    std::packaged_task<void()> task(work);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    const bool inTime = done.wait_for(limit) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) unstick();
    runner.join();
    done.get();  // passes on anything the work threw
    return inTime;
}

}  // namespace ferrowave::test
