// Reliability of the running program's bridge: sustained load, slow and silent peers, and
// running out of descriptors. Every phase is bounded in time and talks only to 127.0.0.0/8.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int countEntries(const std::string& dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// User plus system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    return utime + stime;
}

// A connection from a chosen loopback source address, so that many short connections do not
// exhaust one address's ephemeral ports.
int connectFrom(in_addr_t source, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = source;
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool healthFrom(in_addr_t source, std::uint16_t port) {
    int fd = connectFrom(source, port);
    if (fd < 0) return false;
    std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[1024];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return raw.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && raw.find("{\"bridge\":\"ok\"}") != std::string::npos;
}

struct Program {
    std::uint16_t port = test::freeLoopbackPort();
    test::TempDir home;
    std::unique_ptr<test::ChildProcess> child;

    explicit Program(std::vector<std::string> prefix = {}) {
        std::vector<std::string> argv = prefix;
        for (auto& arg : test::ferrowaveCommand(port, test::freeLoopbackPort())) argv.push_back(std::move(arg));
        child = std::make_unique<test::ChildProcess>(argv, test::ferrowaveEnvironment(home.path()));
    }
    std::string proc(const char* what) const { return "/proc/" + std::to_string(child->pid()) + "/" + what; }
    int threads() const { return countEntries(proc("task")); }
    int fds() const { return countEntries(proc("fd")); }
};

// Waits until pred() holds, polling; false when the time-out passes first.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return pred();
}

TEST(Reliability, SixtyFourClientsForTenSecondsThenBackToIdle) {
    Program p;
    ASSERT_TRUE(test::waitForPort(p.port, 15s));
    ASSERT_TRUE(healthFrom(htonl(INADDR_LOOPBACK), p.port));
    // The probe connection of waitForPort sends nothing and is dropped after the read time-out.
    std::this_thread::sleep_for(3s);
    const int idleThreads = p.threads(), idleFds = p.fds();

    std::atomic<long> ok{0}, failed{0};
    const auto end = Clock::now() + 10s;
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) {
        clients.emplace_back([&, i] {
            in_addr_t source = htonl(INADDR_LOOPBACK + 1 + static_cast<in_addr_t>(i));  // 127.0.0.2 ...
            while (Clock::now() < end) (healthFrom(source, p.port) ? ok : failed)++;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(ok, 1000);
    std::cout << "served " << ok << " requests in 10 s from 64 clients\n";

    EXPECT_TRUE(eventually([&] { return p.threads() <= idleThreads; }, 10s))
        << "threads " << p.threads() << " idle " << idleThreads;
    EXPECT_TRUE(eventually([&] { return p.fds() <= idleFds; }, 10s)) << "fds " << p.fds() << " idle " << idleFds;
}

constexpr auto kSlowPeerBound = 3s;

TEST(Reliability, SlowAndSilentPeersDoNotStopOthersAndAreClosed) {
    Program p;
    ASSERT_TRUE(test::waitForPort(p.port, 15s));
    std::vector<int> slow;
    for (int i = 0; i < 24; ++i) slow.push_back(test::connectLoopback(p.port));
    std::atomic<bool> stop{false};
    // Half of them trickle one byte a second, the other half send nothing at all.
    std::thread trickler([&] {
        while (!stop) {
            for (std::size_t i = 0; i < slow.size(); i += 2) ::send(slow[i], "G", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(1s);
        }
    });
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) {
        auto t0 = Clock::now();
        EXPECT_TRUE(healthFrom(htonl(INADDR_LOOPBACK), p.port));
        // Served long before the slow peers' request deadline, so nobody waited for them to be
        // dropped; the margin allows for one SYN retransmission while the short accept queue is full.
        EXPECT_LT(Clock::now() - t0, kSlowPeerBound);
    }
    // Every slow peer is closed by the server, without an answer, within the request bound.
    for (int fd : slow) {
        pollfd pfd{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + 8s - Clock::now());
        ASSERT_EQ(::poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0))), 1);
        char c;
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    }
    stop = true;
    trickler.join();
    for (int fd : slow) ::close(fd);
}

TEST(Reliability, OutOfDescriptorsTheAcceptLoopBacksOffAndRecovers) {
    if (::geteuid() != 0 && ::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not available";
    Program p({"/usr/bin/prlimit", "--nofile=48:48", "--"});
    ASSERT_TRUE(test::waitForPort(p.port, 15s)) << p.child->errors();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(healthFrom(htonl(INADDR_LOOPBACK), p.port));

    // Hold more connections than the program has descriptors left, all at once and trickling,
    // so that the server keeps them until its request deadline.
    std::vector<int> holders;
    for (int i = 0; i < 60; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(p.port);
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
        holders.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        while (!stop) {
            for (int fd : holders) ::send(fd, "G", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(400ms);
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } join{stop, trickler};
    ASSERT_TRUE(eventually([&] { return p.fds() >= 46; }, 2s)) << "the program never ran out of descriptors: " << p.fds();
    const long ticksBefore = cpuTicks(p.child->pid());
    std::this_thread::sleep_for(2s);
    const long ticksUsed = cpuTicks(p.child->pid()) - ticksBefore;
    const long hz = ::sysconf(_SC_CLK_TCK);
    // A loop that retries at once burns a good part of a core here; backing off uses next to none.
    EXPECT_LT(ticksUsed, hz / 10) << "the process used " << ticksUsed << " ticks in 2 s";

    stop = true;
    trickler.join();
    for (int fd : holders) ::close(fd);
    holders.clear();
    EXPECT_TRUE(eventually([&] { return healthFrom(htonl(INADDR_LOOPBACK), p.port); }, 15s));
    EXPECT_TRUE(p.child->running());
}

}  // namespace
}  // namespace ferrowave
