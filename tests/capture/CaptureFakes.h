#pragma once
// Doubles for the capture controller's services: a clock the test moves, a helper whose
// answers the test gives (or scripts), a service manager and a radio whose network comes and
// goes at set times.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/capture/CaptureController.h"
#include "platform/executor/ManualExecutor.h"

namespace ferrowave {
// Failures name the line, not its bytes.
inline void PrintTo(const HelperLine& l, std::ostream* out) {
    *out << "{\"" << l.text << "\", ready " << l.ready << ", set up " << static_cast<int>(l.setUp) << ", notice "
         << l.notice << ", removable " << l.removable << "}";
}
}  // namespace ferrowave

namespace ferrowave::test {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

class ManualClock final : public CaptureClock {
public:
    explicit ManualClock(ManualExecutor& executor) : executor_(executor) {}
    Time now() override { return now_; }
    std::uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;
    void cancel(std::uint64_t id) override;
    // Moves time forward, running each timer at its moment and the main thread's work after it.
    void advance(std::chrono::milliseconds d);
    std::size_t pendingTimers() const { return timers_.size(); }

private:
    ManualExecutor& executor_;
    Time now_ = Time(std::chrono::seconds(1'800'000'000));
    std::uint64_t next_ = 0;
    std::map<std::pair<Time, std::uint64_t>, std::function<void()>> timers_;
};

class FakeHelper final : public HelperLink {
public:
    struct Pending {
        capture::Method method;
        std::function<void(HelperOutcome)> done;
    };
    void connect() override { ++connects; connected = true; }
    void disconnect() override { ++disconnects; connected = false; }
    void send(HelperCall call, std::function<void(HelperOutcome)> done) override;

    // Answers the oldest unanswered call of `method`; false when there is none.
    bool answer(capture::Method method, Json values);
    bool failNext(capture::Method method, const std::string& error = "Connection reset by peer");
    std::size_t count(capture::Method method) const;
    bool hasPending(capture::Method method) const;

    // Written into the capture file when a start is accepted.
    std::string captureBytes;
    // When set, answers each call as it is sent (nothing: leave it pending).
    std::function<std::optional<Json>(capture::Method)> script;
    // When set, told of every call that reaches the helper (sent while connected), before it is
    // answered: the helper acts on a message whether or not its answer comes back.
    std::function<void(capture::Method)> received;
    std::vector<capture::Method> sent;
    std::deque<Pending> pending;
    int connects = 0, disconnects = 0;
    bool connected = false;
};

// The helper's registration, answering only as SystemdHelperService does: an ordinary user's
// enable is refused for lack of rights and leaves the helper waiting for approval, with no
// error; errors are the other failures (systemctl missing or timed out, unit masked or missing).
class FakeService final : public HelperService {
public:
    CaptureHelperSetup::Status status() override { return current; }
    std::optional<ServiceError> registerService() override {
        ++registers;
        if (registerError) return registerError;
        current = lacksRights ? CaptureHelperSetup::Status::requiresApproval : CaptureHelperSetup::Status::enabled;
        return std::nullopt;
    }
    std::optional<ServiceError> unregisterService() override {
        ++unregisters;
        current = CaptureHelperSetup::Status::notRegistered;
        return std::nullopt;
    }
    ApprovalOutcome registerWithApproval() override {
        ++approvals;
        if (approval == ApprovalOutcome::Kind::approved) current = CaptureHelperSetup::Status::enabled;
        if (approval == ApprovalOutcome::Kind::failed)
            return {approval, ServiceError{"ferrowave-register-helper", 1,
                                           "ferrowave-register-helper: ferrowave-capture-helper.socket could not be "
                                           "started; the registration is unchanged"}};
        return {approval, std::nullopt};
    }
    std::string setupCommand() const override { return "/usr/libexec/ferrowave/ferrowave-register-helper enable"; }
    std::string removeCommand() const override { return "/usr/libexec/ferrowave/ferrowave-register-helper disable"; }

    CaptureHelperSetup::Status current = CaptureHelperSetup::Status::enabled;
    // Only what systemctl gives besides a refusal for rights.
    std::optional<ServiceError> registerError;
    // An ordinary user: systemd refuses the enable, the helper waits for an administrator.
    bool lacksRights = false;
    // How Set Up ends: approved, not given (pkexec 126, or 127 "Not authorized" where polkit
    // asked), no agent (127 before anything was asked, or no pkexec), refused (127 "Not
    // authorized" where polkit asks nobody), or the registration program failing.
    ApprovalOutcome::Kind approval = ApprovalOutcome::Kind::approved;
    int registers = 0, unregisters = 0, approvals = 0;
};

// A radio joined to `ssid` except while `leftFrom <= now < rejoinAt`.
class FakeWiFi final : public wifi::WiFiClient {
public:
    explicit FakeWiFi(CaptureClock& clock) : clock_(clock) {}
    std::string backendName() const override { return "fake"; }
    std::optional<wifi::InterfaceState> interfaceState() override;
    wifi::ScanResult scan() override { return {}; }

    bool hasInterface = true;
    bool powerOn = true;
    std::optional<std::string> ssid = "Home";
    std::optional<std::string> bssid = "00:11:22:33:44:55";
    std::optional<Time> leftFrom, rejoinAt;

private:
    CaptureClock& clock_;
};

class RecordingWindow final : public CaptureWindow {
public:
    void show() override { ++shows; }
    void update(const Json& status) override { updates.push_back(status); }
    void showConfirmation(const std::string& origin, const CaptureRequest&, std::function<void()> accept,
                          std::function<void()> decline) override {
        confirmations.push_back({origin, std::move(accept), std::move(decline)});
    }
    void refreshHelper(const HelperLine& line) override { helperLines.push_back(line); }
    void setStatus(const std::string& text) override { statuses.push_back(text); }

    struct Confirmation {
        std::string origin;
        std::function<void()> accept, decline;
    };
    int shows = 0;
    std::vector<Json> updates;
    std::vector<Confirmation> confirmations;
    std::vector<HelperLine> helperLines;
    std::vector<std::string> statuses;
};

// One controller on doubles, driven from the test's thread, which is its main thread.
struct ControllerRig {
    // Work meant for other threads runs inline unless `background` says otherwise. `registration`
    // replaces the fake service manager (the real SystemdHelperService on stand-ins).
    explicit ControllerRig(std::function<void(std::function<void()>)> background = {},
                           std::shared_ptr<HelperService> registration = nullptr);
    ~ControllerRig();
    void settle() { executor.runPending(); }
    void advance(std::chrono::milliseconds d) { clock->advance(d); }
    std::string state() { return controller->captureStatus().value("state", ""); }

    ManualExecutor executor;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<FakeHelper> helper;
    std::shared_ptr<FakeService> service;
    std::shared_ptr<FakeWiFi> radio;
    std::shared_ptr<RecordingWindow> window;
    std::unique_ptr<CaptureController> controller;
    // The program is not the installed one.
    bool otherCopy = false;
};

CaptureRequest request(int durationSec = 10);

// The real registration through systemctl, pkexec and pkcheck, over the stand-ins
// installDebianStandIns put in `dir`.
std::shared_ptr<HelperService> systemdServiceOnStandIns(const std::filesystem::path& dir);

}  // namespace ferrowave::test
