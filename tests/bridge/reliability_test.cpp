// Reliability of the running program's bridge: sustained load, slow and silent peers, and
// running out of descriptors. Every phase is bounded in time and talks only to 127.0.0.0/8.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/Json.h"
#include "tests/bridge/RadioEnvironment.h"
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

int connectFrom(in_addr_t source, std::uint16_t port) {
    int rc = 0;
    int fd = test::connectFromLoopback(source, port, 0, rc);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// GET /health on a fresh connection from `source`, answered in full within `limit` of starting to
// connect (a dropped SYN, which is retried only after a second, fails a short limit).
bool healthWithin(std::uint16_t port, std::chrono::milliseconds limit, in_addr_t source = htonl(INADDR_LOOPBACK)) {
    const auto deadline = Clock::now() + limit;
    auto left = [&] {
        return static_cast<int>(std::max<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0));
    };
    int rc = 0;
    int fd = test::connectFromLoopback(source, port, SOCK_NONBLOCK, rc);
    pollfd out{fd, POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof err;
    if (::poll(&out, 1, left()) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(fd);
        return false;
    }
    std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[1024];
    for (;;) {
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, left()) != 1) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return raw.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && raw.find("{\"bridge\":\"ok\"}") != std::string::npos;
}

bool healthFrom(in_addr_t source, std::uint16_t port) { return healthWithin(port, 10s, source); }

struct Program {
    std::uint16_t port = test::freeLoopbackPort();
    test::TempDir home;
    std::unique_ptr<test::ChildProcess> child;

    explicit Program(std::vector<std::string> prefix = {}, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = prefix;
        for (auto& arg : test::ferrowaveCommand(port, test::freeLoopbackPort(), args)) argv.push_back(std::move(arg));
        child = std::make_unique<test::ChildProcess>(argv, test::ferrowaveEnvironment(home.path()));
    }
    std::string proc(const char* what) const { return "/proc/" + std::to_string(child->pid()) + "/" + what; }
    int threads() const { return countEntries(proc("task")); }
    int fds() const { return countEntries(proc("fd")); }
    // Resident size in KiB.
    long rss() const {
        std::ifstream in(proc("status"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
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

namespace ferrowave {
namespace {

void raiseDescriptorLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

in_addr_t loopbackSource(std::size_t i) { return htonl(INADDR_LOOPBACK + 1 + static_cast<in_addr_t>(i % 200)); }

// Slow peers kept up against the server by one thread, as a slow-request attack does: a third
// trickle their head a byte a second, a third send a head announcing 1024 bytes of body and
// trickle that, a third connect and stay silent. A peer the server drops comes back a moment later.
class SlowCrowd {
public:
    SlowCrowd(std::uint16_t port, std::size_t size) : port_(port), peers_(size) {
        thread_ = std::thread([this] { run(); });
    }
    ~SlowCrowd() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (Peer& p : peers_)
            if (p.fd >= 0) ::close(p.fd);
        peers_.clear();
    }
    long connects() const { return connects_; }
    long dropped() const { return dropped_; }

private:
    struct Peer {
        int fd = -1;
        bool started = false;  // the opening bytes are out
        Clock::time_point next{};
    };

    void open(std::size_t i, Peer& p) {
        int rc = 0;
        p.fd = test::connectFromLoopback(loopbackSource(i), port_, SOCK_NONBLOCK, rc);
        p.started = false;
        p.next = Clock::now() + 1s;
        ++connects_;
    }

    void drop(std::size_t i, Peer& p) {
        ::close(p.fd);
        p.fd = -1;
        ++dropped_;
        p.next = Clock::now() + std::chrono::milliseconds(300 + (i * 7) % 700);
    }

    void run() {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        const std::string opening[3] = {
            "GET /health HTTP/1.1\r\n" + host + "X-Slow: ",
            "POST /measure HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 1024\r\n\r\n",
            "",
        };
        std::vector<pollfd> fds;
        while (!stop_) {
            const auto now = Clock::now();
            fds.clear();
            for (std::size_t i = 0; i < peers_.size(); ++i) {
                Peer& p = peers_[i];
                if (p.fd < 0 && now >= p.next) open(i, p);
                fds.push_back(pollfd{p.fd, static_cast<short>(POLLIN | (p.started ? 0 : POLLOUT)), 0});
            }
            ::poll(fds.data(), fds.size(), 0);
            for (std::size_t i = 0; i < peers_.size(); ++i) {
                Peer& p = peers_[i];
                if (p.fd < 0) continue;
                const short ev = fds[i].revents;
                if (ev & (POLLIN | POLLHUP | POLLERR)) {
                    char c;
                    if (ev & (POLLHUP | POLLERR) || ::recv(p.fd, &c, 1, MSG_DONTWAIT) <= 0) {
                        drop(i, p);
                        continue;
                    }
                }
                if (!p.started && (ev & POLLOUT)) {
                    const std::string& first = opening[i % 3];
                    if (!first.empty()) ::send(p.fd, first.data(), first.size(), MSG_NOSIGNAL);
                    p.started = true;
                } else if (p.started && i % 3 != 2 && now >= p.next) {
                    if (::send(p.fd, "a", 1, MSG_NOSIGNAL) != 1) {
                        drop(i, p);
                        continue;
                    }
                    p.next = now + 1s;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    std::uint16_t port_;
    std::vector<Peer> peers_;
    std::atomic<bool> stop_{false};
    std::atomic<long> connects_{0}, dropped_{0};
    std::thread thread_;
};

TEST(Reliability, TwoThousandSlowPeersForThirtySecondsDoNotShutOutAPatientClient) {
    raiseDescriptorLimit();
    Program p;
    ASSERT_TRUE(test::waitForPort(p.port, 15s));
    std::this_thread::sleep_for(3s);  // the port probe's connection is dropped after the read time-out
    ASSERT_TRUE(healthWithin(p.port, 1s));
    const int idleThreads = p.threads(), idleFds = p.fds();

    int answered = 0, asked = 0, mostFds = 0;
    {
        SlowCrowd crowd(p.port, 2000);
        std::this_thread::sleep_for(3s);  // the crowd has filled every slot
        const auto end = Clock::now() + 30s;
        while (Clock::now() < end) {
            const auto next = Clock::now() + 300ms;
            ++asked;
            if (healthWithin(p.port, 1s)) ++answered;
            mostFds = std::max(mostFds, p.fds());
            std::this_thread::sleep_until(next);
        }
        std::cout << "patient client answered within 1 s: " << answered << " of " << asked << "; slow peers connected "
                  << crowd.connects() << " times and were dropped " << crowd.dropped() << " times; the program held up to "
                  << mostFds << " descriptors\n";
        // The crowd really pressed: the program sat at its connection bound.
        EXPECT_GE(mostFds, 128);
    }
    EXPECT_GE(answered * 10, asked * 9) << answered << " of " << asked;
    EXPECT_TRUE(p.child->running());

    EXPECT_TRUE(eventually([&] { return p.threads() <= idleThreads; }, 15s))
        << "threads " << p.threads() << " idle " << idleThreads;
    EXPECT_TRUE(eventually([&] { return p.fds() <= idleFds; }, 15s)) << "fds " << p.fds() << " idle " << idleFds;
    EXPECT_TRUE(healthWithin(p.port, 1s));
}

TEST(Reliability, ClientsThatNeverReadALargeScanHoldNeitherMemoryNorHealth) {
    raiseDescriptorLimit();
    test::TempDir dir;
    test::writeRadioEnvironment(dir.path() / "radio.json", 10000);
    Program p({}, {"--wifi-environment", (dir.path() / "radio.json").string()});
    ASSERT_TRUE(test::waitForPort(p.port, 15s)) << p.child->errors();
    const std::string scan = "GET /scan HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) + "\r\n\r\n";
    auto whole = test::sendRaw(p.port, scan, 60s);
    ASSERT_EQ(whole.status, 200);
    ASSERT_GT(whole.body.size(), 6'000'000u);
    ASSERT_TRUE(parseJson(whole.body).has_value());
    std::this_thread::sleep_for(3s);
    const int idleThreads = p.threads(), idleFds = p.fds();
    const long idleRss = p.rss();

    std::vector<int> greedy;
    for (std::size_t i = 0; i < 140; ++i) {
        int fd = connectFrom(loopbackSource(i), p.port);
        ASSERT_GE(fd, 0);
        ::send(fd, scan.data(), scan.size(), MSG_NOSIGNAL);
        greedy.push_back(fd);
    }
    long mostRss = 0;
    int asked = 0, answered = 0;
    const auto end = Clock::now() + 25s;  // beyond the time any of these answers may take
    while (Clock::now() < end) {
        const auto next = Clock::now() + 250ms;
        ++asked;
        if (healthWithin(p.port, 1s)) ++answered;
        mostRss = std::max(mostRss, p.rss());
        std::this_thread::sleep_until(next);
    }
    std::cout << "resident size idle " << idleRss / 1024 << " MiB, at most " << mostRss / 1024
              << " MiB with 140 clients not reading; /health answered within 1 s " << answered << " of " << asked << "\n";
    EXPECT_LE(mostRss, 512L * 1024);
    EXPECT_GE(answered * 10, asked * 9) << answered << " of " << asked;
    // The program has given up on every one of them by now: no answer outlives its send budget.
    EXPECT_TRUE(eventually([&] { return p.fds() <= idleFds; }, 5s)) << "fds " << p.fds() << " idle " << idleFds;
    for (int fd : greedy) ::close(fd);

    EXPECT_TRUE(eventually([&] { return p.threads() <= idleThreads; }, 15s))
        << "threads " << p.threads() << " idle " << idleThreads;
    EXPECT_TRUE(eventually([&] { return p.fds() <= idleFds; }, 15s)) << "fds " << p.fds() << " idle " << idleFds;
    EXPECT_TRUE(eventually([&] { return p.rss() <= idleRss + 64 * 1024; }, 15s))
        << "resident " << p.rss() / 1024 << " MiB, idle " << idleRss / 1024 << " MiB";
    EXPECT_TRUE(healthWithin(p.port, 1s));
}

}  // namespace
}  // namespace ferrowave
