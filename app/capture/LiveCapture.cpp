// The controller's live services: timers on a thread of their own, the socket link to the
// helper on a worker thread, systemctl, the current Wi-Fi client.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "app/capture/CaptureServices.h"
#include "app/capture/RecordingWindowModel.h"
#include "helper/client/CaptureClient.h"
#include "platform/executor/MainExecutor.h"
#include "platform/process/Process.h"

namespace ferrowave {

namespace fs = std::filesystem;

namespace {

// Pending timers sit in a map ordered by steady-clock due time and then id, so two timers due at
// the same instant fire in scheduling order and a wall-clock change moves none of them. One thread
// takes each due timer and posts it to the main executor; handedOver_ and cancelled_ let a cancel
// still stop a timer after that hand-off.
class SystemCaptureClock final : public CaptureClock {
public:
    // thread_ is declared last among the members, so the mutex, map, sets and flags are
    // constructed before run() starts using them.
    SystemCaptureClock() : thread_([this] { run(); }) {}
    // Timers not yet due when the clock is destroyed are dropped, never run.
    ~SystemCaptureClock() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    std::uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        // next_ starts at 0 and is incremented before use, so the first id is 1 and 0 is never
        // handed out; the notify wakes run() in case this timer is due before the one it waits
        // for.
        std::uint64_t id = ++next_;
        timers_.emplace(std::make_pair(std::chrono::steady_clock::now() + delay, id), std::move(fn));
        cv_.notify_all();
        return id;
    }
    void cancel(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        // A linear scan, because the map is keyed by due time rather than by id.
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (it->first.second == id) {
                timers_.erase(it);
                return;
            }
        // Already handed to the main thread: it must still not run.
        if (handedOver_.count(id)) cancelled_.insert(id);
    }

private:
    // Waits without a deadline while nothing is pending, else until the earliest due time; after
    // each wake-up it checks stop_ and the earliest entry again, since schedule or cancel may have
    // changed them.
    void run() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (timers_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto due = timers_.begin()->first.first;
            if (std::chrono::steady_clock::now() < due) {
                cv_.wait_until(lock, due);
                continue;
            }
            auto id = timers_.begin()->first.second;
            auto fn = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            // Marked before the lock is released, so a cancel arriving between now and the main
            // thread's run still finds the id and records it.
            handedOver_.insert(id);
            // Unlocked while posting, so schedule and cancel are not held up and the posted task
            // can take the mutex itself.
            lock.unlock();
            try {
                mainExecutor().post([this, id, fn = std::move(fn)] {
                    {
                        std::lock_guard l(mutex_);
                        handedOver_.erase(id);
                        // A cancel after the hand-off left the id in cancelled_; erasing it here
                        // both skips fn and keeps the set from growing.
                        if (cancelled_.erase(id)) return;
                    }
                    // fn runs outside the mutex, so it may schedule or cancel timers itself.
                    fn();
                });
            } catch (const std::exception&) {
                // The program is ending and its main thread is gone.
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, std::function<void()>> timers_;
    std::set<std::uint64_t> handedOver_, cancelled_;
    std::uint64_t next_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// One worker thread owns the client; calls run in the order they were sent.
class SocketHelperLink final : public HelperLink, public std::enable_shared_from_this<SocketHelperLink> {
public:
    explicit SocketHelperLink(HelperEndpoint e) : endpoint_(std::move(e)) {}

    // connect, disconnect and send only queue work; client_ and connectError_ are touched only
    // inside queued tasks, run by one worker at a time, so these calls take effect in the order
    // they were made.
    void connect() override {
        enqueue([this] {
            // A link that already has a client keeps it.
            if (!client_) open();
        });
    }
    void disconnect() override {
        enqueue([this] { client_.reset(); });
    }
    void send(HelperCall call, std::function<void(HelperOutcome)> done) override {
        enqueue([this, call = std::move(call), done = std::move(done)] {
            HelperOutcome out = perform(call);
            // The descriptor is closed after perform, whatever the outcome; done then runs on the
            // worker thread, before the next queued task starts.
            if (call.descriptor >= 0) ::close(call.descriptor);
            done(std::move(out));
        });
    }

private:
    void open() {
        std::string error;
        client_ = capture::CaptureClient::connect(endpoint_.socket, {endpoint_.executable, endpoint_.uid}, &error);
        // Set on every open, a successful one too; it is read only while client_ is null, and an
        // empty error from a failed connect becomes the generic text.
        connectError_ = error.empty() ? "The recording helper could not be reached." : error;
    }

    // The helper closed the connection while it was idle (it ended, or it was restarted between
    // recordings): the call goes out on a new connection, as the first message to a helper that
    // is not running starts it. Calls under way when a helper ends still fail.
    void reopenIfInterrupted() {
        if (client_ && client_->interrupted()) {
            client_.reset();
            open();
        }
    }

    HelperOutcome perform(const HelperCall& call) {
        using capture::Method;
        // Checked at each call rather than at connect, so only a connection found interrupted at
        // the moment of sending is replaced.
        reopenIfInterrupted();
        if (!client_)
            return {std::nullopt, connectError_.empty() ? "The recording helper is not connected." : connectError_, true};
        std::optional<Json> reply;
        // A power cycle takes the radio several seconds; everything else answers at once.
        client_->setReplyTimeout(call.method == Method::restoreWiFi ? std::chrono::seconds(25) : std::chrono::seconds(12));
        // Each reply becomes a JSON array of the call's return values: empty for stopCapture and
        // acknowledgeRecovery, one element otherwise; for startCapture an empty inner optional
        // becomes null.
        switch (call.method) {
            case Method::helperVersion:
                if (auto v = client_->helperVersion()) reply = Json::array({*v});
                break;
            case Method::startCapture:
                if (auto r = client_->startCapture(call.start, call.descriptor))
                    reply = Json::array({*r ? Json(**r) : Json(nullptr)});
                break;
            case Method::stopCapture:
                if (client_->stopCapture()) reply = Json::array();
                break;
            case Method::status:
                if (auto s = client_->status()) reply = Json::array({*s});
                break;
            case Method::restoreWiFi:
                if (auto b = client_->restoreWiFi()) reply = Json::array({*b});
                break;
            case Method::acknowledgeRecovery:
                if (client_->acknowledgeRecovery()) reply = Json::array();
                break;
        }
        if (!reply) {
            // Any call without a reply drops the client; later calls then return unreachable with
            // this text until connect() opens a new connection.
            client_.reset();
            connectError_ = "The recording helper did not answer.";
            return {std::nullopt, connectError_};
        }
        return {std::move(reply), {}};
    }

    void enqueue(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        // running_ allows only one drain loop at a time, which keeps the tasks in order.
        if (!running_) {
            running_ = true;
            // The worker keeps the link alive while a call may still be under way.
            std::thread([self = shared_from_this()] { self->drain(); }).detach();
        }
    }
    void drain() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                // running_ is cleared under the same lock as the empty check, so a task enqueued
                // right after sees running_ false and starts a new worker.
                if (queue_.empty()) {
                    running_ = false;
                    return;
                }
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            // Tasks run without the lock, so a done callback that sends again only queues its call
            // instead of blocking on the mutex.
            task();
        }
    }

    HelperEndpoint endpoint_;
    std::unique_ptr<capture::CaptureClient> client_;
    std::string connectError_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool running_ = false;
};

// Returns PRETTY_NAME's value with one pair of enclosing double quotes removed:
// PRETTY_NAME="Example OS 1" gives Example OS 1. Without the file or the key, Linux.
std::string readOSVersion() {
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            // 12 is the length of "PRETTY_NAME=".
            std::string v = line.substr(12);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return "Linux";
}

// A variable set to the empty string counts as unset.
const char* setting(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

std::shared_ptr<CaptureClock> makeSystemCaptureClock() { return std::make_shared<SystemCaptureClock>(); }

HelperEndpoint configuredHelperEndpoint() {
    HelperEndpoint e{capture::CaptureClient::installedSocketPath(), capture::CaptureClient::installedHelper().executable,
                     capture::CaptureClient::installedHelper().uid};
    if (auto v = setting("FERROWAVE_HELPER_SOCKET")) e.socket = v;
    if (auto v = setting("FERROWAVE_HELPER_EXECUTABLE")) e.executable = v;
    // strtoul reads decimal digits; text that does not start with a number gives uid 0.
    if (auto v = setting("FERROWAVE_HELPER_UID")) e.uid = static_cast<uid_t>(std::strtoul(v, nullptr, 10));
    return e;
}

std::shared_ptr<HelperLink> makeSocketHelperLink(HelperEndpoint endpoint) {
    return std::make_shared<SocketHelperLink>(std::move(endpoint));
}

CaptureEnvironment CaptureEnvironment::live() {
    CaptureEnvironment env;
    env.clock = makeSystemCaptureClock();
    // Each background job gets a detached thread of its own.
    env.background = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
    auto endpoint = configuredHelperEndpoint();
    env.helper = makeSocketHelperLink(endpoint);
    const char* systemctl = setting("FERROWAVE_SYSTEMCTL");
    const char* registerProgram = setting("FERROWAVE_REGISTER_PROGRAM");
    const char* pkexec = setting("FERROWAVE_PKEXEC");
    const char* pkcheck = setting("FERROWAVE_PKCHECK");
    // An unset pkexec or pkcheck setting passes an empty path, which tells the service to look the
    // program up itself.
    env.service = makeSystemdHelperService(systemctl ? systemctl : "/usr/bin/systemctl", "ferrowave-capture-helper.socket",
                                           registerProgram ? registerProgram : installedRegisterProgram(),
                                           pkexec ? pkexec : "", pkcheck ? pkcheck : "");
    env.wifi = [] { return wifi::currentWiFi(); };
    // Only whether the helper's executable is a regular file; an error while checking counts as
    // absent.
    env.helperBundlePresent = [exe = endpoint.executable] {
        std::error_code ec;
        return fs::is_regular_file(exe, ec);
    };
    // The helper serves only the installed program; any other copy could never record. The
    // installed program replaced by an update while it runs reads "<path> (deleted)": it is still
    // that program, and the helper itself tells it to start again.
    const char* installedApp = setting("FERROWAVE_INSTALLED_APP");
    // For "/opt/app/bin/app (deleted)" the suffix is cut, leaving "/opt/app/bin/app" to compare
    // with the installed path; a failed read of /proc/self/exe counts as a move being required.
    env.moveRequired = [installed = fs::path(installedApp ? installedApp : FERROWAVE_APP_EXECUTABLE)] {
        std::error_code ec;
        std::string self = fs::read_symlink("/proc/self/exe", ec).string();
        constexpr std::string_view kReplaced = " (deleted)";
        if (self.size() > kReplaced.size() && self.compare(self.size() - kReplaced.size(), kReplaced.size(), kReplaced) == 0)
            self.resize(self.size() - kReplaced.size());
        return ec || fs::path(self) != installed;
    };
    env.openWiFiSettings = [] {
        if (auto command = installedWiFiSettingsCommand()) {
            ProcessOptions o;
            // 24 * 3600 * 1000 ms is one day; the first element of the command is the program and
            // the rest its arguments, and nothing runs when no command is found.
            o.timeoutMs = 24 * 3600 * 1000;
            runProcess(command->front(), {command->begin() + 1, command->end()}, o);
        }
    };
#ifdef FERROWAVE_VERSION
    // Without FERROWAVE_VERSION at build time appVersion stays empty.
    env.appVersion = FERROWAVE_VERSION;
#endif
    env.osVersion = readOSVersion();
    return env;
}

}  // namespace ferrowave
