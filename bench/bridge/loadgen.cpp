// A closed-loop HTTP load generator for servers on 127.0.0.1 that close the connection after each
// answer: every client connects, sends one GET, reads until the server closes, and starts again.
//
//   bench_bridge_loadgen PORT PATH CLIENTS SECONDS [EXPECTED_BODY_BYTES]
//
// Prints one line of JSON: requests, failures, requests per second, latency percentiles in
// microseconds. Connections come from 127.0.0.2 upwards so that short connections do not run out
// of one address's ephemeral ports. Only loopback addresses are ever used.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    std::vector<std::uint32_t> micros;
    long failures = 0;
};

// One request on a fresh connection; the whole answer's size, or -1 on failure.
long oneRequest(in_addr_t source, std::uint16_t port, const std::string& request) {
    int rc = 0;
    int fd = ferrowave::test::connectFromLoopback(source, port, 0, rc);
    if (fd < 0) return -1;
    if (rc != 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        if (std::getenv("LOADGEN_DEBUG")) std::fprintf(stderr, "connect/send failed: %s\n", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    long total = 0;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) {
            total = -1;
            break;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && std::getenv("LOADGEN_DEBUG")) std::fprintf(stderr, "recv failed after %ld bytes: %s\n", total, std::strerror(errno));
        if (n == 0 && total == 0 && std::getenv("LOADGEN_DEBUG")) std::fprintf(stderr, "closed without answer\n");
        if (n < 0) total = -1;
        if (n <= 0) break;
        if (total == 0 && std::string_view(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 200", 0) != 0) {
            total = -1;
            break;
        }
        total += n;
    }
    ::close(fd);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s PORT PATH CLIENTS SECONDS [EXPECTED_BODY_BYTES]\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::string path = argv[2];
    const int clients = std::max(1, std::atoi(argv[3]));
    const double seconds = std::atof(argv[4]);
    const long expectedBody = argc > 5 ? std::atol(argv[5]) : -1;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";

    std::vector<Result> results(static_cast<std::size_t>(clients));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            Result& r = results[static_cast<std::size_t>(i)];
            r.micros.reserve(1 << 16);
            std::uint32_t k = 0;
            while (!stop) {
                // 127.0.0.2 .. 127.0.0.251, a different address for each request of a client.
                in_addr_t source = htonl(INADDR_LOOPBACK + 1 + (static_cast<in_addr_t>(i) * 37 + k++) % 250);
                const auto t0 = Clock::now();
                long got = oneRequest(source, port, request);
                const auto t1 = Clock::now();
                if (got < 0 || (expectedBody >= 0 && got < expectedBody)) {
                    ++r.failures;
                    continue;
                }
                r.micros.push_back(static_cast<std::uint32_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<std::uint32_t> all;
    long failures = 0;
    for (auto& r : results) {
        all.insert(all.end(), r.micros.begin(), r.micros.end());
        failures += r.failures;
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double q) -> std::uint32_t {
        if (all.empty()) return 0;
        return all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))];
    };
    std::printf(
        "{\"requests\": %zu, \"failures\": %ld, \"seconds\": %.3f, \"rps\": %.1f, \"p50_us\": %u, \"p90_us\": %u, "
        "\"p99_us\": %u, \"max_us\": %u}\n",
        all.size(), failures, elapsed, static_cast<double>(all.size()) / elapsed, pct(0.5), pct(0.9), pct(0.99),
        all.empty() ? 0u : all.back());
    return 0;
}
