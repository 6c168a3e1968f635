#pragma once
// The status item's menu, without its drawing: the lines it shows and the class-wide record of
// the last successful Wi-Fi scan, which every scan (whoever asked for it) updates.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/menu/MenuStatus.h"
#include "common/Json.h"

namespace ferrowave {

class StatusMenu {
public:
    struct LastScan {
        std::chrono::system_clock::time_point time;
        std::size_t networkCount = 0;
    };

    // `port` is the bridge port this copy tried to own, named when it could not.
    StatusMenu(bool scannerRunning, std::uint16_t port, std::function<Json()> scan);

    // Notes a successful scan payload ("supported" true and "networks" an array of objects);
    // every other payload leaves the record as it was. Any thread.
    static void recordScanSuccess(const Json& payload);
    // A successful scan known only by how many networks it found.
    static void recordScanCount(std::size_t networks);
    static std::optional<LastScan> lastScan();

    bool scannerRunning() const { return scannerRunning_; }
    // The bridge and last-scan line.
    std::string scannerLine(const MenuStatus::TimeZone& zone = MenuStatus::TimeZone::local()) const;
    std::uint16_t port() const { return port_; }
    // Runs the scan function (off the main thread) for "Scan now".
    Json scanNow() const { return scan_(); }
    const std::function<Json()>& scanFunction() const { return scan_; }

private:
    static std::mutex scanLock;
    static std::optional<LastScan> lastScan_;

    bool scannerRunning_;
    std::uint16_t port_;
    std::function<Json()> scan_;
};

}  // namespace ferrowave
