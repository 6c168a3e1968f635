// The real Ferrowave program, started as the README says, paired with the fake monitoring
// service: it polls, answers a pending remote scan with the simulated radio's networks and
// keeps serving the bridge meanwhile.
#include <gtest/gtest.h>

#include <thread>

#include "tests/agent-run/FakeService.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SensorProgram, AnswersAPendingScanWhileTheBridgeServes) {
    test::FakeService service;
    // The upload is held for three seconds, long enough to see the bridge answer meanwhile.
    service.behave({{"envRequest", {{"id", "req-42"}}}, {"env-upload", {{"delayMs", 3000}}}});
    test::TempDir home, tools;
    fs::create_directories(home.path() / "Library/Logs/Ferrowave");
    test::writeFile(home.path() / ".config/vrn-tessaly-mac/config.json",
                    Json{{"apiBase", service.base()}, {"token", service.token()}, {"scanIntervalMinutes", 0}}.dump());
    // The program opens the web application at start; here that goes to a stand-in that only
    // writes down what it was given.
    const fs::path opener = tools.path() / "xdg-open";
    test::writeFile(opener, "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/opened\"\n");
    fs::permissions(opener, fs::perms::owner_all);

    const auto port = test::freeLoopbackPort(), relay = test::freeLoopbackPort();
    test::ChildProcess program(
        test::ferrowaveCommand(port, relay, {"--wifi-environment", (test::sourceDir() / "resources/demo-environment.json").string()}),
        test::ferrowaveEnvironment(home.path(), {{"VRN_BUILD8_ACCEPTANCE", "0"},
                                                 {"FERROWAVE_MONITORING_CA_FILE", service.caFile().string()},
                                                 {"PATH", tools.path().string()},
                                                 {"BROWSER", opener.string()}}));
    ASSERT_TRUE(test::waitForPort(port, 20s)) << program.errors();

    const auto deadline = std::chrono::steady_clock::now() + 40s;
    int scansServed = 0;
    while (service.requests("env-upload").empty() && std::chrono::steady_clock::now() < deadline) {
        if (service.requests("env-pending").empty()) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        auto r = test::sendRaw(port, "GET /scan HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
        if (r.status == 200) ++scansServed;
        std::this_thread::sleep_for(200ms);
    }
    const auto uploads = service.requests("env-upload");
    ASSERT_EQ(uploads.size(), 1u) << program.errors();
    EXPECT_GT(scansServed, 0);
    const Json doc = *parseJson(uploads[0].at("body").get<std::string>());
    EXPECT_EQ(doc.at("request_id"), "req-42");
    EXPECT_EQ(doc.at("interface"), "wlan0");
    EXPECT_GT(doc.at("networks").size(), 5u);
    EXPECT_FALSE(doc.contains("reason"));
    EXPECT_EQ(uploads[0].at("headers").at("authorization"), "Bearer " + service.token());
    // The log-bundle poll came first, as every poll begins.
    EXPECT_EQ(service.requests().front().at("route"), "logs-pending");

    auto after = test::sendRaw(port, "GET /scan HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(after.status, 200);
    program.signal(SIGTERM);
    program.wait(10s);
}

}  // namespace
}  // namespace ferrowave
