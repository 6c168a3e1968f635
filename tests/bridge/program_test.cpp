// The real Ferrowave program, started as a child process on free loopback ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <thread>

#include "app/bridge/Origins.h"
#include "common/Json.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;

struct Program {
    std::uint16_t port = test::freeLoopbackPort();
    std::uint16_t relayPort = test::freeLoopbackPort();
    test::TempDir home;
    std::unique_ptr<test::ChildProcess> child;

    void start(std::vector<std::string> extraArgs = {}, std::map<std::string, std::string> env = {}) {
        child = std::make_unique<test::ChildProcess>(test::ferrowaveCommand(port, relayPort, extraArgs),
                                                     test::ferrowaveEnvironment(home.path(), std::move(env)));
    }
    bool waitListening() { return test::waitForPort(port, 15s); }
    test::RawResponse get(const std::string& path) {
        return test::sendRaw(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    }
};

// Waits until `condition` holds, looking every 50 ms.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// Waits until `text` shows in the child's standard error.
bool waitForErrorText(test::ChildProcess& child, const std::string& text, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return child.errors().find(text) != std::string::npos; }, timeout);
}

// The command run through `env -u`, so the child lacks variables the test runner sets.
std::vector<std::string> without(const std::vector<std::string>& names, const std::vector<std::string>& argv) {
    std::vector<std::string> viaEnv{"/usr/bin/env"};
    for (const auto& n : names) viaEnv.insert(viaEnv.end(), {"-u", n});
    viaEnv.insert(viaEnv.end(), argv.begin(), argv.end());
    return viaEnv;
}

// SIGTERM is handled only once the event loop runs, after the whole start-up: an exit proves
// that start-up has finished.
void quitAfterStartUp(test::ChildProcess& child) {
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(10s), 0) << child.errors();
}

TEST(Program, HealthAnswersWithTheBridgeHeaders) {
    Program p;
    p.start();
    ASSERT_TRUE(p.waitListening()) << p.child->errors();
    auto r = p.get("/health");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(*parseJson(r.body), (Json{{"bridge", "ok"}}));
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
}

// The socket of X display `number` in the abstract namespace, where libxcb looks first; bound in
// the test's own network namespace, it is seen by no one else.
sockaddr_un xDisplaySocket(int number) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    return addr;
}
socklen_t xDisplaySocketLength(int number) {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + ("/tmp/.X11-unix/X" + std::to_string(number)).size());
}

// A display number with no server behind it, neither in the abstract namespace nor on disk.
int displayWithoutServer() {
    for (int n = 97; n < 200; ++n) {
        struct stat st{};
        if (::stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) == 0) continue;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = xDisplaySocket(n);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), xDisplaySocketLength(n)) == 0;
        ::close(fd);
        if (bound) return n;
    }
    return -1;
}

// An X server that takes connections into its queue and never says a word.
struct SilentXServer {
    int number = displayWithoutServer();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SilentXServer() {
        sockaddr_un addr = xDisplaySocket(number);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), xDisplaySocketLength(number)) != 0 || ::listen(fd, 16) != 0)
            number = -1;
    }
    ~SilentXServer() { ::close(fd); }
};

// Under sudo or ssh DISPLAY often names a display that is gone; Qt was left to end the process
// there. With no platform chosen by the user, the program runs headless instead.
TEST(Program, StartsHeadlessWhenTheDisplayCannotBeOpened) {
    SilentXServer silent;
    ASSERT_GE(silent.number, 0);
    const int gone = displayWithoutServer();
    ASSERT_GE(gone, 0);
    struct Row {
        const char* name;
        std::map<std::string, std::string> env;
    };
    const Row rows[] = {
        {"no server", {{"DISPLAY", ":" + std::to_string(gone)}}},
        {"empty", {{"DISPLAY", ""}}},
        {"refused over TCP", {{"DISPLAY", "127.0.0.1:" + std::to_string(gone)}}},
        {"server that never answers", {{"DISPLAY", ":" + std::to_string(silent.number)}}},
        {"Wayland and X both gone",
         {{"DISPLAY", ":" + std::to_string(gone)}, {"WAYLAND_DISPLAY", "wayland-ferrowave-gone"}, {"XDG_SESSION_TYPE", "wayland"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Program p;
        test::ChildProcess child(without({"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"},
                                         test::ferrowaveCommand(p.port, p.relayPort)),
                                 [&] {
                                     auto env = test::ferrowaveEnvironment(p.home.path(), row.env);
                                     env.erase("QT_QPA_PLATFORM");
                                     return env;
                                 }());
        // The silent server costs the program its whole display probe before it goes headless.
        waitUntil([&] { return !child.running() || test::waitForPort(p.port, 200ms); }, 20s);
        ASSERT_TRUE(child.running()) << "ended with " << child.wait(0ms).value_or(-1) << ": " << child.errors();
        EXPECT_EQ(p.get("/health").status, 200);
        quitAfterStartUp(child);
    }
}

TEST(Program, SecondCopyCannotBindButKeepsRunning) {
    Program first;
    first.start();
    ASSERT_TRUE(first.waitListening());

    test::TempDir home;
    test::ChildProcess second(test::ferrowaveCommand(first.port, first.relayPort), test::ferrowaveEnvironment(home.path()));
    EXPECT_TRUE(waitForErrorText(second, "port " + std::to_string(first.port) + " is in use; the bridge is stopped", 15s))
        << second.errors();
    EXPECT_TRUE(waitForErrorText(second, "the WLAN Pi relay cannot listen", 5s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(second.running());
    EXPECT_EQ(first.get("/health").status, 200);  // the first copy still serves
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(10s), 0);
}

TEST(Program, TerminationSignalQuitsCleanlyAndThePortCanBeTakenAgainAtOnce) {
    Program p;
    p.start();
    ASSERT_TRUE(p.waitListening());
    EXPECT_EQ(p.get("/health").status, 200);  // leaves a connection in TIME_WAIT
    p.child->signal(SIGTERM);
    EXPECT_EQ(p.child->wait(10s), 0);
    p.start();
    ASSERT_TRUE(p.waitListening()) << p.child->errors();
    EXPECT_EQ(p.get("/health").status, 200);
}

// The desktop's URL opener is played by a script that notes what it was asked to open, as its
// first and only step.
struct FakeOpener {
    test::TempDir dir;
    FakeOpener() {
        test::writeFile(dir.path() / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + (dir.path() / "opened").string() + "'\n");
        std::filesystem::permissions(dir.path() / "xdg-open", std::filesystem::perms::owner_all);
    }
    std::string path() const { return dir.path().string() + ":" + std::getenv("PATH"); }
    std::string opened() const {
        std::error_code ec;
        return std::filesystem::exists(dir.path() / "opened", ec) ? test::readFile(dir.path() / "opened") : "";
    }
    bool waitForOpen() const {
        return waitUntil([&] { return !opened().empty() && opened().back() == '\n'; }, 15s);
    }
};

TEST(Program, OpensTheWebApplicationOnlyWhenItOwnsThePortAndNotInAcceptanceMode) {
    struct Row {
        const char* name;
        std::optional<std::string> acceptance;
        bool opens;
    };
    for (const Row& row : {Row{"absent", std::nullopt, true}, Row{"empty", std::string(""), true},
                           Row{"other value", std::string("0"), true}, Row{"acceptance", std::string("1"), false}}) {
        SCOPED_TRACE(row.name);
        FakeOpener opener;
        Program p;
        const auto argv = test::ferrowaveCommand(p.port, p.relayPort);
        const auto childEnv = test::ferrowaveEnvironment(
            p.home.path(), {{"PATH", opener.path()}, {"VRN_BUILD8_ACCEPTANCE", row.acceptance.value_or("1")}});
        // The test runner sets the variable; `env -u` takes it away for the row without it.
        test::ChildProcess child(row.acceptance ? argv : without({"VRN_BUILD8_ACCEPTANCE"}, argv), childEnv);
        ASSERT_TRUE(test::waitForPort(p.port, 15s));
        // A build without the web application's real address says so once instead of opening
        // its placeholder.
        const bool placeholder = isPlaceholderOrigin(webAppOrigin());
        const std::string placeholderLine = "Ferrowave: not opening the web application: this build's address for it, " +
                                            webAppOrigin() + ", is a placeholder";
        if (row.opens && !placeholder) {
            EXPECT_TRUE(opener.waitForOpen());
            EXPECT_EQ(opener.opened(), webAppHome() + "\n");
        }
        if (row.opens && placeholder) EXPECT_TRUE(waitForErrorText(child, placeholderLine, 15s)) << child.errors();

        // A second copy beside it never opens the browser: it does not own the port.
        if (row.opens) {
            FakeOpener secondOpener;
            test::TempDir home;
            test::ChildProcess second(without({"VRN_BUILD8_ACCEPTANCE"}, argv),
                                      test::ferrowaveEnvironment(home.path(), {{"PATH", secondOpener.path()}}));
            EXPECT_TRUE(waitForErrorText(second, "is in use; the bridge is stopped", 15s));
            quitAfterStartUp(second);
            EXPECT_EQ(secondOpener.opened(), "");
        }
        quitAfterStartUp(child);
        if (!row.opens || placeholder) {
            EXPECT_EQ(opener.opened(), "");
        }
        const auto said = child.errors().find(placeholderLine);
        EXPECT_EQ(said != std::string::npos, row.opens && placeholder) << child.errors();
        if (said != std::string::npos) EXPECT_EQ(child.errors().find(placeholderLine, said + 1), std::string::npos);
    }
}

TEST(Program, BadCommandLinesAreRefusedWithAMessage) {
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    test::TempDir dir;
    test::writeFile(dir.path() / "broken.json", "{\"networks\": 5}");
    for (const auto& row : std::vector<Row>{
             {{"--port", "0"}, "--port needs a port number"},
             {{"--port", "70000"}, "--port needs a port number"},
             {{"--bogus"}, "unknown option: --bogus"},
             {{"--port", "7123", "--relay-port", "7123"},
              "the bridge (--port) and the WLAN Pi relay (--relay-port) are both given port 7123; each needs a port of its own"},
             {{"--port", "7098"}, "both given port 7098"},
             {{"--wifi-environment", (dir.path() / "missing.json").string()}, "missing.json: cannot be read"},
             {{"--wifi-environment", (dir.path() / "broken.json").string()}, "\"networks\" must be an array"},
         }) {
        std::vector<std::string> argv{(test::binDir() / "Ferrowave").string()};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        test::ChildProcess child(argv, {{"QT_QPA_PLATFORM", "offscreen"}});
        EXPECT_EQ(child.wait(10s), 2);
        EXPECT_NE(child.errors().find(row.message), std::string::npos) << child.errors();
    }
}

TEST(Program, ScanWithoutWifiSaysSo) {
    Program p;
    p.start();
    ASSERT_TRUE(p.waitListening());
    auto r = p.get("/scan");
    EXPECT_EQ(*parseJson(r.body),
              (Json{{"supported", false}, {"networks", Json::array()}, {"note", "No Wi-Fi interface is available."}}));
}

TEST(Program, ScanOnTheShippedEnvironmentListsNetworks) {
    Program p;
    p.start({"--wifi-environment", (test::sourceDir() / "resources" / "demo-environment.json").string()});
    ASSERT_TRUE(p.waitListening()) << p.child->errors();
    auto r = p.get("/scan");
    auto payload = parseJson(r.body);
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["supported"], true);
    EXPECT_EQ((*payload)["platform"], "linux");
    EXPECT_EQ((*payload)["backend"], "simulated");
    EXPECT_GE((*payload)["networks"].size(), 5u);
}

}  // namespace
}  // namespace ferrowave
