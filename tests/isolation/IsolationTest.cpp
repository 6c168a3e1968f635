// The suite runs cut off from every other machine: no route leads off this host, so a connection
// to any outside address fails at once, before a packet is sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned kRouteReject = 0x0200;

// Routes that lead somewhere: /proc/net/route's main table, and IPv6 routes that are not the
// kernel's own reject entries or loopback's.
std::vector<std::string> usableRoutes() {
    std::vector<std::string> routes;
    std::ifstream v4("/proc/net/route");
    std::string line;
    std::getline(v4, line);  // header
    while (std::getline(v4, line)) {
        if (!line.empty()) routes.push_back("ipv4: " + line);
    }
    std::ifstream v6("/proc/net/ipv6_route");
    while (std::getline(v6, line)) {
        std::istringstream in(line);
        std::string dest, destLen, src, srcLen, next, metric, ref, use, flags, dev;
        in >> dest >> destLen >> src >> srcLen >> next >> metric >> ref >> use >> flags >> dev;
        if (dev == "lo" || (std::stoul(flags, nullptr, 16) & kRouteReject) != 0) continue;
        routes.push_back("ipv6: " + line);
    }
    return routes;
}

bool isolatedSuite() {
    const char* v = std::getenv("FERROWAVE_TEST_NETNS");
    return v != nullptr && std::string(v) == "1";
}

// Connecting without a route fails in connect() itself; nothing leaves the host.
int connectErrno(int family, const sockaddr* address, socklen_t length) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int rc = ::connect(fd, address, length);
    int err = rc == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

TEST(Isolation, NoRouteLeadsOffThisHost) {
    const auto routes = usableRoutes();
    if (!routes.empty()) {
        std::string all;
        for (const auto& r : routes) all += r + "\n";
        if (isolatedSuite()) FAIL() << "the suite's namespace has routes:\n" << all;
        GTEST_SKIP() << "not run in the suite's isolated namespace (see scripts/isolated.sh)";
    }
    // Documentation addresses: no host of ours is there, and without a route nothing is sent.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(9);
    ASSERT_EQ(::inet_pton(AF_INET, "198.51.100.7", &v4.sin_addr), 1);
    EXPECT_EQ(connectErrno(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4), ENETUNREACH)
        << std::strerror(connectErrno(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4));

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(9);
    ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr), 1);
    const int err6 = connectErrno(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    EXPECT_EQ(err6, ENETUNREACH) << std::strerror(err6);

    // Loopback itself still works: the suite's servers and clients live there.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in lo{};
    lo.sin_family = AF_INET;
    lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&lo), sizeof lo), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof lo;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&lo), &len), 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&lo), sizeof lo), 0) << std::strerror(errno);
    ::close(client);
    ::close(listener);
}

}  // namespace
