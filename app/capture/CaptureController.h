#pragma once
// The application's single owner of Wi-Fi recordings. All state lives on the main thread; the
// public entry points may be called from any thread and reach it through one synchronous hop.
// A recording goes: web request -> awaitingConfirmation -> (confirm) starting -> recording ->
// restoring -> finished/failed, with "declined" for a request that never started. Every wait on
// the way is bounded, so the radio is never held for good: a helper that stops answering, a
// power cycle that never ends or a lost connection all lead to a final state.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/capture/CaptureServices.h"
#include "common/Json.h"
#include "shared/capture-core/CaptureCore.h"

namespace ferrowave {

class CaptureController {
public:
    // Bounds of the waits, one place for all of them.
    static constexpr std::chrono::milliseconds kConfirmationTimeout{60000};
    static constexpr std::chrono::milliseconds kPollInterval{1000};
    static constexpr std::chrono::milliseconds kRecoveryDeadline{25000};
    static constexpr std::chrono::milliseconds kRejoinWait{30000};
    static constexpr std::chrono::milliseconds kRejoinStep{500};
    static constexpr std::chrono::milliseconds kPowerCycleWait{20000};
    static constexpr std::chrono::milliseconds kPowerCycleStep{250};
    static constexpr std::chrono::milliseconds kVersionRetryDelay{1000};
    static constexpr std::chrono::milliseconds kQuitLimit{60000};
    // A helper message without an outcome after this counts as a lost connection.
    static constexpr std::chrono::milliseconds kCallTimeout{15000};
    static constexpr std::chrono::milliseconds kRestoreCallTimeout{30000};
    // A helper that keeps reporting a running capture this long past its duration is told to
    // stop; twice this long and the connection counts as lost.
    static constexpr std::chrono::milliseconds kOverrunGrace{30000};
    static constexpr int kRequiredHelperVersion = 7;
    static constexpr const char* helperLabel = "com.quillfen.ferrowave.capture-helper";
    // A start with no joined Wi-Fi network: nothing to rejoin after the recording.
    static constexpr const char* kNoJoinedNetwork =
        "This computer is not connected to a Wi-Fi network. Connect to one before recording so Ferrowave can rejoin "
        "it afterwards.";

    // The process-wide controller on the live environment.
    static CaptureController& shared();
    explicit CaptureController(CaptureEnvironment environment);
    ~CaptureController();
    CaptureController(const CaptureController&) = delete;
    CaptureController& operator=(const CaptureController&) = delete;

    // Whether a recording holds the radio. Read without waiting for the main thread, which may
    // be busy: the state it gives is the one the main thread last settled on.
    bool isRadioBusy() const;
    Json captureStatus();
    std::optional<std::filesystem::path> fileForID(const std::string& id);

    std::pair<int, Json> requestWebCapture(const CaptureRequest& request, const std::string& origin);
    // The confirmation's answers until the window lands; each names the request it was shown for.
    void confirm(const std::string& id);
    void decline(const std::string& id);
    void startMenuCapture(const CaptureRequest& request);
    Json stopCapture();
    // Calls `completion` once (on the main thread) when the application may quit.
    void beginTermination(std::function<void()> completion);

    // Registration of the helper; the service manager is asked off the main thread and the
    // answer applied on it.
    void refreshHelper();
    CaptureHelperSetup::Status helperStatus();
    // Recording can start: this is the installed program and the helper is enabled and listening.
    bool helperReady();
    std::string setupText();
    // The recording window, for the tray menu's "Record on this Mac…".
    void openWindow() { showWindow(); }
    void openSetup();
    void removeHelper();

    void reconnectWiFi();
    void openWiFiSettings();
    void setWindow(std::shared_ptr<CaptureWindow> window);
    // Shows the recording window (when there is one) and refreshes its helper line.
    void showWindow();

private:
    struct Alive;
    template <typename F> auto onMain(F&& body);
    // Hands a body to the main thread later; dropped when the controller is gone.
    void later(std::function<void(CaptureController&)> body);
    static void postTo(const std::weak_ptr<Alive>& weak, std::function<void(CaptureController&)> body);
    std::uint64_t after(std::chrono::milliseconds delay, std::function<void(CaptureController&)> body);
    void cancelTimer(std::uint64_t& id);

    std::string state() const;
    Json baseStatus(const std::string& id, const CaptureRequest& request, const std::string& initiatedBy,
                    const std::string& state) const;
    void updateWindow();

    void declinePending();
    void start(const CaptureRequest& request, const std::string& id, const std::string& initiatedBy);
    void finishTermination();

    // Helper link.
    void connect();
    // Sends when a connection is open (false, nothing sent, otherwise). The outcome handler gets
    // the reply values, or nothing when the call failed (the lost connection is then handled).
    bool send(HelperCall call, std::function<void(CaptureController&, const std::optional<Json>&)> onOutcome,
              std::chrono::milliseconds timeout = kCallTimeout);
    void handleHelperError(const std::string& message);
    void startOnHelper(const CaptureRequest& request);
    void sendStart(const CaptureRequest& request);
    void fail(const std::string& message);

    // Polling and rejoin.
    void startPolling();
    void schedulePoll();
    void poll();
    void handleStatusReply(const Json& reply);
    void captureEnded(const Json& engine, bool success);
    void recoverAfterCapture(const Json& engine, bool success);
    void waitForSSID(std::chrono::system_clock::time_point deadline, std::chrono::milliseconds step,
                     std::function<void(CaptureController&, std::optional<std::string>)> completion);
    void powerCycleAndWait(std::function<void(CaptureController&)> completion);
    std::optional<std::string> readSSID();

    // Finalisation.
    void finalize(const Json& engine, bool success);
    void completeFinalization(const Json& engine, bool success, std::chrono::system_clock::time_point endedAt,
                              const std::optional<std::string>& joinedSSID, const std::string& interfaceName);
    void closeFile();

    CaptureEnvironment env_;
    std::shared_ptr<Alive> alive_;

    std::shared_ptr<CaptureWindow> window_;
    Json status_ = Json{{"state", "idle"}};
    // isBusy(state()) as of the main thread's last step, for threads that must not wait for it.
    std::atomic<bool> radioBusy_{false};
    void publishBusy();
    struct PublishBusy;
    std::map<std::string, std::filesystem::path> files_;
    std::optional<CaptureRequest> request_;
    std::optional<std::filesystem::path> fileURL_;
    int fileHandle_ = -1;
    std::optional<std::chrono::system_clock::time_point> startedAt_;
    std::optional<std::chrono::system_clock::time_point> restoreStartedAt_;
    bool userActionObserved_ = false;
    std::optional<std::string> priorSSID_;
    std::optional<std::string> priorBSSID_;
    std::optional<std::string> origin_;
    std::uint64_t confirmationTimer_ = 0;
    std::uint64_t pollTimer_ = 0;
    std::function<void()> terminationCompletion_;
    bool didRetryVersion_ = false;
    bool recoveringFromHelperError_ = false;
    std::optional<std::chrono::system_clock::time_point> helperRecoveryDeadline_;
    std::optional<std::string> helperSetupError_;
    // What the person's last Set Up ended in, and a refused removal: kept until the helper is
    // ready (or no longer enabled) or the person acts again.
    std::optional<std::string> setupOutcome_;
    std::optional<std::string> removalRefused_;
    // pkexec is asking for a password.
    bool approvalUnderWay_ = false;
    // Moves on when Set Up or Remove ends: a refresh begun before then shows nothing of its own.
    std::uint64_t helperEpoch_ = 0;
    // The helper's registration as last read from the service manager.
    HelperReading helperReading_;
    void applyReading(const HelperReading& reading);
    HelperLine helperLine() const;
    void showHelperLine();
    bool recoveryInFlight_ = false;
    Json lastEngineStatus_ = Json::object();
    bool updatingHelper_ = false;

    bool connected_ = false;
    bool refreshingHelper_ = false;
    // The user removed the helper: no registration until they ask for setup again.
    bool removedByUser_ = false;
    // The user (or a quit) asked this recording to stop.
    bool stopRequested_ = false;
    // The overrun guard has asked the helper to stop.
    bool overrunStopSent_ = false;
    bool pollInFlight_ = false;
    bool finalizing_ = false;
    // The helper accepted this recording's start.
    bool accepted_ = false;
    // The capture has ended; only the rejoin and finalisation remain.
    bool captureOver_ = false;
    // The capture id of the file in `fileURL_`.
    std::string recordingID_;
    // Each recording's generation; late answers of an earlier one are dropped.
    std::uint64_t generation_ = 0;
    std::uint64_t powerCycleGuard_ = 0;
};

// Test settings of the program's environment (FERROWAVE_TEST_CONFIRMATION); nothing without them.
void applyCaptureTestSettings(CaptureController& controller);

}  // namespace ferrowave
