#include "app/measure/MeasureProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/Utf8.h"

extern char** environ;

namespace ferrowave {

namespace {

using Clock = std::chrono::steady_clock;

// Grace after the kill for the child to be reaped before a background reaper takes over.
constexpr std::chrono::milliseconds kKillGrace{200};
// Without a process descriptor the child's end is noticed by polling this often.
constexpr int kFallbackPollMs = 10;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    return -1;
#endif
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (extra.count(name) == 0) env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Reaps the child; true once it is reaped (or was reaped by someone else).
bool reapNow(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno == EINTR) continue;
        return true;  // ECHILD: the child is gone already (SIGCHLD ignored)
    }
}

// Reads what the pipe holds now. Answers false at end of file.
bool drain(int fd, std::string& out, bool& overflow) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (out.size() + static_cast<std::size_t>(n) > kMaxMeasureProcessOutput) {
                overflow = true;
                return true;
            }
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return true;  // EAGAIN: nothing more for now
    }
}

int millisUntil(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 60000 ? 60000 : static_cast<int>(left);
}

// Waits for the child's end until the deadline, reading its output meanwhile (when `pipe` is
// open). True once the child is reaped.
bool waitForChild(pid_t pid, int pidfd, int pipe, Clock::time_point deadline, std::string& out, bool& overflow,
                  bool& pipeOpen) {
    for (;;) {
        if (reapNow(pid)) return true;
        if (overflow) return false;
        const int left = millisUntil(deadline);
        if (left == 0) return false;
        pollfd fds[2];
        nfds_t count = 0;
        if (pipeOpen && pipe >= 0) fds[count++] = {pipe, POLLIN, 0};
        if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
        const int wait = pidfd >= 0 ? left : std::min(left, kFallbackPollMs);
        int rc = ::poll(fds, count, wait);
        if (rc < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kFallbackPollMs)));
            continue;
        }
        if (pipeOpen && pipe >= 0 && rc > 0 && fds[0].revents != 0) pipeOpen = drain(pipe, out, overflow);
    }
}

}  // namespace

std::optional<std::string> findExecutable(const std::vector<std::string>& candidates) {
    for (const auto& c : candidates) {
        struct stat st {};
        if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0) return c;
    }
    return std::nullopt;
}

std::optional<std::string> measureProcess(const std::string& path, const std::vector<std::string>& arguments,
                                          std::int64_t timeoutMs,
                                          const std::map<std::string, std::string>& extraEnvironment) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    Fd readEnd(pipeFds[0]);
    Fd writeEnd(pipeFds[1]);

    std::vector<std::string> argvStrings;
    argvStrings.push_back(path);
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointers(argvStrings);
    std::vector<std::string> envStrings = environmentWith(extraEnvironment);
    std::vector<char*> envp = pointers(envStrings);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    // Its own process group, so a time-out kills whatever the tool started too; no signal mask
    // or ignored SIGPIPE inherited from the application.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    const auto launched = Clock::now();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    writeEnd.reset();
    if (spawned != 0) return std::nullopt;

    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
    Fd pidfd(pidfdOpen(pid));

    std::string output;
    bool overflow = false;
    bool pipeOpen = true;
    const auto deadline = launched + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    if (waitForChild(pid, pidfd.get(), readEnd.get(), deadline, output, overflow, pipeOpen)) {
        // What the child wrote before it ended is in the pipe; a descendant that still holds
        // the pipe open is not waited for.
        if (pipeOpen) drain(readEnd.get(), output, overflow);
        if (overflow || !isValidUtf8(output)) return std::nullopt;
        return output;
    }

    // Out of time (or of room): the child is not reaped yet, so its process group id still
    // names our child's group.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    std::string ignored;
    bool ignoredOverflow = false;
    bool ignoredPipe = false;
    if (!waitForChild(pid, pidfd.get(), -1, Clock::now() + kKillGrace, ignored, ignoredOverflow, ignoredPipe)) {
        auto reap = [pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        };
        try {
            std::thread(reap).detach();
        } catch (const std::system_error&) {
            reap();  // no thread to be had: wait here rather than leave a zombie or throw
        }
    }
    return std::nullopt;
}

}  // namespace ferrowave
