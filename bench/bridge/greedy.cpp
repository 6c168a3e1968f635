// Clients that ask for a large scan and never read it, against the program's bridge, while a
// patient client asks /health at a steady pace: the same load as the reliability test
// ClientsThatNeverReadALargeScanHoldNeitherMemoryNorHealth, with every probe's times written out.
//
//   bench_bridge_greedy OUT_DIR [NETWORKS=10000] [CLIENTS=140] [SECONDS=25] [RUNS=1]
//
// Starts build/bin/Ferrowave on free loopback ports with a simulated radio of NETWORKS networks.
// Each run writes OUT_DIR/probes-N.txt (one line per /health probe: start and end in microseconds
// on the monotonic clock, the probe's local port, 1 when answered within a second) and, from a
// build with -DFERROWAVE_BRIDGE_TIMING=ON, the program's own timeline OUT_DIR/timeline-N.txt;
// bench/bridge/timeline.py puts the two together. Prints "answered A of B" for each run.
// Only loopback addresses are ever used.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/bridge/RadioEnvironment.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace test = ferrowave::test;

long long micros(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

struct Probe {
    Clock::time_point start, end;
    int localPort = 0;
    bool answered = false;
};

// GET /health on a fresh connection, answered in full within `limit` of starting to connect.
Probe probeHealth(std::uint16_t port, std::chrono::milliseconds limit) {
    Probe p;
    p.start = Clock::now();
    const auto deadline = p.start + limit;
    auto left = [&] {
        return static_cast<int>(std::max<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0));
    };
    int rc = 0;
    int fd = test::connectFromLoopback(htonl(INADDR_LOOPBACK), port, SOCK_NONBLOCK, rc);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) p.localPort = ntohs(local.sin_port);
    pollfd out{fd, POLLOUT, 0};
    int err = -1;
    socklen_t errLen = sizeof err;
    if (fd >= 0 && ::poll(&out, 1, left()) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0) {
        // A client may send its request a moment after its connection is made (a browser does);
        // GREEDY_PROBE_DELAY_MS sets that moment.
        if (const char* delay = std::getenv("GREEDY_PROBE_DELAY_MS")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
        const std::string ask = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
        std::string got;
        char buf[4096];
        for (;;) {
            pollfd in{fd, POLLIN, 0};
            if (::poll(&in, 1, left()) != 1) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                p.answered = got.find("\"bridge\"") != std::string::npos;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    p.end = Clock::now();
    p.answered = p.answered && p.end <= deadline;
    if (fd >= 0) ::close(fd);
    return p;
}

int runOnce(const fs::path& out, int run, std::size_t networks, std::size_t clients, int seconds) {
    test::TempDir dir, home;
    test::writeRadioEnvironment(dir.path() / "radio.json", networks);
    const std::uint16_t port = test::freeLoopbackPort();
    const fs::path timeline = out / ("timeline-" + std::to_string(run) + ".txt");
    fs::remove(timeline);
    test::ChildProcess program(
        test::ferrowaveCommand(port, test::freeLoopbackPort(), {"--wifi-environment", (dir.path() / "radio.json").string()}),
        test::ferrowaveEnvironment(home.path(), {{"FERROWAVE_BRIDGE_TIMELINE", timeline.string()}}));
    if (!test::waitForPort(port, 15s)) {
        std::fprintf(stderr, "the program did not listen: %s\n", program.errors().c_str());
        return 1;
    }
    const std::string scan = "GET /scan HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    auto whole = test::sendRaw(port, scan, 60s);
    if (whole.status != 200) {
        std::fprintf(stderr, "the first scan failed\n");
        return 1;
    }
    std::this_thread::sleep_for(3s);

    std::ofstream probes(out / ("probes-" + std::to_string(run) + ".txt"));
    probes << "greedy-start " << micros(Clock::now()) << "\n";
    std::vector<int> greedy;
    for (std::size_t i = 0; i < clients; ++i) {
        int rc = 0;
        int fd = test::connectFromLoopback(htonl(INADDR_LOOPBACK + 1 + static_cast<in_addr_t>(i % 200)), port, 0, rc);
        if (fd < 0 || rc != 0) {
            std::fprintf(stderr, "greedy client %zu could not connect\n", i);
            if (fd >= 0) ::close(fd);
            continue;
        }
        ::send(fd, scan.data(), scan.size(), MSG_NOSIGNAL);
        greedy.push_back(fd);
    }
    probes << "greedy-sent " << micros(Clock::now()) << "\n";
    int asked = 0, answered = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        const auto next = Clock::now() + 250ms;
        Probe p = probeHealth(port, 1s);
        ++asked;
        answered += p.answered ? 1 : 0;
        probes << "probe " << micros(p.start) << " " << micros(p.end) << " " << p.localPort << " " << (p.answered ? 1 : 0)
               << "\n";
        std::this_thread::sleep_until(next);
    }
    for (int fd : greedy) ::close(fd);
    std::this_thread::sleep_for(500ms);  // the timeline's last lines are written
    std::printf("run %d: answered %d of %d\n", run, answered, asked);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR [NETWORKS=10000] [CLIENTS=140] [SECONDS=25] [RUNS=1]\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    fs::create_directories(out);
    const std::size_t networks = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
    const std::size_t clients = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 140;
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 25;
    const int runs = argc > 5 ? std::atoi(argv[5]) : 1;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    for (int run = 1; run <= runs; ++run)
        if (int rc = runOnce(out, run, networks, clients, seconds)) return rc;
    return 0;
}
