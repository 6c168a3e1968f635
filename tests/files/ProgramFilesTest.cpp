// The real program with hostile files where its settings and its radio environment should be.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/Json.h"
#include "tests/files/HostileFiles.h"

namespace ferrowave {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A bare request with no Origin header, enough for the health and scan routes used here.
test::RawResponse get(std::uint16_t port, const std::string& path) {
    return test::sendRaw(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search goes on from one past each match, so overlapping matches are counted too.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(ProgramFiles, FifoInPlaceOfTheSettingsDoesNotHoldBackTheBridge) {
    test::TempDir home;
    const fs::path settings = home.path() / ".config" / "Ferrowave" / "settings.json";
    fs::create_directories(settings.parent_path());
    test::placeFifo(settings);
    const std::uint16_t port = test::freeLoopbackPort();
    // The program's home is the test's folder, so the settings file it looks for is the FIFO
    // placed above.
    test::ChildProcess program(test::ferrowaveCommand(port, test::freeLoopbackPort()),
                               test::ferrowaveEnvironment(home.path()));
    ASSERT_TRUE(test::waitForPort(port, 15s)) << program.errors();
    EXPECT_EQ(get(port, "/health").status, 200);
    // The program names the path and the reason on its error output, and still opens its port and
    // answers /health.
    EXPECT_NE(program.errors().find(settings.string() + " is not a regular file"), std::string::npos)
        << program.errors();
    struct stat st {};
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    // The FIFO is still there afterwards: the program did not replace it with a file of its own.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(ProgramFiles, EnvironmentTurnedBadWhileRunningIsReportedOnceAndTheBridgeKeepsServing) {
    test::TempDir home;
    const fs::path file = home.path() / "environment.json";
    test::writeFile(file, test::simulatedEnvironment("Home"));
    const std::uint16_t port = test::freeLoopbackPort();
    test::ChildProcess program(test::ferrowaveCommand(port, test::freeLoopbackPort(), {"--wifi-environment", file.string()}),
                               test::ferrowaveEnvironment(home.path()));
    ASSERT_TRUE(test::waitForPort(port, 15s)) << program.errors();

    // A body that is not JSON becomes a null Json, so a broken answer fails the comparison instead
    // of throwing.
    auto scan = [&] { return parseJson(get(port, "/scan").body).value_or(Json()); };
    auto failure = [](const char* note) {
        return Json{{"supported", false}, {"networks", Json::array()}, {"note", note}};
    };
    // The starting environment holds exactly one network, which later scans compare against.
    ASSERT_EQ(scan()["networks"].size(), 1u);

    struct Row {
        const char* name;
        std::function<void()> place;
        std::string reason;
    };
    const Row rows[] = {
        {"a FIFO", [&] { test::placeFifo(file); }, "is not a regular file"},
        {"nested 150,000 arrays deep",
         [&] { test::replaceFile(file, R"({"interface": {"supportedChannels": )" + test::nestedArrays(150000) + "}}"); },
         "nests arrays and objects deeper than 128 levels"},
        {"65 MiB", [&] { test::placeSparseFile(file, 65 * 1024 * 1024); }, "is larger than 64 MiB"},
        {"cut short", [&] { test::replaceFile(file, test::simulatedEnvironment("Home").substr(0, 40)); },
         "is not valid JSON"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.place();
        // Three scans in a row all fail the same way, yet the check below expects the error line
        // only once, so a bad file is not reported again on every scan.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(scan(), failure("No Wi-Fi interface is available.")) << program.errors();
            EXPECT_EQ(get(port, "/health").status, 200);
        }
        EXPECT_EQ(occurrences(program.errors(), "the changed Wi-Fi environment cannot be used: " + file.string() +
                                                    ": " + row.reason),
                  1u)
            << program.errors();

        fs::remove(file);
        // Putting a good file back before the next row makes each row start from a working
        // environment, which the scan of one network confirms.
        test::replaceFile(file, test::simulatedEnvironment("Home"));
        EXPECT_EQ(scan()["networks"].size(), 1u);
    }

    // Switched off, the radio fails its scan as a real one does.
    test::replaceFile(file, test::simulatedEnvironment("Home", /*powerOn=*/false));
    // A radio that is switched off gives a different note from a file that cannot be used.
    EXPECT_EQ(scan(), failure("Wi-Fi scan failed. Check that Wi-Fi is switched on and NetworkManager is running, then try again."));
    // After every bad file the same program is still running.
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace ferrowave
