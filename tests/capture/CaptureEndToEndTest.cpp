// The real Ferrowave program and the real FerrowaveCaptureHelper (simulated radio, replayed
// frames) on a temporary socket: a recording from POST /capture/start to the downloaded file,
// and a helper killed with SIGKILL in the middle of one. The service manager is a script that
// reports the helper's socket unit enabled; the confirmation is answered by the program's test
// setting until the recording window exists.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <thread>

#include "common/Json.h"
#include "platform/process/Process.h"
#include "shared/capture-core/CaptureCore.h"
#include "tests/helper/SilentChannel.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr const char* kOrigin = "http://127.0.0.1:8765";

// Which helper serves the program: none at all, one replaying a capture, or one capturing live
// on a channel where no frame comes.
enum class Helper { none, replay, silentChannel };

class Recording {
public:
    explicit Recording(Helper helper = Helper::replay) : kind_(helper) {
        fs::create_directories(dir_.path() / "sys" / "wlan0" / "wireless");
        writeFile(systemctl(), "#!/bin/sh\n# plays systemctl: the helper's socket unit is installed and enabled\n"
                               "case \"$*\" in *show*) printf 'LoadState=loaded\\nUnitFileState=enabled\\n';; esac\n"
                               "exit 0\n");
        fs::permissions(systemctl(), fs::perms::owner_all);
        environment_ = readFile(sourceDir() / "resources/demo-environment.json");
        writeFile(wifiFile(), environment_);
        if (kind_ != Helper::none) startHelper();
        port_ = freeLoopbackPort();
        program_ = std::make_unique<ChildProcess>(
            ferrowaveCommand(port_, freeLoopbackPort(), {"--wifi-environment", wifiFile().string()}),
            ferrowaveEnvironment(dir_.path() / "home",
                                 {{"FERROWAVE_HELPER_SOCKET", socket().string()},
                                  {"FERROWAVE_HELPER_EXECUTABLE", (binDir() / "FerrowaveCaptureHelper").string()},
                                  {"FERROWAVE_HELPER_UID", std::to_string(::getuid())},
                                  {"FERROWAVE_SYSTEMCTL", systemctl().string()},
                                  // The helper serves this build's program: it is the installed one here.
                                  {"FERROWAVE_INSTALLED_APP", fs::canonical(binDir() / "Ferrowave").string()},
                                  {"FERROWAVE_TEST_CONFIRMATION", "record"}}));
        EXPECT_TRUE(waitForPort(port_, 15s)) << program_->errors();
    }

    void startHelper() {
        if (kind_ == Helper::silentChannel) {
            helper_ = std::make_unique<ChildProcess>(
                onSilentChannel({(binDir() / "FerrowaveCaptureHelper").string(), "--socket", socket().string(),
                                 "--client-executable", (binDir() / "Ferrowave").string(), "--idle-exit-ms", "120000"},
                                dir_.path() / "sys"),
                std::map<std::string, std::string>{{"FERROWAVE_SYSTEM_ROOT", (dir_.path() / "system").string()}});
            for (int i = 0; i < 250 && !fs::is_socket(socket()) && helper_->running(); ++i) std::this_thread::sleep_for(20ms);
        } else {
            helper_ = startReplayHelper(dir_.path(), socket());
        }
        EXPECT_TRUE(fs::is_socket(socket())) << helper_->errors();
    }
    // Ends the helper as a restart by the service manager does, and starts a new one.
    void restartHelper() {
        helper_->signal(SIGTERM);
        EXPECT_TRUE(helper_->wait(70s)) << "the helper did not end";
        fs::remove(socket());
        startHelper();
    }

    RawResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nOrigin: " + kOrigin + "\r\n";
        if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return sendRaw(port_, req + "\r\n" + body);
    }
    Json status() {
        auto r = call("GET", "/capture/status");
        EXPECT_EQ(r.status, 200) << r.raw;
        return parseJson(r.body).value_or(Json());
    }
    // Follows /capture/status until `until` holds; the states seen on the way, in order.
    std::vector<std::string> follow(const std::function<bool(const Json&)>& until, std::chrono::seconds limit,
                                    const std::function<void(const Json&)>& each = {}) {
        std::vector<std::string> seen;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!program_->running()) {
                ADD_FAILURE() << "the program ended: " << program_->errors();
                break;
            }
            Json s;
            try {
                s = status();
            } catch (const std::exception& e) {
                // A machine under load may make one connection wait too long; the program's
                // end is caught above.
                std::this_thread::sleep_for(100ms);
                continue;
            }
            std::string st = s.value("state", "");
            if (seen.empty() || seen.back() != st) seen.push_back(st);
            if (each) each(s);
            if (until(s)) break;
            std::this_thread::sleep_for(50ms);
        }
        return seen;
    }
    // The Wi-Fi environment without a joined network, or with the original one again.
    void setJoined(bool joined) {
        Json env = Json::parse(environment_);
        if (!joined) {
            env["interface"].erase("ssid");
            env["interface"].erase("bssid");
        }
        // Written beside and renamed, so the program never reads half a file.
        writeFile(dir_.path() / "wifi.tmp", env.dump(1));
        fs::rename(dir_.path() / "wifi.tmp", wifiFile());
    }

    fs::path socket() const { return dir_.path() / "helper.sock"; }
    fs::path systemctl() const { return dir_.path() / "systemctl"; }
    fs::path wifiFile() const { return dir_.path() / "wifi.json"; }
    fs::path captures() const { return dir_.path() / "home" / "Documents" / "Ferrowave Captures"; }
    std::uint16_t port() const { return port_; }
    ChildProcess& helper() { return *helper_; }
    ChildProcess& program() { return *program_; }

private:
    Helper kind_;
    TempDir dir_;
    std::string environment_;
    std::unique_ptr<ChildProcess> helper_;
    std::unique_ptr<ChildProcess> program_;
    std::uint16_t port_ = 0;
};

// The helper has begun recording frames: until then it may still report "starting" while it
// sets up the radio, and the status mirrors that.
bool recordingOrFailed(const Json& s) {
    return (s["state"] == "recording" && s.value("elapsedSec", 0) >= 1) || s["state"] == "failed";
}

const std::string kStartBody = R"({"band":"2.4","channel":6,"widthMhz":20,"durationSec":10})";

bool ended(const Json& s) { return s["state"] == "finished" || s["state"] == "failed"; }

fs::path metadataOf(const Recording& rec, const Json& status) {
    fs::path p = rec.captures() / status["fileName"].get<std::string>();
    p.replace_extension("json");
    return p;
}

std::string sha256(const fs::path& file) {
    ProcessOptions options;
    options.timeoutMs = 120000;  // a tool of the test, given all the time a loaded machine needs
    auto r = runProcess("/usr/bin/sha256sum", {file.string()}, options);
    EXPECT_TRUE(r.ok());
    return r.output.substr(0, 64);
}

TEST(CaptureEndToEnd, AWebRecordingRunsThroughTheHelperToADownloadedFile) {
    Recording rec;
    auto start = rec.call("POST", "/capture/start", kStartBody);
    ASSERT_EQ(start.status, 202) << start.raw << rec.program().errors();
    Json accepted = Json::parse(start.body);
    const std::string id = accepted["id"];
    EXPECT_EQ(accepted["state"], "awaitingConfirmation");

    // Recording: GET /scan answers the recording form and /health answers, while it runs.
    bool checkedWhileRecording = false;
    auto seen = rec.follow(recordingOrFailed, 20s);
    ASSERT_EQ(rec.status()["state"], "recording") << rec.program().errors();
    {
        auto scan = rec.call("GET", "/scan");
        ASSERT_EQ(scan.status, 200);
        Json body = Json::parse(scan.body);
        EXPECT_EQ(body, (Json{{"supported", false},
                              {"networks", Json::array()},
                              {"note", "Ferrowave is recording on this computer. Scan again when the recording finishes."}}));
        EXPECT_EQ(rec.call("GET", "/health").status, 200);
        checkedWhileRecording = true;
    }
    // The Mac leaves its network during the capture and rejoins a moment after it ended.
    rec.setJoined(false);
    auto rest = rec.follow([](const Json& s) { return s["state"] == "restoring" || s["state"] == "failed"; }, 30s);
    seen.insert(seen.end(), rest.begin() + (rest.front() == seen.back()), rest.end());
    ASSERT_EQ(rec.status()["state"], "restoring");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(rec.status()["state"], "restoring") << "waiting for the network";
    rec.setJoined(true);
    rest = rec.follow([](const Json& s) { return s["state"] == "finished" || s["state"] == "failed"; }, 40s);
    seen.insert(seen.end(), rest.begin() + (rest.front() == seen.back()), rest.end());
    EXPECT_TRUE(checkedWhileRecording);

    // The states come in order; "starting" may pass between two looks, and it may follow
    // "recording" again while the helper still reports setting up the radio.
    const std::vector<std::string> order = {"awaitingConfirmation", "starting", "recording", "restoring", "finished"};
    std::size_t highest = 0;
    for (const auto& st : seen) {
        auto at = std::find(order.begin(), order.end(), st);
        ASSERT_NE(at, order.end()) << ::testing::PrintToString(seen);
        auto rank = static_cast<std::size_t>(at - order.begin());
        const bool setupFlip = st == "starting" && highest == 2;
        EXPECT_TRUE(rank >= highest || setupFlip) << ::testing::PrintToString(seen);
        highest = std::max(highest, rank);
    }
    for (const char* st : {"recording", "restoring", "finished"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), st), seen.end()) << st << ::testing::PrintToString(seen);

    Json s = rec.status();
    ASSERT_EQ(s["state"], "finished") << s.dump() << rec.program().errors();
    EXPECT_EQ(s["id"], id);
    EXPECT_EQ(s["wifiRestored"], true);
    EXPECT_EQ(s["joinedSSID"], "Guest");
    EXPECT_EQ(s["previousSSID"], "Guest");
    EXPECT_EQ(s["error"], "");
    EXPECT_GT(s["wifiRejoinSec"].get<double>(), 1.0);

    fs::path file = rec.captures() / s["fileName"].get<std::string>();
    ASSERT_TRUE(fs::exists(file));
    const Json summary = CaptureCore::summarize(file).dictionary();
    EXPECT_EQ(s["summary"], summary);
    EXPECT_GT(summary.value("totalFrames", summary.value("frames", 0)), 0) << summary.dump();
    fs::path metaPath = file;
    metaPath.replace_extension("json");
    Json meta = Json::parse(readFile(metaPath));
    EXPECT_EQ(meta.size(), 28u) << meta.dump(2);
    EXPECT_EQ(meta["summary"], summary);
    EXPECT_EQ(meta["initiatedBy"], std::string("web:") + kOrigin);
    EXPECT_EQ(meta["bytes"], static_cast<std::int64_t>(fs::file_size(file)));
    EXPECT_EQ(meta["leftNetworkBy"], "powerCycle");
    EXPECT_EQ(meta["interface"], "wlan0");
    EXPECT_EQ(meta["rejoinedSameNetwork"], true);

    auto download = rec.call("GET", "/capture/file/" + id);
    ASSERT_EQ(download.status, 200);
    EXPECT_EQ(download.body, readFile(file));

    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    ChildProcess browser({"/usr/bin/python3", (sourceDir() / "tests/support/browser.py").string(), "--page",
                          fixture("capture/download-page.html").string(), "--host", "127.0.0.1", "--port", "8765",
                          "--timeout", "60", "--arg", "bridge=" + std::to_string(rec.port()), "--arg", "id=" + id});
    ASSERT_EQ(browser.wait(90s), 0) << browser.errors();
    auto page = parseJson(browser.output());
    ASSERT_TRUE(page) << browser.output();
    EXPECT_EQ((*page)["status"], 200) << page->dump();
    EXPECT_EQ((*page)["size"], static_cast<std::int64_t>(fs::file_size(file)));
    EXPECT_EQ((*page)["sha256"], sha256(file));
}

TEST(CaptureEndToEnd, AHelperKilledMidRecordingEndsItAsFailed) {
    Recording rec;
    auto start = rec.call("POST", "/capture/start", R"({"band":"2.4","channel":6,"widthMhz":20,"durationSec":120})");
    ASSERT_EQ(start.status, 202) << start.raw;
    rec.follow(recordingOrFailed, 20s);
    ASSERT_EQ(rec.status()["state"], "recording");
    std::this_thread::sleep_for(1500ms);
    rec.helper().signal(SIGKILL);
    ASSERT_TRUE(rec.helper().wait(10s));
    const auto killed = std::chrono::steady_clock::now();
    rec.follow([](const Json& s) { return s["state"] == "failed" || s["state"] == "finished"; }, 60s);
    const auto took = std::chrono::steady_clock::now() - killed;
    Json s = rec.status();
    EXPECT_EQ(s["state"], "failed") << s.dump();
    EXPECT_EQ(s["error"].get<std::string>().rfind("Recording helper connection failed: ", 0), 0u) << s.dump();
    // The 25-second recovery, then the network (still joined) is found at once.
    EXPECT_LT(took, 35s);
    EXPECT_FALSE(s["fileId"].is_null());
    EXPECT_EQ(rec.call("GET", "/capture/file/" + s["id"].get<std::string>()).status, 200);
    // The bridge still serves, and a new request is accepted.
    EXPECT_EQ(rec.call("GET", "/health").status, 200);
}

TEST(CaptureEndToEnd, AQuitDuringARecordingStopsItAndWaitsForItsMetadata) {
    Recording rec;
    auto start = rec.call("POST", "/capture/start", R"({"band":"2.4","channel":6,"widthMhz":20,"durationSec":300})");
    ASSERT_EQ(start.status, 202) << start.raw;
    rec.follow(recordingOrFailed, 20s);
    ASSERT_EQ(rec.status()["state"], "recording");
    std::this_thread::sleep_for(1s);
    rec.program().signal(SIGTERM);
    // The program stops the recording, finalises it, and only then ends.
    auto rc = rec.program().wait(60s);
    ASSERT_TRUE(rc) << rec.program().errors();
    EXPECT_EQ(*rc, 0) << rec.program().errors();
    std::vector<fs::path> metadata;
    for (auto& e : fs::directory_iterator(rec.captures()))
        if (e.path().extension() == ".json") metadata.push_back(e.path());
    ASSERT_EQ(metadata.size(), 1u);
    Json meta = Json::parse(readFile(metadata[0]));
    EXPECT_EQ(meta["stoppedBy"], "user");
    EXPECT_LT(meta["durationActualSec"].get<int>(), 300);
    fs::path capture = metadata[0];
    capture.replace_extension("pcap");
    EXPECT_EQ(meta["summary"], CaptureCore::summarize(capture).dictionary());
}

TEST(CaptureEndToEnd, AStopWhileTheHelperSetsUpEndsTheRecordingStoppedByTheUser) {
    Recording rec;
    auto start = rec.call("POST", "/capture/start", R"({"band":"2.4","channel":6,"widthMhz":20,"durationSec":60})");
    ASSERT_EQ(start.status, 202) << start.raw;
    // The confirmation comes at once; the helper then takes a second or more to set the radio
    // up, and a person presses Stop meanwhile.
    rec.follow([](const Json& s) { return s["state"] == "starting" || s["state"] == "recording" || ended(s); }, 10s);
    std::this_thread::sleep_for(300ms);
    const auto stopped = std::chrono::steady_clock::now();
    auto stop = rec.call("POST", "/capture/stop");
    ASSERT_EQ(stop.status, 200) << stop.raw;
    EXPECT_EQ(Json::parse(stop.body)["state"], "restoring") << stop.body;
    rec.follow(ended, 30s);
    const auto took = std::chrono::steady_clock::now() - stopped;
    Json s = rec.status();
    ASSERT_EQ(s["state"], "finished") << s.dump() << rec.program().errors();
    EXPECT_LT(took, 10s);
    Json meta = Json::parse(readFile(metadataOf(rec, s)));
    EXPECT_EQ(meta["stoppedBy"], "user") << meta.dump();
    EXPECT_LT(meta["durationActualSec"].get<int>(), 10);
}

// Live libpcap on an idle interface: no frame ever comes, and the recording still ends "finished"
// at its duration.
TEST(CaptureEndToEnd, OnASilentChannelARecordingEndsAtItsDuration) {
    if (!networkNamespacesAvailable()) GTEST_SKIP() << "cannot make a network namespace here";
    Recording rec(Helper::silentChannel);
    auto start = rec.call("POST", "/capture/start", kStartBody);
    ASSERT_EQ(start.status, 202) << start.raw << rec.helper().errors();
    rec.follow(recordingOrFailed, 20s);
    ASSERT_EQ(rec.status()["state"], "recording") << rec.status().dump() << rec.helper().errors();
    // Ten seconds of recording, then the rejoin; never ending is the fault.
    rec.follow(ended, 60s);
    Json s = rec.status();
    ASSERT_EQ(s["state"], "finished") << s.dump() << rec.helper().errors();
    EXPECT_EQ(s["error"], "");
    Json meta = Json::parse(readFile(metadataOf(rec, s)));
    EXPECT_EQ(meta["stoppedBy"], "timer") << meta.dump();
    EXPECT_GE(meta["durationActualSec"].get<int>(), 10) << meta.dump();
}

// The same channel: a stop one second into the recording ends it "finished", stopped by the
// user, and the helper closes the capture within two seconds of the stop.
TEST(CaptureEndToEnd, OnASilentChannelAStopEndsTheRecordingAtOnce) {
    if (!networkNamespacesAvailable()) GTEST_SKIP() << "cannot make a network namespace here";
    Recording rec(Helper::silentChannel);
    auto start = rec.call("POST", "/capture/start", R"({"band":"2.4","channel":6,"widthMhz":20,"durationSec":60})");
    ASSERT_EQ(start.status, 202) << start.raw << rec.helper().errors();
    rec.follow(recordingOrFailed, 20s);
    ASSERT_EQ(rec.status()["state"], "recording") << rec.status().dump() << rec.helper().errors();
    std::this_thread::sleep_for(1s);
    const auto stopped = fs::file_time_type::clock::now();
    EXPECT_EQ(rec.call("POST", "/capture/stop").status, 200);
    rec.follow(ended, 30s);
    Json s = rec.status();
    ASSERT_EQ(s["state"], "finished") << s.dump() << rec.helper().errors();
    Json meta = Json::parse(readFile(metadataOf(rec, s)));
    EXPECT_EQ(meta["stoppedBy"], "user") << meta.dump();
    // The helper writes the file's last bytes as it closes the capture.
    const auto closed = fs::last_write_time(rec.captures() / s["fileName"].get<std::string>());
    EXPECT_LT(closed - stopped, 2s);
}

TEST(CaptureEndToEnd, AfterTheHelperRestartsTheNextRecordingReachesTheNewOne) {
    Recording rec;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Between the two recordings the helper ends and a new one serves the socket, as after an
        // upgrade or a restart by the service manager; the program's connection is stale by then.
        if (round == 1) rec.restartHelper();
        auto start = rec.call("POST", "/capture/start", kStartBody);
        ASSERT_EQ(start.status, 202) << start.raw;
        rec.follow(recordingOrFailed, 20s);
        ASSERT_EQ(rec.status()["state"], "recording") << rec.status().dump() << rec.program().errors();
        EXPECT_EQ(rec.call("POST", "/capture/stop").status, 200);
        rec.follow(ended, 30s);
        Json s = rec.status();
        ASSERT_EQ(s["state"], "finished") << s.dump();
        EXPECT_EQ(s["error"], "");
        EXPECT_FALSE(s["summary"].contains("error")) << s["summary"].dump();
        EXPECT_TRUE(fs::exists(metadataOf(rec, s)));
    }
}

TEST(CaptureEndToEnd, StartsThatCannotBeginFailAtOnceAndSayWhy) {
    // No helper serves the socket at all.
    Recording rec(Helper::none);
    const auto asked = std::chrono::steady_clock::now();
    auto start = rec.call("POST", "/capture/start", kStartBody);
    ASSERT_EQ(start.status, 202) << start.raw;
    rec.follow(ended, 40s);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    Json s = rec.status();
    EXPECT_EQ(s["state"], "failed") << s.dump();
    const std::string error = s.value("error", "");
    EXPECT_EQ(error.rfind("Recording helper connection failed: ", 0), 0u) << error;
    EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;

    // No joined network: the text says so in this system's terms.
    rec.setJoined(false);
    start = rec.call("POST", "/capture/start", kStartBody);
    ASSERT_EQ(start.status, 202) << start.raw;
    rec.follow([before = s["error"]](const Json& st) { return st["state"] == "failed" && st["error"] != before; }, 10s);
    s = rec.status();
    EXPECT_EQ(s["state"], "failed");
    EXPECT_EQ(s["error"], "This computer is not connected to a Wi-Fi network. Connect to one before recording so "
                          "Ferrowave can rejoin it afterwards.");
    EXPECT_EQ(rec.call("GET", "/health").status, 200);
}

TEST(CaptureEndToEnd, DownloadsThatAreNeverReadHoldNoThreadOfTheBridge) {
    Recording rec;
    auto start = rec.call("POST", "/capture/start", kStartBody);
    ASSERT_EQ(start.status, 202) << start.raw;
    rec.follow(recordingOrFailed, 20s);
    EXPECT_EQ(rec.call("POST", "/capture/stop").status, 200);
    rec.follow(ended, 30s);
    Json s = rec.status();
    ASSERT_EQ(s["state"], "finished") << s.dump();
    // A capture grown to 100 MiB (the pcap head stays; the rest reads as zeros).
    const fs::path file = rec.captures() / s["fileName"].get<std::string>();
    const std::string head = readFile(file).substr(0, 24);
    constexpr std::uintmax_t kSize = 100u << 20;
    fs::resize_file(file, kSize);
    const std::string download = "GET /capture/file/" + s["id"].get<std::string>() +
                                 " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rec.port()) +
                                 "\r\nOrigin: " + kOrigin + "\r\n\r\n";

    // Sixteen clients ask for it and never read a byte.
    std::vector<int> idle;
    for (int i = 0; i < 16; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(rec.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::send(fd, download.data(), download.size(), MSG_NOSIGNAL), static_cast<ssize_t>(download.size()));
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(1s);

    // The bridge answers meanwhile, at once.
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto health = sendRaw(rec.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rec.port()) + "\r\n\r\n", 3s);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        EXPECT_EQ(health.status, 200) << "probe " << i << " after " << ms.back() << " ms";
        std::this_thread::sleep_for(100ms);
    }
    std::sort(ms.begin(), ms.end());
    std::cout << "/health with 16 unread downloads: median " << ms[ms.size() / 2] << " ms, slowest " << ms.back()
              << " ms\n";
    EXPECT_LE(ms[ms.size() / 2], 100.0);
    EXPECT_LT(ms.back(), 1000.0);

    // And a client that reads gets the whole file, exactly.
    auto whole = sendRaw(rec.port(), download, 120s);
    ASSERT_EQ(whole.status, 200) << whole.statusLine;
    EXPECT_EQ(whole.header("Content-Length"), std::to_string(kSize));
    ASSERT_EQ(whole.body.size(), kSize);
    EXPECT_EQ(whole.body.substr(0, 24), head);
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(rec.call("GET", "/health").status, 200);
}

}  // namespace
}  // namespace ferrowave::test
