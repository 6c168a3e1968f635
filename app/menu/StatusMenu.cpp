/*
 * Keeps one process-wide record of the last successful scan behind a static mutex, and combines it
 * with the bridge state into the menu's scanner line. A payload must pass each shape check before
 * its network count is stored.
 */
#include "app/menu/StatusMenu.h"

#include "app/menu/MenuModel.h"

namespace ferrowave {

// The record and its lock are static, so scans from any thread or instance show up in every menu.
std::mutex StatusMenu::scanLock;
std::optional<StatusMenu::LastScan> StatusMenu::lastScan_;

StatusMenu::StatusMenu(bool scannerRunning, std::uint16_t port, std::function<Json()> scan)
    : scannerRunning_(scannerRunning), port_(port), scan_(std::move(scan)) {}

void StatusMenu::recordScanSuccess(const Json& payload) {
    if (!payload.is_object()) return;
    auto supported = payload.find("supported");
    if (supported == payload.end() || !supported->is_boolean() || !supported->get<bool>()) return;
    auto networks = payload.find("networks");
    if (networks == payload.end() || !networks->is_array()) return;
    for (const auto& n : *networks)
        if (!n.is_object()) return;
    recordScanCount(networks->size());
}

void StatusMenu::recordScanCount(std::size_t networks) {
    std::lock_guard lock(scanLock);
    lastScan_ = LastScan{std::chrono::system_clock::now(), networks};
}

std::optional<StatusMenu::LastScan> StatusMenu::lastScan() {
    std::lock_guard lock(scanLock);
    return lastScan_;
}

std::string StatusMenu::scannerLine(const MenuStatus::TimeZone& zone) const {
    std::optional<MenuInputs::LastScan> last;
    // The scan time is reduced to whole seconds as a time_t for the shared formatter.
    if (auto scan = lastScan()) last = MenuInputs::LastScan{std::chrono::system_clock::to_time_t(scan->time), scan->networkCount};
    return ferrowave::scannerLine(scannerRunning_, port_, last, zone);
}

}  // namespace ferrowave
