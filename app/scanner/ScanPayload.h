#pragma once
// The scan payload: one scan of the networks around the machine with each network's beacon
// details, vendor and noise, the capabilities this scan could fill and the current link. The
// bridge's GET /scan, the menu's "Scan now" and the remote scans all take it from here.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/scanner/LocationAccess.h"
#include "common/Json.h"
#include "platform/wifi/WiFi.h"
#include "shared/capture-core/VendorTable.h"

namespace ferrowave {

// One scan of the networks around the machine as the scan payload, or a failure payload.
// Blocks for as long as the radio's scan takes; call it off the main thread. Uses the
// process-wide Wi-Fi client, LocationAccess::shared(), processOUI(), the main executor and the
// status menu's scan record.
Json scanPayload();
// The same scan as the compact JSON text of its payload, written without building the value:
// byte for byte what serializeOrEmptyObject(scanPayload()) gives, at a fraction of its cost.
std::string scanAnswer();

// What scanAnswer keeps from one scan to the next: the text of the networks of the last scan.
// A radio hands out the very same result object again only while its networks have not changed
// (WiFiClient::sharedScan), so a scan that gets the same object, with the same current link,
// lists the same networks in the same words; any other scan makes its text afresh. Safe to share
// between threads.
class ScanTextMemo {
public:
    ScanTextMemo() = default;
    ScanTextMemo(const ScanTextMemo&) = delete;
    ScanTextMemo& operator=(const ScanTextMemo&) = delete;

    struct Kept;
    // A list's text larger than this is not kept.
    static constexpr std::size_t kMaxBytes = 32u << 20;

    std::shared_ptr<const Kept> find(const wifi::ScanResult* scan, const std::optional<std::string>& currentBssid) const;
    void keep(std::shared_ptr<const Kept> kept);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Kept> last_;
};

// What a scan reaches outside itself.
struct ScanDependencies {
    wifi::WiFiClient& wifi;
    LocationAccess& location;
    const VendorTable& oui;
    // Runs work later on the main queue (the location request is handed there).
    std::function<void(std::function<void()>)> postToMain;
    // Told about every successful payload (the status menu's last-scan record).
    std::function<void(const Json&)> recordSuccess;
    // The same record from the number of networks alone: what scanAnswer tells instead, so
    // that it need not build the payload as a value (it falls back to recordSuccess without it).
    std::function<void(std::size_t networks)> recordNetworkCount = nullptr;
    // Where scanAnswer finds the text of networks that have not changed; none, and it is made
    // afresh each time. Only for a vendor table that does not change while the memo lives.
    ScanTextMemo* memo = nullptr;
};
Json scanPayload(const ScanDependencies& deps);
std::string scanAnswer(const ScanDependencies& deps);

namespace scan {

inline constexpr const char* kNoInterfaceNote = "No Wi-Fi interface is available.";
inline constexpr const char* kScanFailedNote = "Wi-Fi scan failed. Check that Wi-Fi is switched on and NetworkManager is running, then try again.";

// "2.4", "5", "6" for the raw bands 1, 2, 3; nothing otherwise.
std::optional<std::string> bandLabel(const std::optional<wifi::Channel>& channel);
// The newest PHY mode the network supports as a label ("Wi-Fi 6E" for 802.11ax on band "6").
std::optional<std::string> advertisedPHY(const wifi::ScannedNetwork& network, const std::optional<std::string>& band);
// The first security type of the fixed preference order that the network supports.
std::optional<std::string> advertisedSecurity(const wifi::ScannedNetwork& network);
// 20, 40, 80, 160, 320 for the raw widths 1..5; nothing otherwise.
std::optional<int> width(const std::optional<wifi::Channel>& channel);
// The label of the mode the link uses; "Unknown" for none or any unknown value.
std::string activePHYLabel(wifi::PhyMode mode);

Json failurePayload(const std::string& note);

}  // namespace scan
}  // namespace ferrowave
