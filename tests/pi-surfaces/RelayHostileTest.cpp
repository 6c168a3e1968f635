// The relay against hostile and heavy peers: sustained load on its status route, connections
// aborted at every stage, silent peers, a process out of descriptors, and a Pi whose answer is
// far too large. Everything runs on 127.0.0.0/8 and ends by itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/pi/WlanPiRelayServer.h"
#include "tests/pi-surfaces/SurfaceRig.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected socket to 127.0.0.1:port from the given loopback source, or -1. Distinct sources
// keep many short connections from using up one address's ephemeral ports.
int connectFrom(in_addr_t source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = source;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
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

// Sends the request on fd and reads until the server closes; the raw answer.
std::string talk(int fd, const std::string& request, int timeoutMs = 10000) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[2048];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return raw;
}

void abortive(int fd) {
    linger l{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

int openDescriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// User plus system time of this process in microseconds; needs no descriptor.
long cpuMicroseconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

long peakResidentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

class RelayHostile : public ::testing::Test {
protected:
    void SetUp() override {
        relay_ = std::make_unique<WlanPiRelayServer>(*rig_.bridge, 0, std::nullopt);
        ASSERT_TRUE(relay_->start());
        port_ = *relay_->boundPort();
        status_ = test::rawRequest("GET", "/api/wlanpi/v1/app-status", {{"Host", "127.0.0.1:" + std::to_string(port_)}});
    }
    bool statusServed(in_addr_t source = htonl(INADDR_LOOPBACK)) {
        const int fd = connectFrom(source, port_);
        if (fd < 0) return false;
        const auto raw = talk(fd, status_);
        return raw.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && raw.find(R"("app":"ok")") != std::string::npos;
    }

    test::SurfaceRig rig_;
    std::unique_ptr<WlanPiRelayServer> relay_;
    std::uint16_t port_ = 0;
    std::string status_;
};

TEST_F(RelayHostile, SixtyFourClientsForTenSecondsOnTheStatusRoute) {
    std::atomic<long> ok{0}, failed{0};
    const auto end = Clock::now() + 10s;
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) {
        clients.emplace_back([&, i] {
            const in_addr_t source = htonl(INADDR_LOOPBACK + 1 + static_cast<in_addr_t>(i));  // 127.0.0.2 ...
            while (Clock::now() < end) (statusServed(source) ? ok : failed)++;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(ok, 640);
    std::cout << "relay served " << ok << " status requests in 10 s from 64 clients\n";
    EXPECT_EQ(rig_.pi.requestCount(), 0u);  // the status route never asks the Pi
}

TEST_F(RelayHostile, AbortedAndSilentConnectionsLeaveItServing) {
    std::this_thread::sleep_for(200ms);
    const int idle = openDescriptors();
    const std::string half = status_.substr(0, status_.size() / 2);
    for (int i = 0; i < 300; ++i) {
        const int fd = connectFrom(htonl(INADDR_LOOPBACK + 1 + static_cast<in_addr_t>(i % 50)), port_);
        ASSERT_GE(fd, 0);
        if (i % 3 == 1) (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        if (i % 3 == 2) (void)::send(fd, status_.data(), status_.size(), MSG_NOSIGNAL);
        abortive(fd);
    }
    std::vector<int> silent;
    for (int i = 0; i < 16; ++i) silent.push_back(test::connectLoopback(port_));
    for (int i = 0; i < 20; ++i) {
        const auto started = Clock::now();
        EXPECT_TRUE(statusServed());
        EXPECT_LT(Clock::now() - started, 3s);
    }
    // The silent peers are closed by the relay, without an answer, once the request deadline passes.
    for (int fd : silent) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 8000), 1);
        char c;
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
        ::close(fd);
    }
    // Nothing is left behind: every aborted connection's descriptor went back.
    const auto deadline = Clock::now() + 8s;
    while (openDescriptors() > idle && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_LE(openDescriptors(), idle);
}

TEST_F(RelayHostile, OutOfDescriptorsItBacksOffAndRecovers) {
    ASSERT_TRUE(statusServed());
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(openDescriptors() + 24);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> hoard;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hoard.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    // One descriptor for the client: the relay has none left to accept it with.
    ::close(hoard.back());
    hoard.pop_back();
    const int client = test::connectLoopback(port_);
    ASSERT_GE(client, 0);
    (void)::send(client, status_.data(), status_.size(), MSG_NOSIGNAL);

    const long before = cpuMicroseconds();
    std::this_thread::sleep_for(1500ms);
    const long used = cpuMicroseconds() - before;
    // A loop that retried at once would burn most of a core here.
    EXPECT_LT(used, 150000) << "microseconds of CPU used while out of descriptors: " << used;

    for (int fd : hoard) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    // The queued connection is answered once descriptors are back, and the relay goes on.
    std::string raw;
    char buf[1024];
    for (;;) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(client);
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(statusServed());
}

TEST(RelayHostilePi, AnOversizedAnswerIsCutOffNotHeld) {
    auto settings = test::loopbackTransport(2.0)->settings();
    settings.maxAnswerBytes = 256 * 1024;
    test::SurfaceRig rig({}, std::make_shared<CurlPiTransport>(settings));
    rig.reset(true);
    rig.pi.behave("GET /diagnostics", {{"status", 200}, {"huge", 96 * 1024 * 1024}});
    const long peakBefore = peakResidentKiB();
    const auto started = Clock::now();
    const auto answer = rig.bridge->relay("GET", "/diagnostics", "");
    // Cut off as too large (502); on a loaded machine the Pi may be slow to start the answer at
    // all, and is then not responding (504). Either way nothing of it is held.
    EXPECT_TRUE(answer.status == 502 || answer.status == 504) << answer.status;
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_LT(peakResidentKiB() - peakBefore, 32 * 1024) << "the answer was held in memory";
    // A well-sized answer right after is carried as usual.
    rig.pi.configure({{"behaviours", {{"GET /diagnostics", {{"status", 200}, {"body", {{"ok", true}}}}}}}});
    EXPECT_EQ(rig.bridge->relay("GET", "/diagnostics", "").status, 200);
}

}  // namespace
}  // namespace ferrowave
