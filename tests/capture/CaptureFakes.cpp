/*
 * Test doubles that let the capture controller run deterministically from the test's thread.
 * ManualClock keeps timers ordered by due time, then id, and advance fires them in that order,
 * draining the ManualExecutor after each one. FakeHelper records every call, then either answers
 * it through `script` or queues it until the test calls answer or failNext. FakeWiFi hides its
 * network during a window it reads from the clock. ControllerRig wires these into a
 * CaptureController, and its destructor destroys the controller before detaching the executor.
 */
#include "tests/capture/CaptureFakes.h"

#include <unistd.h>

namespace ferrowave::test {

std::uint64_t ManualClock::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    // Ids start at 1; as the second key part, the id keeps timers due at the same moment distinct
    // and in scheduling order.
    auto id = ++next_;
    timers_.emplace(std::make_pair(now_ + delay, id), std::move(fn));
    return id;
}

void ManualClock::cancel(std::uint64_t id) {
    // Linear search because the map is keyed by time; an unknown or already-fired id is ignored.
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->first.second == id) {
            timers_.erase(it);
            return;
        }
}

void ManualClock::advance(std::chrono::milliseconds d) {
    const Time target = now_ + d;
    // Work posted before the advance runs before any timer fires.
    executor_.runPending();
    while (!timers_.empty() && timers_.begin()->first.first <= target) {
        auto it = timers_.begin();
        // max keeps time from moving backwards when a timer was due before now, as with a negative
        // delay.
        now_ = std::max(now_, it->first.first);
        // The callback is moved out and erased before it runs, so it may schedule or cancel
        // timers. With advance(1000ms), a timer at 300ms that schedules 500ms more is due at 800ms
        // and fires in this same loop.
        auto fn = std::move(it->second);
        timers_.erase(it);
        fn();
        executor_.runPending();
    }
    now_ = target;
    executor_.runPending();
}

void FakeHelper::send(HelperCall call, std::function<void(HelperOutcome)> done) {
    sent.push_back(call.method);
    // The descriptor is written and closed before the connection check, so the file gets its bytes
    // even when the call then fails.
    if (call.method == capture::Method::startCapture && call.descriptor >= 0) {
        if (!captureBytes.empty()) (void)!::write(call.descriptor, captureBytes.data(), captureBytes.size());
        ::close(call.descriptor);
    }
    if (!connected) {
        done({std::nullopt, "not connected"});
        return;
    }
    if (received) received(call.method);
    if (script) {
        if (auto r = script(call.method)) {
            done({*r, {}});
            return;
        }
    }
    // Unscripted calls wait in order; answer takes the oldest one of that method.
    pending.push_back({call.method, std::move(done)});
}

bool FakeHelper::answer(capture::Method method, Json values) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->method != method) continue;
        auto done = std::move(it->done);
        pending.erase(it);
        done({std::move(values), {}});
        return true;
    }
    return false;
}

bool FakeHelper::failNext(capture::Method method, const std::string& error) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->method != method) continue;
        auto done = std::move(it->done);
        pending.erase(it);
        // Later sends fail with "not connected" until connect is called again.
        connected = false;
        done({std::nullopt, error});
        return true;
    }
    return false;
}

std::size_t FakeHelper::count(capture::Method method) const {
    std::size_t n = 0;
    for (auto m : sent) n += m == method;
    return n;
}

bool FakeHelper::hasPending(capture::Method method) const {
    for (auto& p : pending)
        if (p.method == method) return true;
    return false;
}

std::optional<wifi::InterfaceState> FakeWiFi::interfaceState() {
    if (!hasInterface) return std::nullopt;
    wifi::InterfaceState s;
    s.name = "wlan0";
    s.powerOn = powerOn;
    const Time now = clock_.now();
    // Away only while leftFrom <= now < rejoinAt; with no rejoinAt, away from leftFrom on. With
    // rejoinAt five seconds after leftFrom, the ssid shows again at exactly that moment.
    const bool away = leftFrom && now >= *leftFrom && (!rejoinAt || now < *rejoinAt);
    if (!away) {
        s.ssid = ssid;
        s.bssid = bssid;
    }
    return s;
}

ControllerRig::ControllerRig(std::function<void(std::function<void()>)> background,
                             std::shared_ptr<HelperService> registration) {
    setMainExecutor(&executor);
    clock = std::make_shared<ManualClock>(executor);
    helper = std::make_shared<FakeHelper>();
    service = std::make_shared<FakeService>();
    radio = std::make_shared<FakeWiFi>(*clock);
    window = std::make_shared<RecordingWindow>();
    CaptureEnvironment env;
    env.clock = clock;
    // By default, background work runs inline on the caller's thread.
    env.background = background ? std::move(background) : [](std::function<void()> fn) { fn(); };
    env.helper = helper;
    env.service = registration ? std::move(registration) : std::shared_ptr<HelperService>(service);
    env.wifi = [r = radio] { return r; };
    env.helperBundlePresent = [] { return true; };
    env.moveRequired = [this] { return otherCopy; };
    env.appVersion = "1.2.3";
    env.osVersion = "Debian GNU/Linux 12 (bookworm)";
    controller = std::make_unique<CaptureController>(std::move(env));
    controller->setWindow(window);
    // The registration is read once, as the program does when the window first shows.
    controller->refreshHelper();
    settle();
}

ControllerRig::~ControllerRig() {
    // The controller goes first so that anything it posts while being destroyed still runs on this
    // executor.
    controller.reset();
    executor.runPending();
    setMainExecutor(nullptr);
}

CaptureRequest request(int durationSec) {
    CaptureRequest r;
    r.band = "2.4";
    r.channel = 6;
    r.widthMhz = 20;
    r.durationSec = durationSec;
    return r;
}

std::shared_ptr<HelperService> systemdServiceOnStandIns(const std::filesystem::path& dir) {
    return makeSystemdHelperService(dir / "systemctl", "ferrowave-capture-helper.socket", dir / "ferrowave-register-helper",
                                    dir / "pkexec", dir / "pkcheck");
}

}  // namespace ferrowave::test
