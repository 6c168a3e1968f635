#pragma once
// The helper's one engine: the state of the current or latest capture under one lock, stop
// requests, Wi-Fi power, the crash marker and the capture run itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/Json.h"
#include "helper/EngineServices.h"
#include "platform/wifi/RadioControl.h"
#include "shared/capture-core/CaptureCore.h"

namespace ferrowave::helper {

// The answers a start gives and the codes a run leaves in "error".
namespace HelperErrorCode {
inline constexpr const char* invalidRequest = "invalidRequest";
inline constexpr const char* busy = "busy";
inline constexpr const char* wifiOff = "wifiOff";
inline constexpr const char* channelUnsupported = "channelUnsupported";
inline constexpr const char* monitorModeFailed = "monitorModeFailed";
inline constexpr const char* couldNotLeaveNetwork = "couldNotLeaveNetwork";
inline constexpr const char* linkTypeUnavailable = "linkTypeUnavailable";
}  // namespace HelperErrorCode

struct EngineServices {
    std::shared_ptr<wifi::RadioControl> radio;
    std::shared_ptr<CaptureSource> captureSource;
    std::shared_ptr<EngineClock> clock;
    std::shared_ptr<LinkControl> link;
    std::shared_ptr<NetworkHandoff> handoff;
    std::shared_ptr<PowerInhibitor> inhibitor;
    // Empty: no crash marker is written, checked or removed.
    std::filesystem::path markerPath;
};

// What the error of a capture says when its file could not be written, with the system's
// reason: "Could not write the capture: No space left on device."
std::string writeErrorText(int error);

// The default place of the crash marker: "capture-active" in the system root. It holds
// "active", then what a capture changed and the next start must restore:
//   interface=wlan0  type=station|monitor (before the capture)  managed=yes|no (NetworkManager)
// one per line.
std::filesystem::path defaultMarkerPath();

class CaptureEngine {
public:
    explicit CaptureEngine(EngineServices services);
    // Waits for a submitted run to end.
    ~CaptureEngine();
    CaptureEngine(const CaptureEngine&) = delete;
    CaptureEngine& operator=(const CaptureEngine&) = delete;

    bool isRunning();
    // The status dictionary: all ten keys, absent values as null, taken in one hold of the lock.
    Json status();
    void stop(bool clientDisconnected = false);
    // When the crash marker is there, does what restoreFromMarker() does.
    void restoreAfterCrashIfNeeded();
    // Undoes what the marker says a capture changed, in this order, each step logged: the
    // interface back to station mode, back to NetworkManager, and Wi-Fi power on. Without an
    // interface in the marker (or without a marker), only power.
    void restoreFromMarker();
    bool ensurePowerOn();
    void acknowledgeRecovery();
    bool restoreWiFi();

    // Checks the request and the radio, claims the engine and submits the run; nothing when the
    // capture was accepted, else the error code. The engine writes through its own duplicate of
    // `outputFd`; the caller keeps and closes its descriptor.
    std::optional<std::string> start(const CaptureRequest& request, int outputFd,
                                     std::optional<std::string> previousSSID,
                                     std::optional<std::string> previousBSSID);

    // Blocks until no run is submitted (tests and the end of the process).
    void waitForRun();

private:
    struct Fields;
    std::string fail(const char* code);
    void recordError(const char* code);
    void recordWriteError(int error);
    void finishReason(const char* reason);
    void run(std::shared_ptr<wifi::RadioInterface> wifi, std::string name, wifi::Channel target,
             CaptureRequest request, int outputFd);
    std::optional<std::chrono::steady_clock::time_point> leaveNetworkByPowerCycle(wifi::RadioInterface& wifi);
    bool setChannel(wifi::RadioInterface& wifi, const wifi::Channel& target);
    bool onTarget(wifi::RadioInterface& wifi, const wifi::Channel& target);
    bool writeMarker(const std::string& interfaceName, bool wasMonitor, bool managed);
    std::optional<std::string> knownInterfaceName(const std::shared_ptr<wifi::RadioInterface>& wifi);

    EngineServices s_;
    std::mutex lock_;
    std::unique_ptr<Fields> f_;
    std::mutex runThreadMutex_;
    std::thread runThread_;
};

}  // namespace ferrowave::helper
