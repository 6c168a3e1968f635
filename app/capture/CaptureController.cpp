#include "app/capture/CaptureController.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <system_error>

#include "app/capture/CaptureLog.h"
#include "helper/client/PeerIdentity.h"
#include "platform/executor/MainExecutor.h"
#include "platform/paths/Paths.h"

namespace ferrowave {

namespace fs = std::filesystem;
using Status = CaptureHelperSetup::Status;
using capture::Method;

struct CaptureController::Alive {
    CaptureController* self;
};

namespace {

std::string newCaptureID() {
    std::random_device rd;
    unsigned char b[16];
    for (auto& x : b) x = static_cast<unsigned char>(rd());
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::string textOr(const Json& j, const char* key, const std::string& fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool isBusy(const std::string& s) { return s == "starting" || s == "recording" || s == "restoring"; }
bool isOpen(const std::string& s) { return s == "idle" || s == "finished" || s == "failed" || s == "declined"; }

}  // namespace

CaptureController& CaptureController::shared() {
    static CaptureController instance(CaptureEnvironment::live());
    return instance;
}

CaptureController::CaptureController(CaptureEnvironment environment)
    : env_(std::move(environment)), alive_(std::make_shared<Alive>(Alive{this})) {}

CaptureController::~CaptureController() {
    alive_->self = nullptr;
    closeFile();
}

// Every step that changes the state runs on the main thread, called in or posted or timed; each
// tells other threads the radio's state when it ends, however it ends.
struct CaptureController::PublishBusy {
    CaptureController* c;
    ~PublishBusy() { c->publishBusy(); }
};

template <typename F>
auto CaptureController::onMain(F&& body) {
    auto& executor = mainExecutor();
    if (executor.isMainThread()) {
        PublishBusy publish{this};
        return body();
    }
    using R = decltype(body());
    if constexpr (std::is_void_v<R>) {
        executor.runSync([&] {
            PublishBusy publish{this};
            body();
        });
    } else {
        std::optional<R> result;
        executor.runSync([&] {
            PublishBusy publish{this};
            result.emplace(body());
        });
        return std::move(*result);
    }
}

void CaptureController::later(std::function<void(CaptureController&)> body) { postTo(alive_, std::move(body)); }

void CaptureController::postTo(const std::weak_ptr<Alive>& weak, std::function<void(CaptureController&)> body) {
    try {
        mainExecutor().post([weak, body = std::move(body)] {
            if (auto a = weak.lock(); a && a->self) {
                PublishBusy publish{a->self};
                body(*a->self);
            }
        });
    } catch (const std::exception&) {
        // Work that finishes while the program ends has nowhere to go.
    }
}

std::uint64_t CaptureController::after(std::chrono::milliseconds delay, std::function<void(CaptureController&)> body) {
    std::weak_ptr<Alive> weak = alive_;
    return env_.clock->schedule(delay, [weak, body = std::move(body)] {
        if (auto a = weak.lock(); a && a->self) {
            PublishBusy publish{a->self};
            body(*a->self);
        }
    });
}

void CaptureController::cancelTimer(std::uint64_t& id) {
    if (id != 0) env_.clock->cancel(id);
    id = 0;
}

std::string CaptureController::state() const { return textOr(status_, "state", ""); }

// ---- reading entry points ----

bool CaptureController::isRadioBusy() const { return radioBusy_.load(std::memory_order_acquire); }

void CaptureController::publishBusy() { radioBusy_.store(isBusy(state()), std::memory_order_release); }

Json CaptureController::captureStatus() {
    return onMain([&] { return status_; });
}

std::optional<fs::path> CaptureController::fileForID(const std::string& id) {
    return onMain([&]() -> std::optional<fs::path> {
        auto it = files_.find(id);
        if (it == files_.end()) return std::nullopt;
        return it->second;
    });
}

void CaptureController::setWindow(std::shared_ptr<CaptureWindow> window) {
    onMain([&] { window_ = std::move(window); });
}

Json CaptureController::baseStatus(const std::string& id, const CaptureRequest& request, const std::string& initiatedBy,
                                   const std::string& st) const {
    return Json{{"state", st},          {"id", id},
                {"band", request.band}, {"channel", request.channel},
                {"widthMhz", request.widthMhz}, {"durationSec", request.durationSec},
                {"elapsedSec", 0},      {"initiatedBy", initiatedBy},
                {"fileId", nullptr},    {"fileName", nullptr},
                {"summary", nullptr},   {"wifiRestored", nullptr},
                {"error", nullptr}};
}

void CaptureController::updateWindow() {
    publishBusy();  // before the window runs anything of its own
    if (window_) window_->update(status_);
}

void CaptureController::showWindow() {
    if (window_) window_->show();
    refreshHelper();
}

// ---- registration ----

void CaptureController::refreshHelper() {
    onMain([&] {
        if (refreshingHelper_) return;
        refreshingHelper_ = true;
        const bool move = env_.moveRequired();
        const bool bundle = env_.helperBundlePresent();
        // Nothing is registered after the person's removal, nor while their own Set Up asks for
        // the password.
        const bool hold = removedByUser_ || approvalUnderWay_;
        const std::uint64_t epoch = helperEpoch_;
        auto service = env_.service;
        std::weak_ptr<Alive> weak = alive_;
        env_.background([weak, service, move, bundle, hold, epoch] {
            HelperReading reading = service->read();
            bool attempted = false;
            std::optional<ServiceError> error;
            // A masked or missing unit cannot be enabled, and for an ordinary user systemd's
            // refusal would even read as the wait for an approval.
            if (!move && !hold && reading.unit == CaptureHelperSetup::Unit::present &&
                CaptureHelperSetup::shouldRegister(reading.status, bundle)) {
                attempted = true;
                error = service->registerService();
                reading = service->read();
            }
            postTo(weak, [reading, attempted, error, epoch](CaptureController& c) {
                c.refreshingHelper_ = false;
                // Set Up or Remove ended while this reading was under way and showed a newer one.
                if (c.helperEpoch_ != epoch) return;
                if (attempted) {
                    if (!error) {
                        c.helperSetupError_.reset();
                    } else {
                        auto text = CaptureHelperSetup::registrationError(error->domain, error->code, error->description);
                        if (c.helperSetupError_ != text) logCapture(text);
                        c.helperSetupError_ = text;
                    }
                }
                c.applyReading(reading);
                c.showHelperLine();
            });
        });
    });
}

void CaptureController::applyReading(const HelperReading& reading) {
    helperReading_ = reading;
    // Enabled, whoever did it (Set Up, the registration program run by hand, systemctl): a
    // removal is over; and once it listens, so is what the last attempt said.
    if (reading.status == Status::enabled) removedByUser_ = false;
    else removalRefused_.reset();
    if (reading.status == Status::enabled && reading.active) {
        helperSetupError_.reset();
        setupOutcome_.reset();
    }
}

HelperLine CaptureController::helperLine() const {
    CaptureHelperSetup::Inputs in;
    in.status = helperReading_.status;
    in.unit = helperReading_.unit;
    in.active = helperReading_.active;
    in.bundlePresent = env_.helperBundlePresent();
    in.moveRequired = env_.moveRequired();
    in.approvalUnderWay = approvalUnderWay_;
    in.setupOutcome = setupOutcome_;
    in.removed = removedByUser_;
    in.registrationError = helperSetupError_;
    in.removalRefused = removalRefused_;
    return CaptureHelperSetup::line(in);
}

void CaptureController::showHelperLine() {
    if (window_) window_->refreshHelper(helperLine());
}

Status CaptureController::helperStatus() {
    return onMain([&] { return helperReading_.status; });
}

bool CaptureController::helperReady() {
    return onMain([&] { return helperLine().ready; });
}

std::string CaptureController::setupText() {
    return onMain([&] { return helperLine().text; });
}

void CaptureController::openSetup() {
    onMain([&] {
        // One password prompt at a time.
        if (approvalUnderWay_) return;
        approvalUnderWay_ = true;
        ++helperEpoch_;
        removedByUser_ = false;
        setupOutcome_.reset();
        removalRefused_.reset();
        showHelperLine();
        auto service = env_.service;
        std::weak_ptr<Alive> weak = alive_;
        env_.background([weak, service] {
            auto outcome = service->registerWithApproval();
            std::string command = service->setupCommand();
            HelperReading reading = service->read();
            postTo(weak, [outcome, command, reading](CaptureController& c) {
                c.approvalUnderWay_ = false;
                ++c.helperEpoch_;
                // What Set Up ended in stays in the set-up line until the helper is ready or the
                // person acts again: a command to run as root must still be there when the user
                // has found a terminal.
                using Kind = ApprovalOutcome::Kind;
                switch (outcome.kind) {
                    case Kind::approved: c.helperSetupError_.reset(); break;
                    case Kind::notGiven: c.setupOutcome_ = CaptureHelperSetup::approvalNotGiven(); break;
                    case Kind::noAgent: c.setupOutcome_ = CaptureHelperSetup::rootCommand(command); break;
                    case Kind::refused: c.setupOutcome_ = CaptureHelperSetup::approvalRefusedHere(command); break;
                    case Kind::failed: {
                        ServiceError e = outcome.error.value_or(ServiceError{"pkexec", -1, "pkexec failed."});
                        auto text = CaptureHelperSetup::registrationError(e.domain, e.code, e.description);
                        logCapture(text);
                        c.setupOutcome_ = CaptureHelperSetup::approvalFailed(text);
                        break;
                    }
                }
                c.applyReading(reading);
                c.showHelperLine();
            });
        });
    });
}

void CaptureController::removeHelper() {
    onMain([&] {
        auto service = env_.service;
        std::weak_ptr<Alive> weak = alive_;
        env_.background([weak, service] {
            auto error = service->unregisterService();
            std::string command = service->removeCommand();
            HelperReading reading = service->read();
            postTo(weak, [error, command, reading](CaptureController& c) {
                ++c.helperEpoch_;
                if (error) {
                    // Stays readable while the helper stays enabled: only an administrator can
                    // remove it.
                    c.removalRefused_ = CaptureHelperSetup::removalRefused(error->description, command);
                } else {
                    // The user's removal stands until they ask for the helper again.
                    c.removedByUser_ = true;
                    c.helperSetupError_.reset();
                    c.setupOutcome_.reset();
                    c.removalRefused_.reset();
                }
                c.applyReading(reading);
                c.showHelperLine();
            });
        });
    });
}

// ---- requests ----

std::pair<int, Json> CaptureController::requestWebCapture(const CaptureRequest& request, const std::string& origin) {
    // The service manager is asked here, on the bridge's thread, never on the main thread.
    std::optional<HelperReading> fresh;
    if (!mainExecutor().isMainThread()) fresh = env_.service->read();
    return onMain([&]() -> std::pair<int, Json> {
        if (fresh) applyReading(*fresh);
        if (!isOpen(state())) return {409, Json{{"error", "busy"}}};
        // Refused as the menu's item is: a copy that is not the installed program, a helper not
        // enabled or not listening.
        if (!helperLine().ready) {
            showWindow();
            return {409, Json{{"error", "helperNotApproved"}}};
        }
        std::string id = newCaptureID();
        request_ = request;
        origin_ = origin;
        status_ = baseStatus(id, request, "web", "awaitingConfirmation");
        showWindow();
        if (window_) {
            std::weak_ptr<Alive> weak = alive_;
            window_->showConfirmation(
                origin, request,
                [weak, id] {
                    if (auto a = weak.lock(); a && a->self) a->self->confirm(id);
                },
                [weak, id] {
                    if (auto a = weak.lock(); a && a->self) a->self->decline(id);
                });
        }
        cancelTimer(confirmationTimer_);
        confirmationTimer_ = after(kConfirmationTimeout, [](CaptureController& c) {
            c.confirmationTimer_ = 0;
            c.declinePending();
        });
        return {202, Json{{"id", id}, {"state", "awaitingConfirmation"}}};
    });
}

void CaptureController::confirm(const std::string& id) {
    onMain([&] {
        if (state() != "awaitingConfirmation" || textOr(status_, "id", "") != id || !request_) return;
        start(*request_, id, "web");
    });
}

void CaptureController::decline(const std::string& id) {
    onMain([&] {
        // An old confirmation's answer never declines a newer request.
        if (textOr(status_, "id", "") != id) return;
        declinePending();
    });
}

void CaptureController::declinePending() {
    if (state() != "awaitingConfirmation") return;
    cancelTimer(confirmationTimer_);
    status_["state"] = "declined";
    updateWindow();
}

void CaptureController::startMenuCapture(const CaptureRequest& request) {
    onMain([&] {
        if (!isOpen(state())) return;
        if (!helperLine().ready) {
            showWindow();
            return;
        }
        start(request, newCaptureID(), "menu");
    });
}

void CaptureController::start(const CaptureRequest& request, const std::string& id, const std::string& initiatedBy) {
    cancelTimer(confirmationTimer_);
    recoveringFromHelperError_ = false;
    didRetryVersion_ = false;
    // A start that cannot begin marks the status of the moment as failed: the web request's own,
    // or for a start from the window the previous recording's, whose other keys stay; a page that
    // follows /capture/status learns of it as the window does.
    if (env_.moveRequired()) return fail(HelperSetupTexts::notInstalled);
    if (helperReading_.status != Status::enabled) return fail(CaptureHelperSetup::notApproved(env_.service->setupCommand()));
    // The recording's own texts take the status line from here: a refused removal was read.
    removalRefused_.reset();
    auto wifi = env_.wifi ? env_.wifi() : nullptr;
    auto iface = wifi ? wifi->interfaceState() : std::nullopt;
    if (!iface || !iface->powerOn) return fail("Turn Wi-Fi on first.");
    std::optional<std::string> ssid = iface->ssid, bssid = iface->bssid;
    // Linux names the joined network without any permission: no name means no joined network.
    if (!ssid) return fail(kNoJoinedNetwork);
    fs::path folder = paths::capturesDir();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("Could not save capture: " + ec.message());
    std::string name = CaptureCore::fileName(request.channel, [&](const std::string& candidate) {
        std::error_code e;
        return fs::exists(folder / candidate, e);
    });
    fs::path url = folder / name;
    int fd = ::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail("Could not save capture: Could not create capture file.");

    closeFile();
    priorSSID_ = ssid;
    priorBSSID_ = bssid;
    fileURL_ = url;
    fileHandle_ = fd;
    request_ = request;
    startedAt_ = env_.clock->now();
    restoreStartedAt_.reset();
    userActionObserved_ = false;
    stopRequested_ = false;
    overrunStopSent_ = false;
    pollInFlight_ = false;
    finalizing_ = false;
    accepted_ = false;
    captureOver_ = false;
    ++generation_;
    recordingID_ = id;
    status_ = baseStatus(id, request, initiatedBy, "starting");
    status_["previousSSID"] = *priorSSID_;
    status_["fileId"] = id;
    status_["fileName"] = url.filename().string();
    updateWindow();
    startOnHelper(request);
}

Json CaptureController::stopCapture() {
    return onMain([&] {
        const std::string s = state();
        if (s == "awaitingConfirmation") {
            declinePending();
        } else if (s == "starting" || s == "recording") {
            // Once the helper has accepted the start its capture is stopped now, whether it still
            // sets up the radio ("starting") or records. Before that the stop is remembered and
            // sent with the acceptance, or the start is abandoned.
            stopRequested_ = true;
            status_["state"] = "restoring";
            updateWindow();
            if (accepted_) {
                if (connected_) {
                    send({Method::stopCapture}, [](CaptureController&, const std::optional<Json>&) {});
                } else {
                    handleHelperError("The recording helper is not connected.");
                }
            }
        }
        return status_;
    });
}

void CaptureController::beginTermination(std::function<void()> completion) {
    onMain([&] {
        if (!isBusy(state())) {
            if (completion) completion();
            return;
        }
        terminationCompletion_ = std::move(completion);
        stopCapture();
        after(kQuitLimit, [](CaptureController& c) { c.finishTermination(); });
    });
}

void CaptureController::finishTermination() {
    auto completion = std::move(terminationCompletion_);
    terminationCompletion_ = nullptr;
    if (completion) completion();
}

void CaptureController::closeFile() {
    if (fileHandle_ >= 0) ::close(fileHandle_);
    fileHandle_ = -1;
}

// ---- the helper link ----

void CaptureController::connect() {
    if (connected_) return;
    env_.helper->connect();
    connected_ = true;
}

bool CaptureController::send(HelperCall call, std::function<void(CaptureController&, const std::optional<Json>&)> onOutcome,
                             std::chrono::milliseconds timeout) {
    if (!connected_) {
        if (call.descriptor >= 0) ::close(call.descriptor);
        return false;
    }
    // The first of the outcome and the time-out settles the call.
    auto settled = std::make_shared<bool>(false);
    auto timer = std::make_shared<std::uint64_t>(0);
    auto failure = [settled, timer, onOutcome](CaptureController& c, const std::string& message, bool unreachable) {
        if (*settled) return;
        *settled = true;
        c.cancelTimer(*timer);
        if (c.connected_) c.env_.helper->disconnect();
        c.connected_ = false;
        onOutcome(c, std::nullopt);
        // No helper can be reached and none has accepted this recording: no capture can be
        // running anywhere, so there is nothing to recover and the recording fails at once.
        if (unreachable && !c.accepted_ && !c.captureOver_ && isBusy(c.state()) && !c.updatingHelper_)
            return c.fail("Recording helper connection failed: " + message);
        c.handleHelperError(message);
    };
    *timer = after(timeout,
                   [failure](CaptureController& c) { failure(c, "The recording helper did not answer.", false); });
    // The helper does not serve this user: nothing to wait for, the recording fails with the
    // helper's words, which tell the user what to do.
    auto refused = [settled, timer, onOutcome](CaptureController& c, const std::string& message) {
        *settled = true;
        c.cancelTimer(*timer);
        if (c.connected_) c.env_.helper->disconnect();
        c.connected_ = false;
        onOutcome(c, std::nullopt);
        if (isBusy(c.state()) && !c.captureOver_) c.fail(message);
    };
    std::weak_ptr<Alive> weak = alive_;
    env_.helper->send(std::move(call), [weak, settled, timer, onOutcome, failure, refused](HelperOutcome outcome) {
        postTo(weak, [settled, timer, onOutcome, failure, refused, outcome = std::move(outcome)](CaptureController& c) {
            if (*settled) return;
            if (!outcome.reply && capture::isRefusal(outcome.error)) return refused(c, outcome.error);
            if (!outcome.reply) return failure(c, outcome.error, outcome.unreachable);
            *settled = true;
            c.cancelTimer(*timer);
            onOutcome(c, outcome.reply);
        });
    });
    return true;
}

void CaptureController::handleHelperError(const std::string& message) {
    if (updatingHelper_) return;
    if (!isBusy(state())) return;
    if (!fileURL_) return;
    if (recoveringFromHelperError_) return;
    // After the capture has ended, a failed message of the rejoin changes nothing.
    if (captureOver_) return;
    recoveringFromHelperError_ = true;
    helperRecoveryDeadline_ = env_.clock->now() + kRecoveryDeadline;
    status_["state"] = "restoring";
    status_["error"] = "Recording helper connection failed: " + message;
    updateWindow();
    if (connected_) env_.helper->send({Method::stopCapture}, [](HelperOutcome) {});
    if (connected_) env_.helper->disconnect();
    connected_ = false;
    startPolling();
}

void CaptureController::startOnHelper(const CaptureRequest& request) {
    connect();
    const auto gen = generation_;
    send({Method::helperVersion}, [gen, request](CaptureController& c, const std::optional<Json>& reply) {
        if (!reply || gen != c.generation_ || !isBusy(c.state()) || c.captureOver_) return;
        const Json& v = (*reply)[0];
        if (v.is_number_integer() && v.get<std::int64_t>() == kRequiredHelperVersion) return c.sendStart(request);
        if (c.didRetryVersion_) return c.fail(CaptureHelperSetup::versionMismatchText);
        // Another version answers: a helper of an earlier installation still runs (the package
        // restarts it on an upgrade, unless that was forbidden) or is being replaced. Only root
        // can restart it, so nothing is asked of systemd, which would refuse the user: one new
        // connection a moment later, and if the same helper answers, the user is told who must
        // do what.
        c.didRetryVersion_ = true;
        c.updatingHelper_ = true;
        if (c.connected_) c.env_.helper->disconnect();
        c.connected_ = false;
        c.after(kVersionRetryDelay, [gen, request](CaptureController& c) {
            auto service = c.env_.service;
            std::weak_ptr<Alive> weak = c.alive_;
            c.env_.background([weak, service, gen, request] {
                Status s = service->status();
                std::string command = service->setupCommand();
                postTo(weak, [s, command, gen, request](CaptureController& c) {
                    c.updatingHelper_ = false;
                    c.helperReading_.status = s;
                    if (gen != c.generation_ || !isBusy(c.state())) return;
                    if (s == Status::enabled) return c.startOnHelper(request);
                    c.fail(CaptureHelperSetup::notApproved(command));
                });
            });
        });
    });
}

void CaptureController::sendStart(const CaptureRequest& request) {
    if (stopRequested_) return fail("Recording stopped before it started.");
    capture::StartArguments a{request.band, request.channel, request.widthMhz, request.durationSec,
                              CaptureCore::maxBytes, priorSSID_, priorBSSID_};
    HelperCall call{Method::startCapture, a, fileHandle_ >= 0 ? ::fcntl(fileHandle_, F_DUPFD_CLOEXEC, 0) : -1};
    const auto gen = generation_;
    send(std::move(call), [gen](CaptureController& c, const std::optional<Json>& reply) {
        if (!reply || gen != c.generation_ || !isBusy(c.state()) || c.captureOver_) return;
        const Json& code = (*reply)[0];
        if (code.is_string()) return c.fail(code.get<std::string>());
        c.accepted_ = true;
        if (c.stopRequested_) {
            c.send({Method::stopCapture}, [](CaptureController&, const std::optional<Json>&) {});
        } else {
            c.status_["state"] = "recording";
            c.updateWindow();
        }
        c.startPolling();
    });
}

void CaptureController::fail(const std::string& message) {
    cancelTimer(pollTimer_);
    closeFile();
    status_["state"] = "failed";
    status_["error"] = message;
    stopRequested_ = false;
    updateWindow();
    finishTermination();
}

// ---- polling ----

void CaptureController::startPolling() {
    cancelTimer(pollTimer_);
    schedulePoll();
    poll();
}

void CaptureController::schedulePoll() {
    pollTimer_ = after(kPollInterval, [](CaptureController& c) {
        c.pollTimer_ = 0;
        c.schedulePoll();
        c.poll();
    });
}

void CaptureController::poll() {
    const auto now = env_.clock->now();
    if (recoveringFromHelperError_ && helperRecoveryDeadline_ && now >= *helperRecoveryDeadline_) {
        cancelTimer(pollTimer_);
        closeFile();
        recoveringFromHelperError_ = false;
        helperRecoveryDeadline_.reset();
        captureEnded(Json{{"state", "failed"}, {"stoppedBy", "error"}, {"error", "helperDisconnected"},
                          {"leftNetworkBy", "powerCycle"}},
                     false);
        return;
    }
    if (recoveringFromHelperError_ && !connected_) connect();
    if (!recoveringFromHelperError_) {
        if (!connected_) return handleHelperError("The recording helper connection was lost.");
        // A helper that keeps recording well past the duration is told to stop, then given up.
        if (startedAt_ && request_) {
            auto over = now - (*startedAt_ + std::chrono::seconds(request_->durationSec));
            if (over > 2 * kOverrunGrace) return handleHelperError("The recording helper did not end the capture.");
            // Also after the user's stop: a stop the helper lost is asked for again.
            if (over > kOverrunGrace && !overrunStopSent_) {
                overrunStopSent_ = true;
                send({Method::stopCapture}, [](CaptureController&, const std::optional<Json>&) {});
            }
        }
    }
    if (pollInFlight_ || !connected_) return;
    pollInFlight_ = true;
    const auto gen = generation_;
    send({Method::status}, [gen](CaptureController& c, const std::optional<Json>& reply) {
        if (gen != c.generation_) return;
        c.pollInFlight_ = false;
        if (reply && !c.captureOver_) c.handleStatusReply((*reply)[0]);
    });
}

void CaptureController::handleStatusReply(const Json& reply) {
    Json engine = reply.is_object() ? reply : Json::object();
    const std::string es = textOr(engine, "state", "failed");
    status_["elapsedSec"] = engine.contains("elapsedSec") ? engine["elapsedSec"] : Json(0);
    if (recoveringFromHelperError_ && isBusy(es)) {
        if (connected_) env_.helper->send({Method::stopCapture}, [](HelperOutcome) {});
        return;
    }
    if (!recoveringFromHelperError_ && !stopRequested_ && (es == "recording" || es == "starting")) status_["state"] = es;
    if (es == "restoring") {
        status_["state"] = "restoring";
        if (!restoreStartedAt_) restoreStartedAt_ = env_.clock->now();
    }
    updateWindow();
    // The helper forgot an accepted capture: it was started afresh, so the recording is lost.
    if (es == "idle" && !recoveringFromHelperError_ && accepted_)
        return handleHelperError("The recording helper lost the recording.");
    if (es == "finished" || es == "failed" || (es == "idle" && recoveringFromHelperError_)) {
        if (!recoveringFromHelperError_) status_["error"] = engine.contains("error") ? engine["error"] : Json(nullptr);
        const bool success = es == "finished" && !recoveringFromHelperError_;
        recoveringFromHelperError_ = false;
        helperRecoveryDeadline_.reset();
        captureEnded(engine, success);
    }
}

void CaptureController::captureEnded(const Json& engine, bool success) {
    cancelTimer(pollTimer_);
    closeFile();
    captureOver_ = true;
    status_["state"] = "restoring";
    recoverAfterCapture(engine, success);
}

void CaptureController::recoverAfterCapture(const Json& engine, bool success) {
    lastEngineStatus_ = engine;
    // A rejoin already running for this recording ends in its own finalisation; this capture's
    // end must not wait behind it.
    if (recoveryInFlight_) return finalize(engine, success);
    if (textOr(engine, "leftNetworkBy", "") != "powerCycle") return finalize(engine, success);
    auto closed = engine.find("captureClosedAt");
    if (closed != engine.end() && closed->is_number()) {
        restoreStartedAt_ = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(closed->get<double>())));
    } else {
        restoreStartedAt_ = env_.clock->now();
    }
    status_["state"] = "restoring";
    updateWindow();
    recoveryInFlight_ = true;
    waitForSSID(*restoreStartedAt_ + kRejoinWait, kRejoinStep,
                [engine, success](CaptureController& c, std::optional<std::string> ssid) {
                    c.recoveryInFlight_ = false;
                    if (ssid) return c.finalize(engine, success);
                    c.powerCycleAndWait([engine, success](CaptureController& c) { c.finalize(engine, success); });
                });
}

void CaptureController::waitForSSID(std::chrono::system_clock::time_point deadline, std::chrono::milliseconds step,
                                    std::function<void(CaptureController&, std::optional<std::string>)> completion) {
    auto wifi = env_.wifi;
    auto attempt = std::make_shared<std::function<void(CaptureController&, bool)>>();
    *attempt = [wifi, deadline, step, completion, attempt](CaptureController& c, bool last) {
        std::weak_ptr<Alive> weak = c.alive_;
        c.env_.background([weak, wifi, deadline, step, completion, attempt, last] {
            std::optional<std::string> ssid;
            if (auto client = wifi ? wifi() : nullptr)
                if (auto s = client->interfaceState(); s && s->ssid && !s->ssid->empty()) ssid = s->ssid;
            postTo(weak, [ssid, last, deadline, step, completion, attempt](CaptureController& c) {
                if (ssid || last) {
                    auto done = completion;
                    *attempt = nullptr;  // breaks the cycle of the chain
                    return done(c, ssid);
                }
                c.after(step, [deadline, attempt](CaptureController& c) {
                    if (*attempt) (*attempt)(c, c.env_.clock->now() >= deadline);
                });
            });
        });
    };
    (*attempt)(*this, false);
}

void CaptureController::powerCycleAndWait(std::function<void(CaptureController&)> completion) {
    if (recoveryInFlight_) return;
    recoveryInFlight_ = true;
    connect();
    auto wait = [completion](CaptureController& c, const std::optional<Json>& reply) {
        const bool ok = reply && (*reply)[0].is_boolean() && (*reply)[0].get<bool>();
        c.waitForSSID(c.env_.clock->now() + kPowerCycleWait, kPowerCycleStep,
                      [ok, completion](CaptureController& c, std::optional<std::string> ssid) {
                          std::string line = std::string("Wi-Fi power cycle ") + (ok ? "completed" : "failed") +
                                             "; observed SSID " + ssid.value_or("none");
                          c.env_.background([line] { logCapture(line); });
                          c.recoveryInFlight_ = false;
                          completion(c);
                      });
    };
    // A lost connection counts as a failed power cycle: the wait and the completion still run.
    if (!send({Method::restoreWiFi}, wait, kRestoreCallTimeout)) {
        recoveryInFlight_ = false;
        completion(*this);
    }
}

void CaptureController::reconnectWiFi() {
    onMain([&] {
        // Only an ended recording is reconnected; a running one is finalised by its own rejoin.
        const std::string s = state();
        // Only a capture that reached its end, and whose status is still the current one.
        if (recoveryInFlight_ || (s != "finished" && s != "failed") || !fileURL_ || !captureOver_ ||
            textOr(status_, "id", "") != recordingID_)
            return;
        userActionObserved_ = true;
        if (!restoreStartedAt_) restoreStartedAt_ = env_.clock->now();
        status_["state"] = "restoring";
        updateWindow();
        powerCycleAndWait([](CaptureController& c) {
            c.finalize(c.lastEngineStatus_, textOr(c.lastEngineStatus_, "state", "") == "finished");
        });
    });
}

void CaptureController::openWiFiSettings() {
    onMain([&] {
        userActionObserved_ = true;
        if (env_.openWiFiSettings) env_.background(env_.openWiFiSettings);
    });
}

}  // namespace ferrowave
