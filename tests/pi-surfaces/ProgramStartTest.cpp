// The program starts the relay right after the bridge, and either can fail without the other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include "app/bridge/Origins.h"
#include "platform/process/Process.h"
#include "tests/pi-surfaces/SurfaceRig.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;

// A listener of the test's own on 127.0.0.1:port, so that the program cannot have that port.
struct PortHolder {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    explicit PortHolder(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
    }
    ~PortHolder() { ::close(fd); }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ProgramStart, EachServerFailsAlone) {
    const auto program = test::binDir() / "Ferrowave";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built";
    const struct {
        const char* name;
        bool bridgeTaken;
    } rows[] = {{"bridge port taken", true}, {"relay port taken", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto port = test::freeLoopbackPort(), relayPort = test::freeLoopbackPort();
        PortHolder holder(row.bridgeTaken ? port : relayPort);
        test::TempHome home;
        test::ChildProcess ferrowave(test::ferrowaveCommand(port, relayPort), test::ferrowaveEnvironment(home.path()));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        const char* told = row.bridgeTaken ? "the bridge is stopped" : "the WLAN Pi relay cannot listen";
        while (!contains(ferrowave.errors(), told) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(contains(ferrowave.errors(), told)) << ferrowave.errors();
        if (row.bridgeTaken) {
            const auto r = test::sendRaw(relayPort, test::rawRequest("GET", "/api/wlanpi/v1/app-status",
                                                                     {{"Host", "127.0.0.1:" + std::to_string(relayPort)}}));
            EXPECT_EQ(r.status, 200) << r.raw;
            EXPECT_EQ(parseJson(r.body).value_or(Json()).value("app", ""), "ok");
        } else {
            // The WLAN Pi routes of the bridge take the Host of the port the program was given.
            const auto r = test::sendRaw(port, test::rawRequest("GET", "/capabilities",
                                                                {{"Host", "127.0.0.1:" + std::to_string(port)},
                                                                 {"Origin", webAppOrigin()}}));
            EXPECT_EQ(r.status, 200) << r.raw;
            EXPECT_EQ(r.body, R"({"pi":true})");
        }
        EXPECT_TRUE(ferrowave.running());
        ferrowave.signal(SIGTERM);
        EXPECT_TRUE(ferrowave.wait(10s).has_value());
    }
}

// Another local account reaches neither server: its connection is closed without a byte of
// answer, whatever headers it sends. The program's own user (root here) is served as before.
// Until a call goes out, libcurl and the TLS, LDAP and Kerberos libraries under it stay unmapped: a
// tray left running all day holds none of their pages.
TEST(ProgramStart, NoHttpLibraryIsMappedBeforeACallGoesOut) {
    const auto program = test::binDir() / "Ferrowave";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built";
    const auto port = test::freeLoopbackPort(), relayPort = test::freeLoopbackPort();
    test::TempHome home;
    test::ChildProcess ferrowave(test::ferrowaveCommand(port, relayPort), test::ferrowaveEnvironment(home.path()));
    ASSERT_TRUE(test::waitForPort(port, 60s)) << ferrowave.errors();
    const auto health = test::sendRaw(port, test::rawRequest("GET", "/health", {{"Host", "127.0.0.1:" + std::to_string(port)}}));
    EXPECT_EQ(health.status, 200) << health.raw;
    const std::string maps = test::readFile("/proc/" + std::to_string(ferrowave.pid()) + "/maps");
    ASSERT_TRUE(contains(maps, "libc.so")) << maps;  // the map is the program's own
    for (const char* library : {"libcurl", "libssl", "libgnutls", "libldap"})
        EXPECT_FALSE(contains(maps, library)) << library << " mapped at start:\n" << maps;
}

TEST(ProgramStart, OtherUsersGetNoAnswer) {
    const auto program = test::binDir() / "Ferrowave";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built";
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv") || !std::filesystem::exists("/usr/bin/curl"))
        GTEST_SKIP() << "needs root, setpriv and curl";
    const auto port = test::freeLoopbackPort(), relayPort = test::freeLoopbackPort();
    test::TempHome home;
    test::ChildProcess ferrowave(test::ferrowaveCommand(port, relayPort), test::ferrowaveEnvironment(home.path()));
    ASSERT_TRUE(test::waitForPort(port, 30s)) << ferrowave.errors();
    ASSERT_TRUE(test::waitForPort(relayPort, 30s)) << ferrowave.errors();
    const std::string bridgeHost = "127.0.0.1:" + std::to_string(port), relayHost = "127.0.0.1:" + std::to_string(relayPort);
    const struct {
        std::string url, host, origin;
    } rows[] = {
        {"http://" + bridgeHost + "/health", bridgeHost, ""},
        {"http://" + bridgeHost + "/capture/status", bridgeHost, "http://127.0.0.1:8765"},
        {"http://" + bridgeHost + "/capabilities", bridgeHost, webAppOrigin()},
        {"http://" + relayHost + "/api/wlanpi/v1/app-status", relayHost, ""},
    };
    auto curl = [](bool otherUser, const std::string& url, const std::string& host, const std::string& origin) {
        std::vector<std::string> args;
        if (otherUser) args = {"--reuid", "65534", "--regid", "65534", "--clear-groups", "--", "/usr/bin/curl"};
        for (std::string a : {"-sS", "--noproxy", "*", "-m", "15", "-o", "/dev/null", "-w", "%{http_code}", "-H"}) args.push_back(a);
        args.push_back("Host: " + host);
        if (!origin.empty()) {
            args.push_back("-H");
            args.push_back("Origin: " + origin);
        }
        args.push_back(url);
        ProcessOptions o;
        o.timeoutMs = 30000;
        o.separateErrorOutput = true;
        return runProcess(otherUser ? "/usr/bin/setpriv" : "/usr/bin/curl", args, o);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        const auto own = curl(false, row.url, row.host, row.origin);
        EXPECT_TRUE(own.ok()) << own.errorOutput;
        EXPECT_EQ(own.output, "200");
        const auto other = curl(true, row.url, row.host, row.origin);
        // 52: the server closed the connection without a reply; 56: it was reset, the request
        // still unread (which of the two depends on how far the request got).
        EXPECT_TRUE(other.exitCode == 52 || other.exitCode == 56) << other.exitCode << other.output << other.errorOutput;
        EXPECT_EQ(other.output, "000");
    }
    EXPECT_TRUE(ferrowave.running());
    ferrowave.signal(SIGTERM);
    EXPECT_TRUE(ferrowave.wait(10s).has_value());
}

}  // namespace
}  // namespace ferrowave
