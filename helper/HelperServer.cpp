#include "helper/HelperServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "helper/client/Wire.h"

namespace ferrowave::helper {

namespace {

using Clock = std::chrono::steady_clock;
using capture::Method;
using capture::UniqueFd;

constexpr int kSendTimeoutSec = 5;

bool fitsInt(std::int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

// Connection count and the pending idle exit, shared by the main loop and connection threads.
struct Shared {
    std::mutex lock;
    std::int64_t connections = 0;
    // Connections by the user that holds them.
    std::map<uid_t, std::int64_t> byUser;
    std::optional<Clock::time_point> idleDeadline;
    int wakeWrite = -1;

    void wake() {
        char b = 1;
        [[maybe_unused]] auto n = ::write(wakeWrite, &b, 1);
    }
};

void connectionClosed(CaptureEngine& engine, Shared& shared, const HelperSettings& settings, uid_t user) {
    // A client that leaves while a capture runs ends it, whoever else is still connected.
    engine.stop(engine.isRunning());
    {
        std::lock_guard guard(shared.lock);
        shared.connections = std::max<std::int64_t>(0, shared.connections - 1);
        if (auto held = shared.byUser.find(user); held != shared.byUser.end() && --held->second <= 0)
            shared.byUser.erase(held);
        if (shared.connections == 0) shared.idleDeadline = Clock::now() + settings.idleExit;
    }
    shared.wake();
}

void serveConnection(CaptureEngine& engine, Shared& shared, const HelperSettings& settings, UniqueFd fd, uid_t user) {
    timeval tv{kSendTimeoutSec, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int messageTimeout = static_cast<int>(settings.messageTimeout.count());
    // The first message is due as soon as a client connects (the application asks for the
    // version at once): a connection that stays silent would hold a place for ever, and sixteen
    // of them would shut everyone else out. Between later messages a client may idle.
    for (int idle = messageTimeout;; idle = -1) {
        capture::Incoming in;
        auto st = capture::readMessage(fd.get(), in, idle, messageTimeout, 1);
        if (st != capture::ReadStatus::message) break;
        auto request = capture::decodeRequest(in.body, in.descriptors.size());
        if (!request) break;
        int descriptor = in.descriptors.empty() ? -1 : in.descriptors.front().get();
        std::string reply = handleRequest(engine, *request, descriptor);
        in.descriptors.clear();
        if (!capture::sendMessage(fd.get(), reply)) break;
    }
    fd.reset();
    connectionClosed(engine, shared, settings, user);
}

void terminateAfterRestore(CaptureEngine& engine, const HelperSettings& settings) {
    engine.stop(false);
    const auto deadline = Clock::now() + settings.terminationWait;
    std::thread([&engine, deadline] {
        while (engine.isRunning() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A capture that did not end has not given the interface back: undo what the marker
        // says it changed (station mode, NetworkManager, power), as after a crash.
        if (engine.isRunning()) engine.restoreFromMarker();
        else engine.ensurePowerOn();
        ::_exit(0);
    }).detach();
}

// Tells a client the helper does not serve why, then lets the connection go. The answer is one
// short frame into an empty socket buffer; a peer that never reads cannot hold us.
void refuse(UniqueFd fd, const std::string& text) {
    timeval tv{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    capture::sendMessage(fd.get(), capture::encodeRefusal(text));
}

std::string groupRefusal(int fd, const HelperSettings& settings) {
    auto cred = capture::peerCredentials(fd);
    return capture::refusalMessage(settings.groupName, cred ? std::optional<uid_t>(cred->uid) : std::nullopt);
}

// The lines about connections the program check closed: a few in a window that begins with the
// first of them, then one line at the window's end with the number left out. Another program
// that connects in a loop would otherwise write a line for each connection, thousands a second,
// and push the helper's own lines past journald's rate limit. Used by the accepting thread alone.
class NoteBudget {
public:
    explicit NoteBudget(std::chrono::milliseconds window) : window_(window) {}

    // True when a line may be written now; otherwise it is counted as left out.
    bool take(Clock::time_point now) {
        flushIfDue(now);
        if (written_ == 0 && leftOut_ == 0) windowEnd_ = now + window_;
        if (written_ < kNotesPerWindow) {
            ++written_;
            return true;
        }
        ++leftOut_;
        return false;
    }
    // When the line with the count is due; nothing while none was left out.
    std::optional<Clock::time_point> due() const {
        if (leftOut_ == 0) return std::nullopt;
        return windowEnd_;
    }
    // At the window's end: the count of lines left out, if any, and a fresh window.
    void flushIfDue(Clock::time_point now) {
        if (written_ == 0 || now < windowEnd_) return;
        if (leftOut_ > 0)
            std::fprintf(stderr, "FerrowaveCaptureHelper: %lld more connections closed by the program check were not noted\n",
                         leftOut_);
        written_ = 0;
        leftOut_ = 0;
    }

private:
    std::chrono::milliseconds window_;
    Clock::time_point windowEnd_{};
    int written_ = 0;  // in the window that ends at windowEnd_; 0: no window open
    long long leftOut_ = 0;
};

// The second check: the peer runs the installed application. One that ran it and whose file an
// upgrade has since replaced is told to start it again; any other program hears nothing, since
// what it lacks is no business of whoever runs it. Both are noted for the administrator.
bool passesProgramCheck(UniqueFd& fd, const HelperSettings& settings, NoteBudget& notes) {
    const std::string why = capture::checkPeer(fd.get(), settings.client);
    if (why.empty()) return true;
    auto cred = capture::peerCredentials(fd.get());
    const long pid = cred ? static_cast<long>(cred->pid) : -1L;
    const long uid = cred ? static_cast<long>(cred->uid) : -1L;
    const bool note = notes.take(Clock::now());
    if (capture::peerProgramReplaced(fd.get(), settings.client)) {
        if (note)
            std::fprintf(stderr, "FerrowaveCaptureHelper: refused pid %ld (uid %ld): %s was updated while it ran\n", pid,
                         uid, settings.client.executable.c_str());
        refuse(std::move(fd), std::string(capture::kReplacedProgramRefusal));
    } else if (note) {
        std::fprintf(stderr, "FerrowaveCaptureHelper: closed a connection of pid %ld (uid %ld): %s\n", pid, uid,
                     why.c_str());
    }
    return false;
}

}  // namespace

int bindListener(const std::filesystem::path& path, std::optional<gid_t> group) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.empty() || p.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
        // Only a stale socket of an earlier run is cleared away, never any other file.
        if (!S_ISSOCK(st.st_mode)) return -1;
        ::unlink(p.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Born 0660 and ours: no moment in which others may connect, and no chmod by path after the
    // fact (that would follow a link put in its place). Only this thread runs at this point.
    const mode_t mask = ::umask(0117);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(mask);
    if (bound != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    // lchown changes the entry itself, never what a link points to. Without the group the
    // socket stays root's alone.
    if (group && ::lchown(p.c_str(), static_cast<uid_t>(-1), *group) != 0)
        std::fprintf(stderr, "FerrowaveCaptureHelper: cannot give %s to group %u: %s\n", p.c_str(),
                     static_cast<unsigned>(*group), std::strerror(errno));
    return fd;
}

std::string handleRequest(CaptureEngine& engine, const capture::Request& request, int descriptor) {
    Json values = Json::array();
    switch (request.method) {
        case Method::helperVersion: values.push_back(capture::kProtocolVersion); break;
        case Method::startCapture: {
            const auto& a = request.start;
            // Values that do not fit the request's fields break the rules like any other.
            if (!fitsInt(a.channel) || !fitsInt(a.widthMhz) || !fitsInt(a.durationSec)) {
                values.push_back(HelperErrorCode::invalidRequest);
                break;
            }
            CaptureRequest r{a.band, static_cast<int>(a.channel), static_cast<int>(a.widthMhz),
                             static_cast<int>(a.durationSec), a.maxBytes};
            auto answer = engine.start(r, descriptor, a.previousSSID, a.previousBSSID);
            values.push_back(answer ? Json(*answer) : Json(nullptr));
            break;
        }
        case Method::stopCapture: engine.stop(false); break;
        case Method::status: values.push_back(engine.status()); break;
        case Method::restoreWiFi: values.push_back(engine.restoreWiFi()); break;
        case Method::acknowledgeRecovery: engine.acknowledgeRecovery(); break;
    }
    return capture::encodeReply(request.method, values);
}

int inheritedListenerFromSystemd() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr) return -1;
    if (std::strtol(pid, nullptr, 10) != static_cast<long>(::getpid()) || std::strtol(fds, nullptr, 10) < 1)
        return -1;
    constexpr int kFirst = 3;  // SD_LISTEN_FDS_START
    ::fcntl(kFirst, F_SETFD, FD_CLOEXEC);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return kFirst;
}

void blockTerminationSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int serve(CaptureEngine& engine, const HelperSettings& settings) {
    int listener = settings.inheritedListener >= 0 ? settings.inheritedListener
                                                   : bindListener(settings.socketPath, settings.group);
    if (listener < 0) return 1;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    int sig = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    int wake[2];
    if (sig < 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    auto shared = std::make_shared<Shared>();
    shared->wakeWrite = wake[1];
    NoteBudget notes(settings.noteWindow);

    for (;;) {
        std::optional<Clock::time_point> wakeAt = notes.due();
        {
            std::lock_guard guard(shared->lock);
            if (shared->idleDeadline && (!wakeAt || *shared->idleDeadline < *wakeAt)) wakeAt = shared->idleDeadline;
        }
        int timeout = -1;
        if (wakeAt) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - Clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
        }
        pollfd p[3] = {{listener, POLLIN, 0}, {sig, POLLIN, 0}, {wake[0], POLLIN, 0}};
        int rc = ::poll(p, 3, timeout);
        if (rc < 0 && errno != EINTR) return 1;
        notes.flushIfDue(Clock::now());

        bool fire = false;
        {
            std::lock_guard guard(shared->lock);
            if (shared->idleDeadline && Clock::now() >= *shared->idleDeadline) {
                shared->idleDeadline.reset();
                fire = true;
            }
        }
        // With a capture still running the helper stays, stranded, until the next client
        // comes and goes or SIGTERM arrives.
        if (fire && !engine.isRunning()) ::_exit(0);

        if (rc <= 0) continue;
        if (p[2].revents & POLLIN) {
            char drain[64];
            while (::read(wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (p[1].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(sig, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) terminateAfterRestore(engine, settings);
        }
        if (p[0].revents & POLLIN) {
            UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd) {
                // Out of descriptors or similar: let the next round try again without spinning.
                if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            {
                // Past the bound a connection is closed at once, before any thread or check.
                std::lock_guard guard(shared->lock);
                if (shared->connections >= kMaxConnections) continue;
            }
            // Root and the group's members, by the credentials the kernel took at connect:
            // the boundary. Anyone else is told so and hears nothing more.
            if (!capture::checkMembership(fd.get(), settings.group).empty()) {
                std::string text = groupRefusal(fd.get(), settings);
                refuse(std::move(fd), text);
                continue;
            }
            // The installed application, by device and inode: a second check, not a boundary.
            if (!passesProgramCheck(fd, settings, notes)) continue;
            auto cred = capture::peerCredentials(fd.get());
            if (!cred) continue;
            const uid_t user = cred->uid;
            {
                // One user's share is full: closed like a connection past the bound.
                std::lock_guard guard(shared->lock);
                auto held = shared->byUser.find(user);
                if (user != 0 && held != shared->byUser.end() && held->second >= kMaxConnectionsPerUser) continue;
                ++shared->connections;
                ++shared->byUser[user];
                shared->idleDeadline.reset();
            }
            try {
                std::thread([&engine, shared, &settings, user, f = std::move(fd)]() mutable {
                    serveConnection(engine, *shared, settings, std::move(f), user);
                }).detach();
            } catch (const std::system_error&) {
                connectionClosed(engine, *shared, settings, user);
            }
        }
    }
}

}  // namespace ferrowave::helper
