// The simulated radio against hostile environment files: refused at start with the loader's
// reason, and after a change reported once while the radio shows no interface; a rewrite in
// place by another process is never missed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <mutex>

#include "platform/wifi/WiFi.h"
#include "tests/files/HostileFiles.h"

namespace ferrowave {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The faults a file can have, each with the reason the loader gives.
struct BadFile {
    const char* name;
    std::function<void(const fs::path&)> place;
    std::string reason;
};

std::vector<BadFile> badFiles() {
    return {
        {"nested 150,000 arrays deep",
         [](const fs::path& p) {
             test::replaceFile(p, R"({"interface": {"supportedChannels": )" + test::nestedArrays(150000) + "}}");
         },
         "nests arrays and objects deeper than 128 levels"},
        {"a FIFO", [](const fs::path& p) { test::placeFifo(p); }, "is not a regular file"},
        {"65 MiB", [](const fs::path& p) { test::placeSparseFile(p, 65 * 1024 * 1024); }, "is larger than 64 MiB"},
        {"not JSON", [](const fs::path& p) { test::replaceFile(p, "{\"interface\": "); }, "is not valid JSON"},
        {"not an environment", [](const fs::path& p) { test::replaceFile(p, R"({"networks": 5})"); },
         "\"networks\" must be an array"},
        {"a folder",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         "is not a regular file"},
        {"gone", [](const fs::path& p) { fs::remove(p); }, "cannot be read: No such file or directory"},
    };
}

// What the radio reported, from any thread.
class Reports {
public:
    wifi::EnvironmentFaultReporter reporter() {
        return [this](const std::string& message) {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
        };
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// A simulated radio on a file of its own that starts with one network named `ssid`.
struct RadioOnFile {
    struct Parts {
        fs::path file;
        Reports reports;
        std::shared_ptr<wifi::WiFiClient> radio;
    };
    test::TempDir dir;
    Parts parts_;

    explicit RadioOnFile(const std::string& ssid) {
        parts_.file = dir.path() / "environment.json";
        test::writeFile(parts_.file, test::simulatedEnvironment(ssid));
        parts_.radio = wifi::makeSimulatedWiFi(parts_.file, parts_.reports.reporter());
        EXPECT_EQ(parts_.radio->interfaceState()->ssid, ssid);
    }
    Parts& parts() { return parts_; }
};

// Runs `work`, failing the test (and freeing the thread) when a FIFO at `file` holds it.
void withinSeconds(const fs::path& file, const std::function<void()>& work) {
    EXPECT_TRUE(test::endsWithin(5s, work, [&] { test::releaseFifoReaders(file); })) << "stuck on " << file;
}

TEST(SimulatedRadio, BadFileAtStartIsRefusedWithTheLoadersReason) {
    for (const BadFile& bad : badFiles()) {
        SCOPED_TRACE(bad.name);
        test::TempDir dir;
        const fs::path file = dir.path() / "environment.json";
        test::writeFile(file, "{}");
        bad.place(file);
        std::string error;
        withinSeconds(file, [&] {
            try {
                wifi::makeSimulatedWiFi(file);
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
        });
        EXPECT_EQ(error.rfind(file.string() + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(bad.reason), std::string::npos) << error;
    }
}

TEST(SimulatedRadio, BadFileAfterAChangeIsReportedOnceAndLeavesNoInterface) {
    for (const BadFile& bad : badFiles()) {
        SCOPED_TRACE(bad.name);
        RadioOnFile on("Before");
        auto& [file, reports, radio] = on.parts();

        bad.place(file);
        // Bridge threads, the menu and a measurement all ask at once; none may wait on another.
        withinSeconds(file, [&] {
            std::vector<std::thread> askers;
            for (int i = 0; i < 8; ++i)
                askers.emplace_back([&] {
                    for (int j = 0; j < 5; ++j) {
                        EXPECT_FALSE(radio->interfaceState());
                        EXPECT_EQ(radio->scan().error, "no Wi-Fi interface");
                    }
                });
            for (auto& t : askers) t.join();
        });
        const auto told = reports.all();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].rfind(file.string() + ": ", 0), 0u) << told[0];
        EXPECT_NE(told[0].find(bad.reason), std::string::npos) << told[0];

        std::error_code ec;
        fs::remove(file, ec);
        test::replaceFile(file, test::simulatedEnvironment("After"));
        withinSeconds(file, [&] { EXPECT_EQ(radio->interfaceState()->ssid, "After"); });
        EXPECT_EQ(radio->scan().networks.size(), 1u);
        EXPECT_EQ(reports.all().size(), 1u);
    }
}

TEST(SimulatedRadio, PoweredOffRadioHasItsInterfaceButNoLinkAndCannotScan) {
    test::TempDir dir;
    const fs::path file = dir.path() / "environment.json";
    test::writeFile(file, test::simulatedEnvironment("Home", /*powerOn=*/false));
    auto radio = wifi::makeSimulatedWiFi(file);

    auto off = radio->interfaceState();
    ASSERT_TRUE(off);
    EXPECT_EQ(off->name, "wlan7");
    EXPECT_FALSE(off->powerOn);
    EXPECT_FALSE(off->bssid || off->ssid || off->channel);
    EXPECT_EQ(off->rssi, 0);
    EXPECT_EQ(off->noise, 0);
    EXPECT_EQ(off->txRateMbps, 0);
    EXPECT_EQ(off->activePHYMode, wifi::PhyMode::None);
    EXPECT_EQ(off->supportedChannels.size(), 2u);  // the hardware still knows its channels
    const auto scan = radio->scan();
    EXPECT_TRUE(scan.error);
    EXPECT_TRUE(scan.networks.empty());

    test::replaceFile(file, test::simulatedEnvironment("Home", /*powerOn=*/true));
    auto on = radio->interfaceState();
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->powerOn);
    EXPECT_EQ(on->ssid, "Home");
    EXPECT_EQ(on->channel, (wifi::Channel{36, 2, 3}));
    EXPECT_FALSE(radio->scan().error);
}

// Reads one line from `fd`, waiting at most five seconds.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1 || ::read(fd, &c, 1) != 1) return "";
        line.push_back(c);
    }
    line.pop_back();
    return line;
}

// Another process saves the file as an editor does: truncate, then write, over and over. The
// radio is asked between the two steps, and then must see every new content at once.
TEST(SimulatedRadio, FileRewrittenInPlaceByAnotherProcessIsNeverMissed) {
    RadioOnFile on("start");
    auto& [file, reports, radio] = on.parts();

    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, channel), 0);  // inherited by the writer
    constexpr int kRounds = 300;
    const std::string editor = R"(
import socket, sys
path, fd, rounds, text = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
talk = socket.socket(fileno=fd).makefile('rw', buffering=1)
for i in range(rounds):
    f = open(path, 'w')            # truncates
    talk.write('truncated\n'); talk.readline()
    f.write(text.replace('@N@', str(i)))
    f.close()
    talk.write('written %d\n' % i); talk.readline()
)";
    test::ChildProcess writer({"/usr/bin/python3", "-c", editor, file.string(), std::to_string(channel[1]),
                               std::to_string(kRounds), test::simulatedEnvironment("v@N@")});
    ::close(channel[1]);

    int missed = 0, seen = 0;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(readLine(channel[0]), "truncated") << writer.errors();
        EXPECT_FALSE(radio->interfaceState());  // an empty file is no environment
        ASSERT_EQ(::send(channel[0], "go\n", 3, MSG_NOSIGNAL), 3);
        ASSERT_EQ(readLine(channel[0]), "written " + std::to_string(i)) << writer.errors();
        const auto now = radio->interfaceState();
        if (now && now->ssid == "v" + std::to_string(i)) ++seen;
        else ++missed;
        ASSERT_EQ(::send(channel[0], "go\n", 3, MSG_NOSIGNAL), 3);
    }
    ::close(channel[0]);
    EXPECT_EQ(writer.wait(10s), 0);
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(seen, kRounds);
    EXPECT_EQ(reports.all().size(), static_cast<std::size_t>(kRounds));  // each truncation once
}

}  // namespace
}  // namespace ferrowave
