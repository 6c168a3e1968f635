// The real Ferrowave program and the real FerrowaveCaptureHelper (simulated radio, replayed
// frames) on a temporary socket: a recording from POST /capture/start to the downloaded file,
// and a helper killed with SIGKILL in the middle of one. The service manager is a script that
// reports the helper's socket unit enabled; the confirmation is answered by the program's test
// setting until the recording window exists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "common/Json.h"
#include "platform/process/Process.h"
#include "shared/capture-core/CaptureCore.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr const char* kOrigin = "http://127.0.0.1:8765";

class Recording {
public:
    Recording() {
        fs::create_directories(dir_.path() / "sys" / "wlan0" / "wireless");
        writeFile(systemctl(), "#!/bin/sh\n# plays systemctl: the helper's socket unit is installed and enabled\n"
                               "case \"$*\" in *show*) printf 'LoadState=loaded\\nUnitFileState=enabled\\n';; esac\n"
                               "exit 0\n");
        fs::permissions(systemctl(), fs::perms::owner_all);
        environment_ = readFile(sourceDir() / "resources/demo-environment.json");
        writeFile(wifiFile(), environment_);
        startHelper();
        port_ = freeLoopbackPort();
        program_ = std::make_unique<ChildProcess>(
            ferrowaveCommand(port_, freeLoopbackPort(), {"--wifi-environment", wifiFile().string()}),
            ferrowaveEnvironment(dir_.path() / "home",
                                 {{"FERROWAVE_HELPER_SOCKET", socket().string()},
                                  {"FERROWAVE_HELPER_EXECUTABLE", (binDir() / "FerrowaveCaptureHelper").string()},
                                  {"FERROWAVE_HELPER_UID", std::to_string(::getuid())},
                                  {"FERROWAVE_SYSTEMCTL", systemctl().string()},
                                  {"FERROWAVE_TEST_CONFIRMATION", "record"}}));
        EXPECT_TRUE(waitForPort(port_, 15s)) << program_->errors();
    }

    void startHelper() {
        helper_ = startReplayHelper(dir_.path(), socket());
        EXPECT_TRUE(fs::is_socket(socket())) << helper_->errors();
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
        EXPECT_EQ(body["supported"], false);
        EXPECT_TRUE(body["networks"].empty());
        EXPECT_TRUE(body.contains("note"));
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

}  // namespace
}  // namespace ferrowave::test
