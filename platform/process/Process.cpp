#include "platform/process/Process.h"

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
    void adopt(int fd) {
        reset();
        fd_ = fd;
    }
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

// Reaps the child; true once it is reaped (or was reaped by someone else, leaving `status` -1).
bool reapNow(pid_t pid, int& status) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno == EINTR) continue;
        status = -1;
        return true;  // ECHILD: the child is gone already (SIGCHLD ignored)
    }
}

// Reads what the pipe holds now. Answers false at end of file.
bool drain(int fd, std::string& out, std::size_t limit, bool& overflow) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (out.size() + static_cast<std::size_t>(n) > limit) {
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

// One output pipe of the child and what has been read from it.
struct Stream {
    int fd = -1;
    std::string* out = nullptr;
    bool open = false;
};

// Waits for the child's end until the deadline, reading its output meanwhile. True once the child
// is reaped; its wait status is then in `status`.
bool waitForChild(pid_t pid, int pidfd, Stream* streams, std::size_t streamCount, std::size_t limit,
                  Clock::time_point deadline, bool& overflow, int& status) {
    for (;;) {
        if (reapNow(pid, status)) return true;
        if (overflow) return false;
        const int left = millisUntil(deadline);
        if (left == 0) return false;
        pollfd fds[3];
        Stream* owners[3] = {};
        nfds_t count = 0;
        for (std::size_t i = 0; i < streamCount; ++i) {
            if (streams[i].open) {
                owners[count] = &streams[i];
                fds[count++] = {streams[i].fd, POLLIN, 0};
            }
        }
        if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
        const int wait = pidfd >= 0 ? left : std::min(left, kFallbackPollMs);
        int rc = ::poll(fds, count, wait);
        if (rc < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kFallbackPollMs)));
            continue;
        }
        if (rc <= 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (owners[i] != nullptr && fds[i].revents != 0) {
                owners[i]->open = drain(owners[i]->fd, *owners[i]->out, limit, overflow);
            }
        }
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

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
    ProcessResult result;
    int outFds[2];
    if (::pipe2(outFds, O_CLOEXEC) != 0) return result;
    Fd outRead(outFds[0]);
    Fd outWrite(outFds[1]);
    Fd errRead, errWrite;
    if (options.separateErrorOutput) {
        int errFds[2];
        if (::pipe2(errFds, O_CLOEXEC) != 0) return result;
        errRead.adopt(errFds[0]);
        errWrite.adopt(errFds[1]);
    }

    std::vector<std::string> argvStrings;
    argvStrings.push_back(path);
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointers(argvStrings);
    std::vector<std::string> envStrings = environmentWith(options.extraEnvironment);
    std::vector<char*> envp = pointers(envStrings);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, options.separateErrorOutput ? errWrite.get() : outWrite.get(),
                                     STDERR_FILENO);
    // Its own process group, so a time-out kills whatever the tool started too; no signal mask
    // or ignored SIGPIPE inherited from the application. A session leader leads its group too (and
    // may not be moved into another), so a session of its own replaces the group.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    const short group = options.newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attr, static_cast<short>(group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    const auto launched = Clock::now();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    outWrite.reset();
    errWrite.reset();
    if (spawned != 0) return result;

    Stream streams[2];
    std::size_t streamCount = 0;
    for (auto [fd, out] : {std::pair{outRead.get(), &result.output}, std::pair{errRead.get(), &result.errorOutput}}) {
        if (fd < 0) continue;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        streams[streamCount++] = Stream{fd, out, true};
    }
    Fd pidfd(pidfdOpen(pid));

    bool overflow = false;
    int status = 0;
    const auto deadline = launched + std::chrono::milliseconds(options.timeoutMs > 0 ? options.timeoutMs : 0);
    if (waitForChild(pid, pidfd.get(), streams, streamCount, options.maxOutput, deadline, overflow, status)) {
        // What the child wrote before it ended is in the pipes; a descendant that still holds
        // a pipe open is not waited for.
        for (std::size_t i = 0; i < streamCount; ++i) {
            if (streams[i].open) drain(streams[i].fd, *streams[i].out, options.maxOutput, overflow);
        }
        if (overflow) {
            result.end = ProcessResult::End::outputTooLarge;
        } else if (status != -1 && WIFSIGNALED(status)) {
            result.end = ProcessResult::End::signalled;
        } else {
            result.end = ProcessResult::End::exited;
            result.exitCode = status == -1 ? -1 : WEXITSTATUS(status);
        }
        return result;
    }

    // Out of time (or of room): the child is not reaped yet, so its process group id still
    // names our child's group.
    result.end = overflow ? ProcessResult::End::outputTooLarge : ProcessResult::End::timedOut;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    bool ignoredOverflow = false;
    int ignoredStatus = 0;
    if (!waitForChild(pid, pidfd.get(), nullptr, 0, 0, Clock::now() + kKillGrace, ignoredOverflow, ignoredStatus)) {
        auto reap = [pid] {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        };
        try {
            std::thread(reap).detach();
        } catch (const std::system_error&) {
            reap();  // no thread to be had: wait here rather than leave a zombie or throw
        }
    }
    return result;
}

}  // namespace ferrowave
