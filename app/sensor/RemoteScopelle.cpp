/*
 * Runs the remote-scan poller. A timer thread calls tick every interval, and tick queues at most
 * one pollAndUpload at a time on queue_. pollAndUpload reads the config, forwards sensor logs and
 * fetches a pending request id. It then decides whether a periodic scan is due, scans or builds an
 * empty answer, and uploads the result. The config file is read again on every call instead of
 * being cached. mutex_ guards stopping_, scan_ and noteHandler_, and user-facing notes run on the
 * main thread through postToMain.
 */
#include "app/sensor/RemoteScopelle.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "app/capture/CaptureController.h"
#include "app/sensor/RemoteEnvironment.h"
#include "app/sensor/RemoteScopelleConfig.h"
#include "app/sensor/SensorManagement.h"
#include "platform/executor/MainExecutor.h"
#include "platform/paths/Paths.h"
#include "shared/sensor-support/ConfigFile.h"
#include "shared/sensor-support/SensorLogPoll.h"

namespace ferrowave {

ScopelleDependencies liveScopelleDependencies() {
    ScopelleDependencies d;
    d.transport = liveRemoteHTTP();
    d.configFile = RemoteScopelleConfig::url();
    d.logFolder = paths::logsDir();
    d.statusFile = sensor::defaultAgentStatusFile();
    d.now = [] { return RemoteEnvironment::now(); };
    d.isRadioBusy = [] {
        bool busy = false;
        // Blocks the calling thread until the main thread has read the capture state.
        mainExecutor().runSync([&] { busy = CaptureController::shared().isRadioBusy(); });
        return busy;
    };
    // Linux hides no network names behind a location permission.
    d.locationStatus = [] { return kLocationAuthorizedAlways; };
    d.wifiInterface = []() -> std::optional<wifi::InterfaceState> {
        auto client = wifi::currentWiFi();
        // With no Wi-Fi client, the result is nothing, and the poller treats that as Wi-Fi
        // unavailable.
        if (!client) return std::nullopt;
        return client->interfaceState();
    };
    d.postToMain = [](std::function<void()> fn) { mainExecutor().post(std::move(fn)); };
    d.reconcileReadings = [] { TessalyReadings::shared().reconcile(); };
    d.defaultOrigin = defaultMonitoringOrigin();
    return d;
}

RemoteScopelle& RemoteScopelle::shared() {
    // Never destroyed: its queue may be waiting for the main thread when the program exits.
    static auto* instance = new RemoteScopelle(liveScopelleDependencies());
    return *instance;
}

// api_ takes deps_.transport after deps_ has been moved in, which relies on deps_ being declared
// before api_.
RemoteScopelle::RemoteScopelle(ScopelleDependencies deps) : deps_(std::move(deps)), api_(deps_.transport) {}

RemoteScopelle::~RemoteScopelle() {
    {
        std::lock_guard lock(mutex_);
        // stopping_ is set under the lock, then the timer is woken and joined, so timerLoop has
        // returned before any member is destroyed.
        stopping_ = true;
    }
    timerWake_.notify_all();
    if (timer_.joinable()) timer_.join();
}

void RemoteScopelle::drain() { queue_.drain(); }

void RemoteScopelle::timerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The predicate makes wait_for return true only once stopping_ is set. A timeout or a
        // spurious wake falls through to a tick.
        if (timerWake_.wait_for(lock, deps_.interval, [&] { return stopping_; })) return;
        // The lock is released during the tick so that the destructor can take it and set
        // stopping_.
        lock.unlock();
        tick();
        lock.lock();
    }
}

void RemoteScopelle::tick() {
    // exchange returns the previous value: while a poll is queued or running, further ticks do
    // nothing.
    if (pollQueued_.exchange(true)) return;
    queue_.async([this] {
        struct Clear {
            std::atomic<bool>& flag;
            // The destructor clears the flag when the task ends, even if pollAndUpload throws, so
            // later ticks can queue again.
            ~Clear() { flag = false; }
        } clear{pollQueued_};
        pollAndUpload();
    });
}

bool RemoteScopelle::paired() const {
    auto config = RemoteScopelleConfig::read(deps_.configFile);
    return config && config->token() && !config->token()->empty();
}

bool RemoteScopelle::allowed() const {
    auto config = RemoteScopelleConfig::read(deps_.configFile);
    // A missing or unreadable config counts as allowed.
    return !config || config->allowRemoteScans();
}

void RemoteScopelle::start(std::function<Json()> scan, std::function<void()> requestLocation,
                           std::function<void(const std::string&)> note) {
    if (acceptanceMode()) return;
    {
        std::lock_guard lock(mutex_);
        scan_ = std::move(scan);
        noteHandler_ = std::move(note);
    }
    if (paired() && allowed() && deps_.locationStatus() == kLocationNotDetermined && requestLocation)
        requestLocation();
    // One timer for the life of the poller; a second start keeps it.
    if (!timer_.joinable()) timer_ = std::thread([this] { timerLoop(); });
    // Polls at once instead of waiting for the first interval.
    tick();
}

void RemoteScopelle::postNote(const std::string& text) {
    deps_.postToMain([this, text] {
        // note_ is written only on the main thread, and the handler is copied under the lock
        // before it is called.
        note_ = text;
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard lock(mutex_);
            handler = noteHandler_;
        }
        if (handler) handler(text);
    });
}

void RemoteScopelle::pollAndUpload() {
    auto config = RemoteScopelleConfig::read(deps_.configFile);
    if (!config) return;
    auto base = config->base();
    auto token = config->token();
    if (!base || !token || token->empty()) return;

    // Logs are forwarded on every tick, before any check that could end the poll early.
    sensor::pollSensorLogs(api_, *base, *token, deps_.logFolder, deps_.statusFile);

    if (deps_.isRadioBusy()) return;
    const bool allowRemote = config->allowRemoteScans();
    const int location = deps_.locationStatus();
    // While remote scans are allowed, the poll waits until the location question has an answer.
    if (location == kLocationNotDetermined && allowRemote) return;

    // A new id is fetched only when none is held, and a held id stays until an upload succeeds.
    if (!pendingID_) {
        pendingID_ = api_.pending(*base, *token);
        // An id that no answer could carry would hold the poller on it for good: every upload
        // refused here, no other request fetched, no periodic scan. It is dropped instead.
        if (pendingID_ && !RemoteEnvironment::requestIDFits(*pendingID_)) {
            sensorLog("Remote Scopelle: pending request id of " + std::to_string(pendingID_->size()) +
                      " bytes cannot be answered; dropped");
            pendingID_.reset();
        }
    }

    const std::int64_t now = deps_.now();
    // 15 minutes gives 900000 ms; 0 turns periodic scans off.
    const std::int64_t intervalMs = config->scanIntervalMinutes() * 60000;
    bool due = false;
    if (allowRemote && intervalMs > 0) {
        auto last = config->lastEnvScanAt();
        // In 128 bits: a hand-edited time far from now must not overflow the difference.
        due = !last || static_cast<__int128>(now) - *last >= intervalMs;
    }
    if (!pendingID_ && !due) return;
    // The radio is checked again after the network call to fetch the pending id.
    if (deps_.isRadioBusy()) return;

    auto iface = deps_.wifiInterface();
    const bool wifiAvailable = iface && iface->powerOn;
    const auto why = RemoteEnvironment::reason(allowRemote, location == kLocationAuthorizedAlways, wifiAvailable);
    const std::string name = iface && !iface->name.empty() ? iface->name : "en0";

    Json payload;
    if (why) {
        payload = RemoteEnvironment::empty(*why, name, pendingID_, now);
    } else {
        std::function<Json()> scan;
        {
            std::lock_guard lock(mutex_);
            scan = scan_;
        }
        // With no scan function set yet, the poll returns and keeps any pending id for the next
        // tick.
        if (!scan) return;
        Json result = scan();
        auto supported = result.is_object() ? result.find("supported") : result.end();
        if (result.is_object() && supported != result.end() && supported->is_boolean() && supported->get<bool>()) {
            payload = RemoteEnvironment::map(result, name, pendingID_, now);
            postNote("Ferrowave scanned nearby networks");
        } else {
            std::string note;
            if (result.is_object()) {
                auto n = result.find("note");
                if (n != result.end() && n->is_string()) note = n->get<std::string>();
            }
            for (char& c : note)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            sensorLog("Remote Scopelle: local Wi-Fi scan unavailable");
            // A note containing "location" in any case, such as "Location Services off", gives
            // "permission"; any other note gives "error".
            const std::string code = note.find("location") != std::string::npos ? "permission" : "error";
            payload = RemoteEnvironment::empty(code, name, pendingID_, now);
        }
    }

    auto status = api_.upload(*base, *token, payload);
    // A 200, 201 or 202 answers the pending request, so its id is cleared.
    if (status && (*status == 200 || *status == 201 || *status == 202)) {
        pendingID_.reset();
        // The time is saved only when periodic scans are on. If the save fails it is only logged,
        // so the next tick may scan again.
        if (allowRemote && config->scanIntervalMinutes() > 0) {
            try {
                RemoteScopelleConfig::save({{"lastEnvScanAt", now}}, deps_.configFile);
            } catch (...) {
                sensorLog("Remote Scopelle: could not save scan time");
            }
        }
        return;
    }
    // 0 stands for no answer, or for a document that was refused before sending.
    sensorLog("Remote Scopelle: environment upload failed (" + std::to_string(status.value_or(0)) + ")");
}

void RemoteScopelle::setAllowed(bool allowedNow) {
    auto config = RemoteScopelleConfig::read(deps_.configFile);
    // An unpaired config is left untouched and gets no note.
    if (!config || !config->token() || config->token()->empty()) return;
    try {
        RemoteScopelleConfig::save({{"allowRemoteScans", allowedNow}}, deps_.configFile);
    } catch (...) {
        postNote("Could not save remote scan setting");
        return;
    }
    postNote(allowedNow ? "Remote scans are on" : "Remote scans are off");
}

// Uppercases the text, keeps only letters and numbers, and requires exactly six code points, so
// "ab-12 cd" gives "AB12CD".
std::optional<std::string> RemoteScopelle::normalisedCode(const std::string& typed) {
    icu::UnicodeString upper = icu::UnicodeString::fromUTF8(typed);
    upper.toUpper();
    icu::UnicodeString kept;
    for (std::int32_t i = 0; i < upper.length();) {
        const UChar32 c = upper.char32At(i);
        if (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) kept.append(c);
        // U16_LENGTH advances over one or two UTF-16 units, so characters outside the BMP are
        // stepped over whole.
        i += U16_LENGTH(c);
    }
    if (kept.countChar32() != 6) return std::nullopt;
    std::string out;
    kept.toUTF8String(out);
    return out;
}

void RemoteScopelle::pair(const std::string& code, const std::function<void()>& requestLocation) {
    if (acceptanceMode()) return;
    auto normal = normalisedCode(code);
    if (!normal) {
        postNote("Enter the six-character Tessaly pairing code");
        return;
    }
    auto config = RemoteScopelleConfig::read(deps_.configFile);
    std::optional<std::string> configured = config ? config->base() : std::nullopt;
    // A base from the config takes precedence over the default origin.
    const std::string base = configured.value_or(deps_.defaultOrigin);
    if (requestLocation) requestLocation();
    queue_.async([this, code = *normal, base] { pairOnQueue(code, base); });
}

void RemoteScopelle::pairOnQueue(const std::string& code, const std::string& base) {
    auto iface = deps_.wifiInterface();
    const std::string name = iface && !iface->name.empty() ? iface->name : "en0";
    std::optional<std::string> network = iface ? iface->ssid : std::nullopt;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(code);
    icu::UnicodeString first, last;
    // Splits the code into its first three and last three code points and joins them with a
    // hyphen, so "AB12CD" is sent as "AB1-2CD".
    u.extract(0, u.moveIndex32(0, 3), first);
    const std::int32_t lastStart = u.moveIndex32(u.length(), -3);
    u.extract(lastStart, u.length() - lastStart, last);
    std::string sent, tail;
    first.toUTF8String(sent);
    last.toUTF8String(tail);
    sent += "-" + tail;

    auto result = api_.pair(base, sent, name, network);
    if (!result) {
        postNote("Tessaly pairing failed. Check the code and connection");
        return;
    }
    try {
        sensor::ConfigFile(deps_.configFile).pair(result->apiBase, result->token);
    } catch (...) {
        // The server has already paired at this point, so only the local save is reported as
        // failed.
        postNote("Pairing succeeded, but the local settings could not be saved");
        return;
    }
    postNote("Tessaly sensor paired");
    auto reconcile = deps_.reconcileReadings;
    // The readings are reconciled on the main thread, and only after the new token has been saved.
    deps_.postToMain([reconcile] {
        if (reconcile) reconcile();
    });
}

}  // namespace ferrowave
