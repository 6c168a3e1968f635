// The real program with the fake WLAN Pi on a veth pair in network namespaces the test makes,
// its token in a keyring of its own (a D-Bus session with gnome-keyring-daemon):
// - the same interface marked as a wired port (not on the USB bus) holding a host at the Pi's
//   addresses gets nothing, and the token stays in the keyring;
// - a 200 MiB download comes through the relay and through 7099 whole, while the program's
//   memory grows by far less than the download;
// - while 64 relayed calls hang on the Pi, the routes that do not call it answer at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "app/bridge/Origins.h"
#include "tests/pi-surfaces/SurfaceRig.h"
#include "tests/pi/PiNamespace.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kLinkToken = "link_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456";

// One connection attempt to port 9 of `address`, where nothing listens: a single SYN leaves.
void attemptConnection(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ASSERT_EQ(::inet_pton(AF_INET, address, &to.sin_addr), 1);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << "something listens on " << address;
    ::close(fd);
}

// A line "Name: <n> kB" of /proc/<pid>/status, in KiB.
long statusKiB(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

// Every process's parent.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> parent;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = all.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(all.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    return parent;
}

// The process below `root` that runs `program` (the wrapper's shell replaces itself with it).
std::optional<pid_t> descendantRunning(pid_t root, const std::filesystem::path& program) {
    auto parent = parents();
    for (const auto& [pid, ppid] : parent) {
        std::error_code ec;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != program || ec) continue;
        for (pid_t up = pid; up > 1 && parent.count(up); up = parent[up]) {
            if (up == root) return pid;
        }
    }
    return std::nullopt;
}

bool hasChildren(pid_t pid) {
    for (const auto& [child, parent] : parents()) {
        if (parent == pid) return true;
    }
    return false;
}

// Whether `pid` comes to have no child process for `quiet` on end, within `limit`.
bool quietFor(pid_t pid, Clock::duration quiet, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    auto since = Clock::now();
    while (Clock::now() < until) {
        if (hasChildren(pid)) since = Clock::now();
        else if (Clock::now() - since >= quiet) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The program on 7099's stand-in and on 7098, inside a D-Bus session with an unlocked keyring.
struct ProgramWithKeyring {
    test::TempDir home;
    std::uint16_t port = test::freeLoopbackPort();
    std::unique_ptr<test::ChildProcess> process;
    pid_t pid = -1;

    ProgramWithKeyring() {
        std::filesystem::create_directories(home.path() / "run");
        std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
        std::vector<std::string> argv{"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
                                      "printf %s keyring-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                                      "exec \"$0\" \"$@\""};
        for (auto& arg : test::ferrowaveCommand(port, 7098)) argv.push_back(std::move(arg));
        process = std::make_unique<test::ChildProcess>(
            argv, test::ferrowaveEnvironment(home.path() / "ferrowave", {{"HOME", home.path().string()},
                                                                        {"XDG_DATA_HOME", (home.path() / "data").string()},
                                                                        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                                                        {"XDG_RUNTIME_DIR", (home.path() / "run").string()}}));
    }
    bool ready() {
        if (!test::waitForPort(7098, 30s) || !test::waitForPort(port, 30s)) return false;
        for (int i = 0; i < 50 && pid < 0; ++i) {
            if (auto found = descendantRunning(process->pid(), test::binDir() / "Ferrowave")) pid = *found;
            else std::this_thread::sleep_for(100ms);
        }
        return pid > 0;
    }
    ~ProgramWithKeyring() {
        // dbus-run-session ends at the signal without passing it on: the program gets its own.
        process->signalGroup(SIGTERM);
        process->wait(10s);
    }

    test::RawResponse bridge(const std::string& method, const std::string& path, const std::string& body = "") {
        return test::sendRaw(port, test::rawRequest(method, path, {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Origin", webAppOrigin()}},
                                                    body), 20s);
    }
    static test::RawResponse relay(const std::string& method, const std::string& path, const std::string& body = "",
                                   const std::string& origin = webAppOrigin()) {
        std::vector<std::pair<std::string, std::string>> h{{"Host", "127.0.0.1:7098"}, {"Origin", origin}};
        if (!body.empty()) h.push_back({"Content-Type", "application/json"});
        return test::sendRaw(7098, test::rawRequest(method, path, h, body), 20s);
    }
    long rssKiB() const { return statusKiB(pid, "VmRSS"); }
    long peakKiB() const { return statusKiB(pid, "VmHWM"); }
};

bool toolsPresent() {
    for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/curl"}) {
        if (!std::filesystem::exists(tool)) return false;
    }
    return std::filesystem::exists(test::binDir() / "Ferrowave");
}

// Pairs the program with the Pi by the code, through the relay page's own route.
void pair(test::PiOnLink& link, ProgramWithKeyring& program) {
    link.pi().offerCode("135790", kLinkToken);
    const auto r = ProgramWithKeyring::relay("POST", "/app/pair", R"({"code":"135790"})", "http://127.0.0.1:7098");
    ASSERT_EQ(r.status, 200) << r.raw;
    ASSERT_EQ(program.bridge("GET", "/pi/status").status, 200);
}

TEST(ProgramOnThePiLink, AWiredLinkLocalNetworkGetsNothing) {
    if (!toolsPresent()) GTEST_SKIP() << "needs the program, curl, dbus-run-session and gnome-keyring-daemon";
    IN_OWN_NAMESPACE();
    test::PiOnLink link;
    link.plugIn();
    test::sh("echo 1 > /proc/sys/net/ipv6/conf/vmac/disable_ipv6");
    ProgramWithKeyring program;
    ASSERT_TRUE(program.ready()) << program.process->errors();
    pair(link, program);
    // Unpaired until now, the program may have begun pairing over SSH on the USB link, an ssh for
    // each of the Pi's addresses in turn: those connections are no part of what follows, so they
    // are let end first.
    ASSERT_TRUE(quietFor(program.pid, 2s, 60s)) << "the program kept starting processes";

    // The same interface as a wired port on a network of self-assigned addresses, with a host at
    // the Pi's addresses that knows nothing of the token (it would answer 401).
    link.markUsb(false);
    link.pi().configure({{"reset", true}});
    // What the program sends on the link, not the kernel's own traffic there; the test's calls to
    // the fake Pi's control address are its own.
    test::OutgoingIPv4 sent("vmac");
    std::this_thread::sleep_for(11s);  // two probes and more
    const auto proxied = program.bridge("GET", "/pi/status");
    EXPECT_EQ(proxied.status, 502) << proxied.raw;
    EXPECT_EQ(test::errorOf(proxied), "WLAN Pi is not plugged in");
    EXPECT_EQ(ProgramWithKeyring::relay("GET", "/api/wlanpi/v1/status").status, 502);
    EXPECT_EQ(program.bridge("POST", "/app/pair", R"({"code":"135790"})").status, 502);
    EXPECT_EQ(ProgramWithKeyring::relay("GET", "/api/wlanpi/v1/app-status").body, R"({"app":"ok","pi":"not-plugged-in"})");
    EXPECT_EQ(sent.count({test::PiOnLink::kControlAddress}), 0u) << "the program sent to the wired network: " << sent.counted();
    EXPECT_EQ(link.pi().requestCount(), 0u) << link.pi().requests().dump();
    // The watch sees a connection attempt to either of the Pi's addresses from this side.
    for (const char* address : {"198.18.42.1", "169.254.42.1"}) attemptConnection(address);
    EXPECT_EQ(sent.count({test::PiOnLink::kControlAddress}), 2u) << sent.counted();

    // Back on the USB link, the token the program kept still works.
    link.markUsb(true);
    link.pi().acceptToken(kLinkToken);
    const auto again = program.bridge("GET", "/pi/status");
    EXPECT_EQ(again.status, 200) << again.raw;
    const auto seen = link.pi().requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["headers"].value("authorization", ""), "Bearer " + kLinkToken);
}

// The link is looked at again only when the kernel announces a change of an interface or of an
// address: a Pi plugged in while the program runs is found at the next probe, which a program
// that missed the announcement would never do.
TEST(ProgramOnThePiLink, APiPluggedInWhileTheProgramRunsIsFound) {
    if (!toolsPresent()) GTEST_SKIP() << "needs the program, curl, dbus-run-session and gnome-keyring-daemon";
    IN_OWN_NAMESPACE();
    test::PiOnLink link;
    ProgramWithKeyring program;
    ASSERT_TRUE(program.ready()) << program.process->errors();
    std::this_thread::sleep_for(1s);  // the first probe has run, without a link
    EXPECT_EQ(ProgramWithKeyring::relay("GET", "/api/wlanpi/v1/app-status").body, R"({"app":"ok","pi":"not-plugged-in"})");

    // Plugged in, never paired: the probe finds the Pi, which asks for pairing.
    link.plugIn();
    std::string status;
    for (int i = 0; i < 300 && status.find(R"("pi":"needs-pairing")") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        status = ProgramWithKeyring::relay("GET", "/api/wlanpi/v1/app-status").body;
    }
    EXPECT_NE(status.find(R"("pi":"needs-pairing")"), std::string::npos) << status;

    // Unplugged again: the next probe says so.
    link.unplug();
    for (int i = 0; i < 200 && status != R"({"app":"ok","pi":"not-plugged-in"})"; ++i) {
        std::this_thread::sleep_for(100ms);
        status = ProgramWithKeyring::relay("GET", "/api/wlanpi/v1/app-status").body;
    }
    EXPECT_EQ(status, R"({"app":"ok","pi":"not-plugged-in"})");
}

// curl's download of `url` into `file`, with the given extra header: whether it ended well with 200.
bool download(const std::string& url, const std::filesystem::path& file, const std::string& header) {
    ProcessOptions o;
    o.timeoutMs = 120000;
    const auto r = runProcess("/usr/bin/curl", {"-sS", "--noproxy", "*", "-o", file.string(), "-H", header, "-w", "%{http_code}", url}, o);
    EXPECT_TRUE(r.ok() && r.output == "200") << r.output << r.errorOutput;
    return r.ok() && r.output == "200";
}

// Whether the file holds the fake Pi's pattern, `size` bytes of it.
bool holdsPattern(const std::filesystem::path& file, std::size_t size) {
    if (std::filesystem::file_size(file) != size) return false;
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(1 << 16);
    std::size_t at = 0;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        for (std::streamsize i = 0; i < in.gcount(); ++i, ++at) {
            if (static_cast<unsigned char>(buf[static_cast<std::size_t>(i)]) != at % 65536 % 251) return false;
        }
    }
    return at == size;
}

TEST(ProgramOnThePiLink, LargeDownloadsStreamAndHungCallsHoldNoRoute) {
    if (!toolsPresent()) GTEST_SKIP() << "needs the program, curl, dbus-run-session and gnome-keyring-daemon";
    IN_OWN_NAMESPACE();
    test::PiOnLink link;
    link.plugIn();
    ProgramWithKeyring program;
    ASSERT_TRUE(program.ready()) << program.process->errors();
    pair(link, program);

    constexpr std::size_t size = 200u << 20;
    link.pi().behave("GET /captures/big-1/download", {{"status", 200}, {"stream", size}, {"contentType", "application/vnd.tcpdump.pcap"}});
    const long before = program.rssKiB();
    test::TempDir files;
    const std::string port = std::to_string(program.port);
    EXPECT_TRUE(download("http://127.0.0.1:7098/api/wlanpi/v1/captures/big-1/download", files.path() / "relay.pcap",
                         "Origin: " + webAppOrigin()));
    EXPECT_TRUE(holdsPattern(files.path() / "relay.pcap", size)) << std::filesystem::file_size(files.path() / "relay.pcap");
    std::filesystem::remove(files.path() / "relay.pcap");
    EXPECT_TRUE(download("http://127.0.0.1:" + port + "/pi/captures/big-1/download", files.path() / "bridge.pcap",
                         "Origin: " + webAppOrigin()));
    EXPECT_TRUE(holdsPattern(files.path() / "bridge.pcap", size)) << std::filesystem::file_size(files.path() / "bridge.pcap");
    const long grown = program.peakKiB() - before;
    std::printf("program memory: %ld KiB before, peak %ld KiB (grown %ld KiB) for two downloads of %zu MiB\n", before,
                program.peakKiB(), grown, size >> 20);
    EXPECT_LT(grown, 64 * 1024);

    // 64 relayed calls and 64 proxied ones wait on a Pi that hangs; those beyond the four in
    // flight are answered 503 at once, and the routes that do not call the Pi answer at once.
    link.pi().behave("GET /status", {{"hang", true}});
    std::vector<std::future<int>> calls;
    for (int i = 0; i < 64; ++i) {
        calls.push_back(std::async(std::launch::async, [] { return ProgramWithKeyring::relay("GET", "/api/wlanpi/v1/status").status; }));
        calls.push_back(std::async(std::launch::async, [&] { return program.bridge("GET", "/pi/status").status; }));
    }
    std::this_thread::sleep_for(500ms);
    Clock::duration slowest{};
    for (int i = 0; i < 10; ++i) {
        auto started = Clock::now();
        const auto status = ProgramWithKeyring::relay("GET", "/api/wlanpi/v1/app-status");
        slowest = std::max(slowest, Clock::now() - started);
        EXPECT_EQ(status.status, 200) << status.raw;
        started = Clock::now();
        const auto health = test::sendRaw(program.port, test::rawRequest("GET", "/health", {{"Host", "127.0.0.1:" + port}}));
        slowest = std::max(slowest, Clock::now() - started);
        EXPECT_EQ(health.status, 200) << health.raw;
        std::this_thread::sleep_for(100ms);
    }
    std::printf("slowest app-status or /health while 128 calls wait on the Pi: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    EXPECT_LT(slowest, 1s);  // the goal is 100 ms; a loaded machine is given room
    int busy = 0;
    for (auto& c : calls) busy += c.get() == 503;
    EXPECT_GE(busy, 128 - 8);
}

}  // namespace
}  // namespace ferrowave
