// A real browser judges the bridge's CORS answers: headless Chromium loads a page from a
// development origin (allowed) and from another origin (not allowed), both on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/Json.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;

Json loadPage(std::uint16_t originPort, std::uint16_t bridgePort, const char* page = "bridge/cors-page.html") {
    test::ChildProcess browser({"/usr/bin/python3", (test::sourceDir() / "tests/support/browser.py").string(), "--page",
                                test::fixture(page).string(), "--host", "127.0.0.1", "--port",
                                std::to_string(originPort), "--timeout", "60", "--arg",
                                "bridge=" + std::to_string(bridgePort)});
    // The 90 s wait exceeds the 60 s timeout handed to the script, so the script's own limit ends
    // a stuck page first.
    auto rc = browser.wait(90s);
    EXPECT_EQ(rc, 0) << browser.errors();
    auto result = parseJson(browser.output());
    EXPECT_TRUE(result) << browser.output() << browser.errors();
    return result ? *result : Json();
}

// The DevTools pipe reaches Chromium on descriptors 3 and 4 whichever descriptors the process
// that starts it holds: both free (the pipes' own ends would land there), or both taken.
TEST(Browser, StartsWhicheverDescriptorsItsStarterHolds) {
    // Skipped rather than failed when no Chromium binary is executable at that path.
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    const std::string script = R"(
import os, sys, time
sys.path.insert(0, sys.argv[1])
from browser import start_chromium, stop_chromium
os.closerange(3, 64)
if sys.argv[2] == "taken":
    for wanted in (3, 4):
        assert os.open("/dev/null", os.O_RDONLY) == wanted
proc, pipe, profile = start_chromium("/usr/bin/chromium")
try:
    print(pipe.call("Browser.getVersion", deadline=time.monotonic() + 90)["product"])
finally:
    stop_chromium(proc, pipe, profile)
)";
    // With "free", descriptors 3 and 4 are closed before the start; with "taken", the script opens
    // /dev/null twice and asserts it got exactly 3 and 4.
    for (const char* held : {"free", "taken"}) {
        SCOPED_TRACE(held);
        test::ChildProcess browser(
            {"/usr/bin/python3", "-c", script, (test::sourceDir() / "tests/support").string(), held});
        EXPECT_EQ(browser.wait(120s), 0) << browser.errors();
        // A product string containing "Chrome/" shows that the DevTools pipe answered.
        EXPECT_NE(browser.output().find("Chrome/"), std::string::npos) << browser.output() << browser.errors();
    }
}

TEST(Browser, DevelopmentOriginReadsHealthAndCaptureStatusOthersCannot) {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    std::uint16_t port = test::freeLoopbackPort();
    test::TempDir home;
    test::ChildProcess program(test::ferrowaveCommand(port, test::freeLoopbackPort()),
                               test::ferrowaveEnvironment(home.path()));
    // The pages are loaded only once the bridge accepts connections.
    ASSERT_TRUE(test::waitForPort(port, 15s));

    Json allowed = loadPage(8765, port);
    EXPECT_EQ(allowed["origin"], "http://127.0.0.1:8765");
    EXPECT_EQ(allowed["health"]["status"], 200) << allowed.dump();
    EXPECT_EQ(allowed["health"]["body"], (Json{{"bridge", "ok"}}));
    EXPECT_EQ(allowed["captureStatus"]["status"], 200) << allowed.dump();
    EXPECT_EQ(allowed["captureStatus"]["body"]["state"], "idle");

    Json other = loadPage(8766, port);
    EXPECT_EQ(other["origin"], "http://127.0.0.1:8766");
    // An error entry instead of a status means the browser refused to expose the response to the
    // page.
    EXPECT_TRUE(other["captureStatus"].contains("error")) << other.dump();
    EXPECT_TRUE(other["health"].contains("error")) << other.dump();
}

// Gateway and internet targets point at loopback addresses, so the measurement runs with no
// network beyond the machine.
TEST(Browser, DevelopmentOriginRunsAMeasurementAgainstLoopbackTargets) {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    std::uint16_t port = test::freeLoopbackPort();
    test::TempDir home;
    // The gateway and the internet targets are loopback addresses: nothing leaves the machine.
    test::ChildProcess program(
        test::ferrowaveCommand(port, test::freeLoopbackPort(),
                               {"--wifi-environment", (test::sourceDir() / "resources/demo-environment.json").string()}),
        test::ferrowaveEnvironment(home.path(), {{"FERROWAVE_MEASURE_GATEWAY", "127.0.0.1"},
                                                 {"FERROWAVE_MEASURE_TARGETS", "127.0.0.2,127.0.0.3"}}));
    ASSERT_TRUE(test::waitForPort(port, 15s));

    Json result = loadPage(8765, port, "bridge/measure-page.html");
    EXPECT_EQ(result["status"]["status"], 200) << result.dump();
    EXPECT_EQ(result["status"]["body"]["service"], "ferrowave-measure");
    EXPECT_EQ(result["status"]["body"]["busy"], false);
    ASSERT_EQ(result["measurement"]["status"], 200) << result.dump();
    const Json& m = result["measurement"]["body"];
    EXPECT_EQ(m["snapshot"]["sessionId"], "browser-run-1") << m.dump();
    EXPECT_EQ(m["snapshot"]["status"], "complete") << m.dump();
    EXPECT_EQ(m["snapshot"]["local"]["target"], "127.0.0.1");
    // Loopback targets answer every probe, so received must equal sent.
    EXPECT_EQ(m["snapshot"]["internet"]["received"], m["snapshot"]["internet"]["sent"]);
}

}  // namespace
}  // namespace ferrowave
