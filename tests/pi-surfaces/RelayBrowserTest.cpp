// The relay page in a real browser against the real program, with the fake WLAN Pi on its USB
// link in a network namespace the test makes: the page shows the Pi's state, pairs by the code,
// carries a call to the Pi, and a page of another origin reads none of the relay's answers. The
// program keeps its token in a keyring of its own (a D-Bus session and gnome-keyring-daemon).
// A screenshot of the page is kept under the build tree.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "app/bridge/Origins.h"
#include "tests/pi/PiNamespace.h"
#include "tests/pi-surfaces/SurfaceRig.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;

const std::string kPageToken = "page_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456";

std::filesystem::path screenshotPath() { return test::binDir() / ".." / "test-artifacts" / "wlanpi-relay.png"; }

std::optional<Json> lastJsonLine(const std::string& output) {
    const auto end = output.find_last_not_of("\n");
    if (end == std::string::npos) return std::nullopt;
    const auto start = output.rfind('\n', end);
    return parseJson(output.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1)));
}

TEST(RelayPageInBrowser, ShowsPairsRelaysAndKeepsOtherOriginsOut) {
    for (const char* tool : {"/usr/bin/chromium", "/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"}) {
        if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    const auto program = test::binDir() / "Ferrowave";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built";
    IN_OWN_NAMESPACE();

    test::PiOnLink link;
    link.plugIn();
    auto& pi = link.pi();
    pi.offerCode("123456", kPageToken);
    pi.offerCode("654321", "trav_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456");

    test::TempDir home;
    std::filesystem::create_directories(home.path() / "run");
    std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    std::vector<std::string> argv{"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
                                  "printf %s keyring-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                                  "exec \"$0\" \"$@\""};
    const auto port = test::freeLoopbackPort();
    for (auto& arg : test::ferrowaveCommand(port, 7098)) argv.push_back(std::move(arg));
    test::ChildProcess ferrowave(argv, test::ferrowaveEnvironment(home.path() / "ferrowave",
                                                                  {{"HOME", home.path().string()},
                                                                   {"XDG_DATA_HOME", (home.path() / "data").string()},
                                                                   {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                                                   {"XDG_RUNTIME_DIR", (home.path() / "run").string()}}));
    ASSERT_TRUE(test::waitForPort(7098, 30s)) << ferrowave.errors();
    // The program's first probe finds a Pi that wants pairing.
    for (int i = 0; i < 60 && pi.requestCount() == 0; ++i) std::this_thread::sleep_for(250ms);
    std::this_thread::sleep_for(1s);

    std::filesystem::create_directories(screenshotPath().parent_path());
    std::filesystem::remove(screenshotPath());
    test::ChildProcess page({"/usr/bin/python3", (test::sourceDir() / "tests" / "pi-surfaces" / "relay_browser.py").string(),
                             "--url", "http://127.0.0.1:7098/wlanpi/relay.html", "--code", "123456", "--screenshot",
                             screenshotPath().string(), "--traversal-code", "654321"});
    ASSERT_EQ(page.wait(90s), 0) << page.output() << page.errors();
    const auto found = lastJsonLine(page.output());
    ASSERT_TRUE(found) << page.output();
    const Json& f = *found;
    EXPECT_EQ(f.value("stateBefore", ""), "needs-pairing") << f.dump();
    EXPECT_EQ(f.value("pairStatus", ""), "200") << f.dump();
    EXPECT_EQ(f.value("pairMessage", ""), "Paired");
    EXPECT_EQ(f.value("piStatusCode", ""), "200") << f.dump();
    EXPECT_NE(f.value("piStatusText", "").find("wlanpi-fake"), std::string::npos) << f.dump();
    EXPECT_EQ(f.value("statusTextAfter", ""), "connected");
    ASSERT_TRUE(f.contains("crossWindow")) << f.dump();
    EXPECT_EQ(f["crossWindow"].value("origin", ""), "http://127.0.0.1:7098");
    EXPECT_EQ(f["crossWindow"].value("status", 0), 200) << f.dump();
    // A path with dot segments or encoded dots and slashes is refused by the page itself: the
    // browser would have sent it to the page's own pairing route.
    ASSERT_TRUE(f.contains("traversal") && f["traversal"].is_object()) << f.dump();
    EXPECT_EQ(f["traversal"].size(), 6u) << f.dump();
    for (const auto& [path, status] : f["traversal"].items()) EXPECT_EQ(status, 403) << path;

    // The relayed calls reached the Pi over its link with the token the pairing gave.
    bool paired = false, diagnostics = false;
    for (const auto& r : pi.requests()) {
        const std::string path = r.value("path", "");
        if (path == "/api/wlanpi/v1/pairing" && r.value("body", "").find("123456") != std::string::npos) paired = true;
        if (path == "/api/wlanpi/v1/diagnostics" && r["headers"].value("authorization", "") == "Bearer " + kPageToken) {
            diagnostics = true;
            EXPECT_EQ(r.value("client", ""), "198.18.42.2");
        }
    }
    EXPECT_TRUE(paired);
    EXPECT_TRUE(diagnostics);
    for (const auto& r : pi.requests()) EXPECT_EQ(r.value("body", "").find("654321"), std::string::npos) << r.dump();

    // The screenshot is a PNG image of some size.
    const std::string png = test::readFile(screenshotPath());
    EXPECT_GT(png.size(), 2000u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    // A page of another origin reaches the relay but reads nothing, and its messages go unanswered.
    test::ChildProcess foreign({"/usr/bin/python3", (test::sourceDir() / "tests" / "support" / "browser.py").string(), "--page",
                                (test::sourceDir() / "tests" / "pi-surfaces" / "foreign_page.html").string(), "--port", "8765",
                                "--timeout", "40", "--arg", "relay=http://127.0.0.1:7098"});
    ASSERT_EQ(foreign.wait(60s), 0) << foreign.output() << foreign.errors();
    const auto seen = lastJsonLine(foreign.output());
    ASSERT_TRUE(seen) << foreign.output();
    for (const char* call : {"appStatus", "piStatus", "scan", "pair"}) {
        EXPECT_EQ((*seen)[call].value("read", true), false) << call << ": " << seen->dump();
    }
    EXPECT_EQ((*seen)["crossWindow"].value("answered", true), false) << seen->dump();
    for (const auto& r : pi.requests()) EXPECT_NE(r.value("path", ""), "/api/wlanpi/v1/scan");

    // Unplugged, neither proxy sends anything: the calls are refused before a packet leaves.
    link.unplug();
    const auto relayed = test::sendRaw(7098, test::rawRequest("GET", "/api/wlanpi/v1/connected-network", {{"Host", "127.0.0.1:7098"}}));
    EXPECT_EQ(relayed.status, 502) << relayed.raw;
    const auto proxied = test::sendRaw(port, test::rawRequest("GET", "/pi/connected-network",
                                                              {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Origin", webAppOrigin()}}));
    EXPECT_EQ(proxied.status, 502) << proxied.raw;
    link.up();
    for (const auto& r : pi.requests()) EXPECT_NE(r.value("path", ""), "/api/wlanpi/v1/connected-network");

    // dbus-run-session ends at the signal without passing it on: the program gets its own.
    ferrowave.signalGroup(SIGTERM);
    EXPECT_TRUE(ferrowave.wait(10s).has_value()) << ferrowave.errors();
}

}  // namespace
}  // namespace ferrowave
