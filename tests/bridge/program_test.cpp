// The real Ferrowave program, started as a child process on free loopback ports.
#include <gtest/gtest.h>
#include <signal.h>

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

// Waits until `text` shows in the child's standard error.
bool waitForErrorText(test::ChildProcess& child, const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (child.errors().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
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

// The desktop's URL opener is played by a script that notes what it was asked to open.
struct FakeOpener {
    test::TempDir dir;
    FakeOpener() {
        test::writeFile(dir.path() / "xdg-open", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/opened\"\n");
        std::filesystem::permissions(dir.path() / "xdg-open", std::filesystem::perms::owner_all);
    }
    std::string path() const { return dir.path().string() + ":" + std::getenv("PATH"); }
    std::string opened() const {
        std::error_code ec;
        return std::filesystem::exists(dir.path() / "opened", ec) ? test::readFile(dir.path() / "opened") : "";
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
        std::unique_ptr<test::ChildProcess> child;
        if (row.acceptance) {
            child = std::make_unique<test::ChildProcess>(argv, childEnv);
        } else {
            // The test runner sets the variable; `env -u` takes it away for this child.
            std::vector<std::string> viaEnv{"/usr/bin/env", "-u", "VRN_BUILD8_ACCEPTANCE"};
            viaEnv.insert(viaEnv.end(), argv.begin(), argv.end());
            child = std::make_unique<test::ChildProcess>(viaEnv, childEnv);
        }
        ASSERT_TRUE(test::waitForPort(p.port, 15s));
        std::this_thread::sleep_for(1500ms);
        if (row.opens)
            EXPECT_EQ(opener.opened(), webAppHome() + "\n");
        else
            EXPECT_EQ(opener.opened(), "");

        // A second copy beside it never opens the browser: it does not own the port.
        if (row.opens) {
            FakeOpener secondOpener;
            test::TempDir home;
            std::vector<std::string> secondArgv{"/usr/bin/env", "-u", "VRN_BUILD8_ACCEPTANCE"};
            secondArgv.insert(secondArgv.end(), argv.begin(), argv.end());
            test::ChildProcess second(secondArgv, test::ferrowaveEnvironment(home.path(), {{"PATH", secondOpener.path()}}));
            EXPECT_TRUE(waitForErrorText(second, "is in use; the bridge is stopped", 15s));
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(secondOpener.opened(), "");
        }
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
