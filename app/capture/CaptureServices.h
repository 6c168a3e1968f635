#pragma once
// What the capture controller needs from outside, each behind a small interface so the timing
// rules can be driven by tests: time and timers, work off the main thread, the link to the
// capture helper, the helper's registration, the Wi-Fi layer, and the recording window.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/capture/HelperService.h"
#include "common/Json.h"
#include "helper/client/Protocol.h"
#include "platform/wifi/WiFi.h"
#include "shared/capture-core/CaptureCore.h"

namespace ferrowave {

// Wall time, and one-shot timers whose actions run on the main thread.
class CaptureClock {
public:
    virtual ~CaptureClock() = default;
    virtual std::chrono::system_clock::time_point now() = 0;
    // Runs `fn` on the main thread after `delay` unless cancelled before; 0 is never an id.
    virtual std::uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    // Main thread only.
    virtual void cancel(std::uint64_t id) = 0;
};

// Timers on a thread of their own, handed to the process-wide main executor when due.
std::shared_ptr<CaptureClock> makeSystemCaptureClock();

// One message to the helper; `descriptor` (start only) is owned by the call and closed after.
struct HelperCall {
    HelperCall(capture::Method m = capture::Method::status) : method(m) {}  // NOLINT: a call is its method
    HelperCall(capture::Method m, capture::StartArguments s, int fd) : method(m), start(std::move(s)), descriptor(fd) {}
    capture::Method method;
    capture::StartArguments start;
    int descriptor = -1;
};

// The reply values, or nothing with the connection failure's text.
struct HelperOutcome {
    std::optional<Json> reply;
    std::string error;
    // No helper could be connected for the call: nothing of it reached one.
    bool unreachable = false;
};

// The one connection to the capture helper. Calls are sent in order; each gets exactly one
// outcome, on any thread. A failed call leaves the link without a connection, and later calls
// fail until `connect()` opens a new one. A connection the helper closed while no call was under
// way (it ended or was restarted) is opened again for the next call, which starts the helper
// again where the service manager starts it on demand.
class HelperLink {
public:
    virtual ~HelperLink() = default;
    virtual void connect() = 0;
    virtual void disconnect() = 0;
    virtual void send(HelperCall call, std::function<void(HelperOutcome)> done) = 0;
};

struct HelperEndpoint {
    std::filesystem::path socket;
    std::filesystem::path executable;  // the helper program the peer must run
    std::optional<uid_t> uid = 0;
};
// The installed helper, unless FERROWAVE_HELPER_SOCKET / FERROWAVE_HELPER_EXECUTABLE /
// FERROWAVE_HELPER_UID say otherwise (test settings; read only when given).
HelperEndpoint configuredHelperEndpoint();
std::shared_ptr<HelperLink> makeSocketHelperLink(HelperEndpoint endpoint);

// The recording window as the controller sees it; every call on the main thread.
class CaptureWindow {
public:
    virtual ~CaptureWindow() = default;
    virtual void show() = 0;
    virtual void update(const Json& status) = 0;
    // `accept` and `decline` carry the capture id they were shown for.
    virtual void showConfirmation(const std::string& origin, const CaptureRequest& request,
                                  std::function<void()> accept, std::function<void()> decline) = 0;
    virtual void refreshHelper(const HelperLine& line) = 0;
    virtual void setStatus(const std::string& text) = 0;
};

struct CaptureEnvironment {
    std::shared_ptr<CaptureClock> clock;
    // Runs work off the main thread (service manager, file summaries, Wi-Fi reads).
    std::function<void(std::function<void()>)> background;
    std::shared_ptr<HelperLink> helper;
    std::shared_ptr<HelperService> service;
    std::function<std::shared_ptr<wifi::WiFiClient>()> wifi;
    // Whether the helper program is installed where the client demands it.
    std::function<bool()> helperBundlePresent;
    // Whether this program is not the installed one (the helper would refuse it, whatever the
    // unit's state).
    std::function<bool()> moveRequired;
    // Opens the system's Wi-Fi settings.
    std::function<void()> openWiFiSettings;
    std::string appVersion;
    std::string osVersion;

    // The program's services: systemctl, the registration program, pkexec and pkcheck (the test
    // settings FERROWAVE_SYSTEMCTL, FERROWAVE_REGISTER_PROGRAM, FERROWAVE_PKEXEC, FERROWAVE_PKCHECK
    // replace them), the configured helper endpoint, the current Wi-Fi client, threads for
    // background work.
    static CaptureEnvironment live();
};

}  // namespace ferrowave
