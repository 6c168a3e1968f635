#include "app/menu/StatusMenu.h"

namespace ferrowave {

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

std::string StatusMenu::scannerLine(std::chrono::system_clock::time_point now) const {
    if (!scannerRunning_) return "Scanner: stopped - port " + std::to_string(port_) + " is in use";
    auto last = lastScan();
    if (!last) return "Scanner: running";
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - last->time).count();
    if (secs < 0) secs = 0;
    return "Scanner: running - last scan " + std::to_string(last->networkCount) + " networks, " +
           std::to_string(secs) + " s ago";
}

}  // namespace ferrowave
