#pragma once
// The application's worker for the monitoring service. Once paired it polls every 30 seconds on
// one serial queue of its own: answers a pending log-bundle request, fetches a pending remote
// scan request, decides whether a periodic scan is due, scans when either applies and uploads
// the environment document. Pairing runs its network half on the same queue, so the two never
// overlap. The status note is written only on the main thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/sensor/RemoteEnvironmentAPI.h"
#include "app/sensor/SerialQueue.h"
#include "common/Json.h"
#include "platform/wifi/WiFi.h"

namespace ferrowave {

// Raw location authorisation values as the scanner's location access reports them.
inline constexpr int kLocationNotDetermined = 0;
inline constexpr int kLocationAuthorizedAlways = 3;

struct ScopelleDependencies {
    RemoteEnvironmentAPI::Transport transport;
    std::filesystem::path configFile;
    std::filesystem::path logFolder;
    std::optional<std::filesystem::path> statusFile;
    std::function<std::int64_t()> now;
    // Asked from the queue; the live one waits for the main thread's answer.
    std::function<bool()> isRadioBusy;
    std::function<int()> locationStatus;
    std::function<std::optional<wifi::InterfaceState>()> wifiInterface;
    std::function<void(std::function<void()>)> postToMain;
    // Registers the sensor agent after a pairing (on the main thread).
    std::function<void()> reconcileReadings;
    std::string defaultOrigin;
    std::chrono::milliseconds interval{30000};
};

// The live program's: libcurl, the shared config.json, the main executor, the capture
// controller, the process-wide Wi-Fi client.
ScopelleDependencies liveScopelleDependencies();

class RemoteScopelle {
public:
    static RemoteScopelle& shared();

    explicit RemoteScopelle(ScopelleDependencies deps);
    ~RemoteScopelle();
    RemoteScopelle(const RemoteScopelle&) = delete;
    RemoteScopelle& operator=(const RemoteScopelle&) = delete;

    // Main thread, once. With "VRN_BUILD8_ACCEPTANCE" = "1" nothing is stored or scheduled.
    void start(std::function<Json()> scan, std::function<void()> requestLocation,
               std::function<void(const std::string&)> note);
    void setAllowed(bool allowed);
    void pair(const std::string& code, const std::function<void()>& requestLocation);

    bool paired() const;
    bool allowed() const;
    const std::string& note() const { return note_; }  // main thread

    // Hands one poll to the queue, unless one is already queued or running: a service that
    // hangs must not pile up polls behind it.
    void tick();
    // Tests and the location hook of the program: the query replaced before start.
    void setLocationStatus(std::function<int()> query) { deps_.locationStatus = std::move(query); }
    // Until every work item handed to the queue so far has run.
    void drain();

    // The typed code upper-cased without anything that is not a letter or number; nothing
    // unless six characters remain.
    static std::optional<std::string> normalisedCode(const std::string& typed);

private:
    void timerLoop();
    void pollAndUpload();
    void pairOnQueue(const std::string& code, const std::string& base);
    void postNote(const std::string& text);

    ScopelleDependencies deps_;
    RemoteEnvironmentAPI api_;
    std::function<Json()> scan_;
    std::function<void(const std::string&)> noteHandler_;
    std::optional<std::string> pendingID_;  // queue only
    std::string note_;

    std::mutex mutex_;  // scan_, noteHandler_, the timer's stop
    std::condition_variable timerWake_;
    bool stopping_ = false;
    std::atomic<bool> pollQueued_{false};
    std::thread timer_;
    SerialQueue queue_;  // last: it stops before the members its work uses
};

}  // namespace ferrowave
