// Recording as it is used: the real Ferrowave program runs as an ordinary user (setpriv), the
// real FerrowaveCaptureHelper as root on a socket in a folder of root's, and the helper's group
// exists only in this test's own view of the group database. A member records from the web
// route to the downloaded file; a user outside the group gets the helper's refusal as the
// recording's error, and so does a program whose file an upgrade replaced while it ran, which
// records once started again; a full disk (an 8 KiB tmpfs in this test's own mount namespace)
// ends the recording "failed" with its cause.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/Json.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr const char* kOrigin = "http://127.0.0.1:8765";
const std::string kStartBody = R"({"band":"2.4","channel":6,"widthMhz":20,"durationSec":10})";

class UserRecording {
public:
    // `captureDisk`: a tmpfs of that many bytes in place of the captures folder.
    // `ownCopy`: the program runs from a copy of its own (programFile()) that the helper serves.
    UserRecording(uid_t uid, std::vector<gid_t> groups, std::optional<std::size_t> captureDisk = std::nullopt,
                  bool ownCopy = false)
        : ownCopy_(ownCopy) {
        std::string why = addGroupForThisTest("netdev", kHelperGroupGid, scratch_.path());
        if (!why.empty()) {
            skip_ = why;
            return;
        }
        const fs::path dir = dir_.path();
        // Root's folder, open for passing through; the user's home inside it.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(dir / "sys" / "wlan0" / "wireless");
        fs::create_directories(captures());
        if (captureDisk) {
            const std::string options = "size=" + std::to_string(*captureDisk) + ",mode=0755,uid=" + std::to_string(uid) +
                                        ",gid=" + std::to_string(uid);
            EXPECT_EQ(::mount("tmpfs", captures().c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
            mounted_ = true;
        }
        for (const auto& p : fs::recursive_directory_iterator(dir / "home"))
            EXPECT_EQ(::lchown(p.path().c_str(), uid, uid), 0) << p.path();
        EXPECT_EQ(::chown((dir / "home").c_str(), uid, uid), 0);
        writeFile(systemctl(), "#!/bin/sh\n# plays systemctl: the helper's socket unit is installed and enabled\n"
                               "case \"$*\" in *show*) printf 'LoadState=loaded\\nUnitFileState=enabled\\n';; esac\n"
                               "exit 0\n");
        fs::permissions(systemctl(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        writeFile(wifiFile(), readFile(sourceDir() / "resources/demo-environment.json"));
        fs::permissions(wifiFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

        if (ownCopy) {
            // A program of its own, as an installed one: a file the test may replace.
            fs::create_directories(dir / "bin");
            fs::copy_file(binDir() / "Ferrowave", programFile());
        }
        helper_ = startReplayHelper(dir, socket(), programFile());
        EXPECT_TRUE(fs::is_socket(socket())) << helper_->errors();
        uid_ = uid;
        groups_ = std::move(groups);
        startProgram();
    }
    ~UserRecording() {
        program_.reset();
        helper_.reset();
        if (mounted_) ::umount2(captures().c_str(), MNT_DETACH);
    }

    const std::string& skip() const { return skip_; }
    // The program the helper serves, where it runs from.
    fs::path programFile() const { return ownCopy_ ? dir_.path() / "bin" / "Ferrowave" : binDir() / "Ferrowave"; }
    // Quits the program and starts it again from its file.
    void restartProgram() {
        program_.reset();
        startProgram();
    }
    ChildProcess& helper() { return *helper_; }
    RawResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nOrigin: " + kOrigin + "\r\n";
        if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return sendRaw(port_, req + "\r\n" + body);
    }
    // The status once the recording has ended, or as it stands when `limit` runs out.
    Json ended(std::chrono::seconds limit) {
        Json s;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline && program_->running()) {
            auto r = call("GET", "/capture/status");
            if (auto parsed = parseJson(r.body)) s = *parsed;
            if (s.value("state", "") == "finished" || s.value("state", "") == "failed") break;
            std::this_thread::sleep_for(200ms);
        }
        return s;
    }
    fs::path captures() const { return dir_.path() / "home" / "Documents" / "Ferrowave Captures"; }
    ChildProcess& program() { return *program_; }

private:
    void startProgram() {
        const fs::path dir = dir_.path();
        port_ = freeLoopbackPort();
        auto argv = asUser(uid_, groups_);
        auto program = ferrowaveCommand(port_, freeLoopbackPort(), {"--wifi-environment", wifiFile().string()});
        program.front() = programFile().string();
        argv.insert(argv.end(), program.begin(), program.end());
        program_ = std::make_unique<ChildProcess>(
            argv, ferrowaveEnvironment(dir / "home", {{"HOME", (dir / "home").string()},
                                                      {"FERROWAVE_HELPER_SOCKET", socket().string()},
                                                      {"FERROWAVE_HELPER_EXECUTABLE", (binDir() / "FerrowaveCaptureHelper").string()},
                                                      {"FERROWAVE_SYSTEMCTL", systemctl().string()},
                                                      // The copy the helper serves is the installed one here.
                                                      {"FERROWAVE_INSTALLED_APP", fs::canonical(programFile()).string()},
                                                      {"FERROWAVE_TEST_CONFIRMATION", "record"}}));
        EXPECT_TRUE(waitForPort(port_, 15s)) << program_->errors();
    }

    fs::path socket() const { return dir_.path() / "helper.sock"; }
    fs::path systemctl() const { return dir_.path() / "systemctl"; }
    fs::path wifiFile() const { return dir_.path() / "wifi.json"; }

    TempDir scratch_;
    TempDir dir_;
    std::string skip_;
    bool mounted_ = false;
    bool ownCopy_ = false;
    uid_t uid_ = 0;
    std::vector<gid_t> groups_;
    std::unique_ptr<ChildProcess> helper_;
    std::unique_ptr<ChildProcess> program_;
    std::uint16_t port_ = 0;
};

TEST(RecordingAsUser, AMemberOfTheGroupRecordsThroughTheWebRouteToADownloadedFile) {
    UserRecording rec(kMemberUid, {kHelperGroupGid});
    if (!rec.skip().empty()) GTEST_SKIP() << rec.skip();
    auto start = rec.call("POST", "/capture/start", kStartBody);
    ASSERT_EQ(start.status, 202) << start.raw << rec.program().errors();
    const std::string id = Json::parse(start.body)["id"];
    Json s = rec.ended(60s);
    ASSERT_EQ(s["state"], "finished") << s.dump() << rec.program().errors();
    EXPECT_EQ(s["error"], "");
    const fs::path file = rec.captures() / s["fileName"].get<std::string>();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kMemberUid) << "the user's own program made the file";
    EXPECT_GT(st.st_size, 24);
    auto download = rec.call("GET", "/capture/file/" + id);
    ASSERT_EQ(download.status, 200);
    EXPECT_EQ(download.body, readFile(file));
}

TEST(RecordingAsUser, AUserOutsideTheGroupIsToldToJoinIt) {
    UserRecording rec(kOutsiderUid, {});
    if (!rec.skip().empty()) GTEST_SKIP() << rec.skip();
    auto start = rec.call("POST", "/capture/start", kStartBody);
    ASSERT_EQ(start.status, 202) << start.raw << rec.program().errors();
    Json s = rec.ended(60s);
    EXPECT_EQ(s["state"], "failed") << s.dump();
    EXPECT_EQ(s["error"], "The recording helper refused this user: add it to the group netdev.") << s.dump();
}

// An upgrade renames a new program file over the one that runs. A recording of the running
// program fails at once with the helper's words, and the program started again records.
TEST(RecordingAsUser, AProgramUpdatedWhileItRanIsToldToStartAgainAndThenRecords) {
    UserRecording rec(kMemberUid, {kHelperGroupGid}, std::nullopt, true);
    if (!rec.skip().empty()) GTEST_SKIP() << rec.skip();
    const fs::path next = rec.programFile().string() + ".dpkg-new";
    fs::copy_file(binDir() / "Ferrowave", next);
    fs::rename(next, rec.programFile());
    const auto asked = std::chrono::steady_clock::now();
    auto start = rec.call("POST", "/capture/start", kStartBody);
    ASSERT_EQ(start.status, 202) << start.raw << rec.program().errors();
    Json s = rec.ended(60s);
    EXPECT_EQ(s["state"], "failed") << s.dump();
    EXPECT_EQ(s["error"], "Ferrowave was updated while it ran: quit it and start it again to record.") << s.dump();
    // Told by the helper at the first call, not found out by waiting for an answer.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_NE(rec.helper().errors().find("was updated while it ran"), std::string::npos) << rec.helper().errors();

    rec.restartProgram();
    start = rec.call("POST", "/capture/start", kStartBody);
    ASSERT_EQ(start.status, 202) << start.raw << rec.program().errors();
    s = rec.ended(60s);
    EXPECT_EQ(s["state"], "finished") << s.dump() << rec.program().errors();
    EXPECT_EQ(s["error"], "");
}

TEST(RecordingAsUser, AFullDiskEndsTheRecordingFailedWithItsCause) {
    UserRecording rec(kMemberUid, {kHelperGroupGid}, 8192);
    if (!rec.skip().empty()) GTEST_SKIP() << rec.skip();
    auto start = rec.call("POST", "/capture/start", kStartBody);
    ASSERT_EQ(start.status, 202) << start.raw << rec.program().errors();
    Json s = rec.ended(60s);
    EXPECT_EQ(s["state"], "failed") << s.dump();
    EXPECT_EQ(s["error"], "Could not write the capture: No space left on device.") << s.dump();
}

}  // namespace
}  // namespace ferrowave::test
