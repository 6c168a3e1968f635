// The real FerrowaveCaptureHelper program on a temporary socket, driven by clients in processes
// of their own (capture_client_tool) and by hostile peers from this process. Its radio is the
// simulated one, its frames a real capture replayed through libpcap; the files it writes are
// judged by capinfos and tshark.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "helper/HelperServer.h"
#include "helper/client/CaptureClient.h"
#include "platform/process/Process.h"
#include "shared/capture-core/CaptureCore.h"
#include "tests/helper/SilentChannel.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;
using capture::UniqueFd;
using test::ChildProcess;
namespace fs = std::filesystem;

fs::path helperProgram() { return test::binDir() / "FerrowaveCaptureHelper"; }
fs::path clientTool() { return test::binDir() / "capture_client_tool"; }
fs::path replayFile() { return test::fixture("helper/aircrack-ng_test1.pcap"); }
constexpr int kReplayFrames = 192;

struct HelperOptions {
    std::string radio = "wlan0";
    fs::path clientExecutable = clientTool();
    int idleExitMs = 60000;
    int terminationWaitMs = 60000;
    int messageTimeoutMs = 5000;
    bool markerPresent = false;
    // NetworkManager played by a script that notes each call in the radio's log.
    bool fakeNmcli = false;
    std::vector<std::string> extra;
};

class HelperRun {
public:
    explicit HelperRun(HelperOptions o = {}) { start(std::move(o)); }

    // A helper again in the same folder (its marker, radio log and socket place), after the
    // last one ended however it ended.
    void restart(HelperOptions o = {}) {
        std::error_code ec;
        fs::remove(socket(), ec);
        start(std::move(o));
    }

    void start(HelperOptions o) {
        fs::create_directories(dir_.path() / "sys" / "wlan0" / "wireless");
        // Root's folder, which other users may pass through (the socket decides who connects).
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        if (o.markerPresent) test::writeFile(markerPath(), "active\n");
        if (o.fakeNmcli) {
            test::writeFile(nmcli(), "#!/bin/sh\n# plays nmcli: notes the call; the device is managed and connected\n"
                                     "echo \"nmcli $*\" >> \"" + (dir_.path() / "radio.log").string() + "\"\n"
                                     "case \"$*\" in *GENERAL.STATE*) echo '100 (connected)';; esac\n");
            fs::permissions(nmcli(), fs::perms::owner_all);
            o.extra.insert(o.extra.end(), {"--nmcli", nmcli().string()});
        }
        std::vector<std::string> argv = {helperProgram().string(),
                                         "--socket", socket().string(),
                                         "--client-executable", o.clientExecutable.string(),
                                         "--simulated-radio", o.radio,
                                         "--radio-log", (dir_.path() / "radio.log").string(),
                                         "--replay", replayFile().string(),
                                         "--replay-frames-per-pass", "20",
                                         "--sys-class-net", (dir_.path() / "sys").string(),
                                         "--idle-exit-ms", std::to_string(o.idleExitMs),
                                         "--termination-wait-ms", std::to_string(o.terminationWaitMs),
                                         "--message-timeout-ms", std::to_string(o.messageTimeoutMs)};
        argv.insert(argv.end(), o.extra.begin(), o.extra.end());
        process_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{
                                                            {"FERROWAVE_SYSTEM_ROOT", (dir_.path() / "system").string()}});
        for (int i = 0; i < 250 && !fs::is_socket(socket()); ++i) {
            if (!process_->running()) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(fs::is_socket(socket())) << process_->errors();
    }

    fs::path socket() const { return dir_.path() / "helper.sock"; }
    fs::path nmcli() const { return dir_.path() / "nmcli"; }
    fs::path dir() const { return dir_.path(); }
    fs::path markerPath() const { return dir_.path() / "system" / "capture-active"; }
    fs::path capture(const std::string& name = "capture.pcap") const { return dir_.path() / name; }
    ChildProcess& process() { return *process_; }
    std::vector<std::string> radioCalls() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_.path() / "radio.log");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    // A client process running `steps`, with the helper requirement it should demand.
    std::unique_ptr<ChildProcess> client(const std::vector<std::string>& steps, fs::path helperExe = helperProgram(),
                                         uid_t helperUid = ::getuid()) const {
        std::vector<std::string> argv = {clientTool().string(), "--socket", socket().string(), "--helper-executable",
                                         helperExe.string(), "--helper-uid", std::to_string(helperUid)};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return std::make_unique<ChildProcess>(argv);
    }
    // Runs a client to its end: its exit status and printed lines.
    std::pair<int, std::vector<std::string>> runClient(const std::vector<std::string>& steps) const {
        auto c = client(steps);
        auto status = c->wait(60s);
        return {status.value_or(-1), lines(c->output())};
    }

    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::stringstream in(text);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

private:
    test::TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
};

Json statusOf(const std::string& line) {
    EXPECT_EQ(line.rfind("status ", 0), 0u) << line;
    return Json::parse(line.substr(7));
}

std::string start(const fs::path& file, int durationSec = 10) {
    return "start:" + file.string() + ":2.4:6:20:" + std::to_string(durationSec);
}

// Lines of a client's output as they come; waits for the n-th.
bool waitForLines(ChildProcess& c, std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (HelperRun::lines(c.output()).size() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

UniqueFd connectTo(const fs::path& socket) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// True when the helper closes the connection without a byte of answer (a reset when it closed
// with our bytes unread).
bool closedByHelper(int fd) {
    char b;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd, &b, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string tool(const std::string& program, const std::vector<std::string>& args) {
    ProcessOptions options;
    options.separateErrorOutput = true;  // tshark warns on standard error when run as root
    // tshark and capinfos are the judges here, not what is tested: a loaded machine may take
    // them well past the default ten seconds.
    options.timeoutMs = 180000;
    auto r = runProcess(program, args, options);
    EXPECT_TRUE(r.ok()) << program << ": " << r.errorOutput;
    return r.output;
}

TEST(HelperProcess, RecordsAReplayedCaptureThroughThePassedDescriptor) {
    HelperRun helper;
    auto file = helper.capture();
    auto [status, out] = helper.runClient({"version", start(file), "frames:40:10000", "frames:100:10000",
                                           "frames:192:20000", "stop", "wait:finished:10000", "restore", "ack"});
    ASSERT_EQ(status, 0) << ::testing::PrintToString(out);
    ASSERT_EQ(out.size(), 9u);
    EXPECT_EQ(out[0], "version 7");
    EXPECT_EQ(out[1], "start null");
    // Frames and bytes grow while it records.
    Json a = statusOf(out[2]), b = statusOf(out[3]), c = statusOf(out[4]);
    EXPECT_EQ(a["state"], "recording");
    EXPECT_LT(a["frames"].get<int>(), b["frames"].get<int>());
    EXPECT_LT(b["frames"].get<int>(), c["frames"].get<int>());
    EXPECT_LT(a["bytes"].get<int>(), b["bytes"].get<int>());
    EXPECT_LT(b["bytes"].get<int>(), c["bytes"].get<int>());
    EXPECT_EQ(out[5], "stop");
    Json end = statusOf(out[6]);
    EXPECT_EQ(end["stoppedBy"], "user");
    EXPECT_EQ(end["frames"], kReplayFrames);
    EXPECT_EQ(end["leftNetworkBy"], "powerCycle");
    EXPECT_TRUE(end["powerOnToRFMonMs"].is_number());
    EXPECT_EQ(out[7], "restore true");
    EXPECT_EQ(out[8], "ack");
    EXPECT_FALSE(fs::exists(helper.markerPath()));

    // An independent reader sees classic pcap, radiotap, snapshot length 65535, every frame.
    std::string info = tool("/usr/bin/capinfos", {"-t", "-E", "-l", "-c", file.string()});
    EXPECT_NE(info.find("Wireshark/tcpdump/... - pcap"), std::string::npos) << info;
    EXPECT_NE(info.find("IEEE 802.11 plus radiotap radio header"), std::string::npos) << info;
    EXPECT_NE(info.find("65535"), std::string::npos) << info;
    std::string frames = tool("/usr/bin/tshark", {"-n", "-r", file.string(), "-T", "fields", "-e", "frame.number"});
    EXPECT_EQ(HelperRun::lines(frames).size(), static_cast<std::size_t>(kReplayFrames));
    std::string original = tool("/usr/bin/tshark", {"-n", "-r", replayFile().string(), "-T", "fields", "-e", "frame.len"});
    EXPECT_EQ(tool("/usr/bin/tshark", {"-n", "-r", file.string(), "-T", "fields", "-e", "frame.len"}), original);
}

TEST(HelperProcess, RefusesAClientThatIsNotTheApplication) {
    HelperRun helper({.clientExecutable = "/usr/bin/env"});
    auto file = helper.capture();
    // The tool is not the application: its opening version request is never answered.
    auto [status, out] = helper.runClient({"version"});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, std::vector<std::string>{"refused no answer from the helper"});
    // A start with a real file, sent straight away by this process (not the application either).
    UniqueFd fd = connectTo(helper.socket());
    UniqueFd out2(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    capture::Request start{capture::Method::startCapture, {"2.4", 6, 20, 10, 209715200}};
    capture::sendMessage(fd.get(), capture::encodeRequest(start), out2.get());
    EXPECT_TRUE(closedByHelper(fd.get()));
    // No method ran: the radio was never asked anything, no marker, an untouched file.
    EXPECT_TRUE(helper.radioCalls().empty());
    EXPECT_FALSE(fs::exists(helper.markerPath()));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_TRUE(helper.process().running());
}

// The client judges the helper by its user and by where its socket is, never by reading its
// /proc (an ordinary user cannot read root's).
TEST(HelperProcess, ClientRefusesAHelperWithTheWrongIdentity) {
    HelperRun helper;
    {
        SCOPED_TRACE("another user");
        auto client = helper.client({"version"}, helperProgram(), ::getuid() + 1000);
        EXPECT_EQ(client->wait(10s), std::optional<int>(2));
        EXPECT_EQ(client->output().rfind("refused helper refused: ", 0), 0u) << client->output();
    }
    {
        SCOPED_TRACE("a socket in a folder others may write to");
        fs::permissions(helper.dir(), fs::perms::all, fs::perm_options::replace);
        auto client = helper.client({"version"});
        EXPECT_EQ(client->wait(10s), std::optional<int>(2));
        EXPECT_EQ(client->output().rfind("refused helper refused: ", 0), 0u) << client->output();
    }
    EXPECT_TRUE(helper.radioCalls().empty());
}

TEST(HelperProcess, IdleExitAfterTheLastClientUnlessOneComesBack) {
    HelperRun helper({.idleExitMs = 3000});
    EXPECT_EQ(helper.runClient({"version"}).first, 0);
    std::this_thread::sleep_for(1000ms);
    // Connected across the moment the first idle exit was due.
    EXPECT_EQ(helper.runClient({"version", "sleep:3500"}).first, 0);
    EXPECT_TRUE(helper.process().running());
    EXPECT_EQ(helper.process().wait(15s), std::optional<int>(0));
}

TEST(HelperProcess, StrandedWhileACaptureStillRunsThenExitsAfterTheNextClient) {
    HelperRun helper({.idleExitMs = 200});
    auto file = helper.capture();
    // The client leaves while the run is in its one-second power cycle, and the run is still
    // there when the idle time is up: the helper stays, without a timer.
    EXPECT_EQ(helper.runClient({start(file, 600), "sleep:150"}).first, 0);
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(helper.process().running());
    auto [status, out] = helper.runClient({"status"});
    ASSERT_EQ(status, 0);
    Json s = statusOf(out.at(0));
    EXPECT_EQ(s["state"], "finished");
    EXPECT_EQ(s["stoppedBy"], "clientGone");
    EXPECT_EQ(helper.process().wait(10s), std::optional<int>(0));
}

TEST(HelperProcess, FirstClientLeavingEndsTheRecordingWhileTheSecondStays) {
    HelperRun helper({.idleExitMs = 300});
    auto watcher = helper.client({"version", "frames:1:20000", "wait:finished:20000"});
    ASSERT_TRUE(waitForLines(*watcher, 1, 10s));
    auto file = helper.capture();
    EXPECT_EQ(helper.runClient({start(file, 600), "frames:40:10000"}).first, 0);
    ASSERT_EQ(watcher->wait(30s), std::optional<int>(0)) << watcher->output();
    auto out = HelperRun::lines(watcher->output());
    Json s = statusOf(out.back());
    EXPECT_EQ(s["stoppedBy"], "clientGone");
    EXPECT_EQ(s["error"], "");
    EXPECT_EQ(test::readFile(file).size(), static_cast<std::size_t>(s["bytes"].get<int>()));
    EXPECT_EQ(helper.process().wait(10s), std::optional<int>(0));
}

TEST(HelperProcess, SigtermWithoutARecordingEnsuresPowerAndExits) {
    HelperRun helper({.radio = "wlan0,power=off"});
    helper.process().signal(SIGTERM);
    EXPECT_EQ(helper.process().wait(5s), std::optional<int>(0));
    EXPECT_EQ(helper.radioCalls(), (std::vector<std::string>{"power? off", "setPower on"}));
}

TEST(HelperProcess, SigtermDuringARecordingEndsItThenEnsuresPower) {
    HelperRun helper;
    auto file = helper.capture();
    auto client = helper.client({start(file, 600), "frames:40:10000", "sleep:30000"});
    ASSERT_TRUE(waitForLines(*client, 2, 15s)) << client->output();
    helper.process().signal(SIGTERM);
    EXPECT_EQ(helper.process().wait(5s), std::optional<int>(0));
    auto calls = helper.radioCalls();
    // Closing the capture leaves monitor mode; the power check comes after the run ended.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "monitor off");
    EXPECT_EQ(calls.back(), "power? on");
    auto summary = CaptureCore::summarize(file);
    EXPECT_GE(summary.frames, 40);
    EXPECT_FALSE(summary.truncated);
}

// A capture that does not end within the termination wait is not waited for further: what the
// marker says the capture changed is undone (station mode, NetworkManager, power, in that
// order), the helper exits 0, and the marker stays for the next start.
TEST(HelperProcess, SigtermWaitsOnlySoLongForACaptureThenRestoresWhatItChanged) {
    HelperRun helper({.terminationWaitMs = 100, .fakeNmcli = true});
    auto file = helper.capture();
    auto client = helper.client({start(file, 600), "sleep:10000"});
    // Answered at once; wait for the run to be inside its one-second power cycle.
    ASSERT_TRUE(waitForLines(*client, 1, 10s)) << client->output();
    for (int i = 0; i < 500 && (helper.radioCalls().empty() || helper.radioCalls().back() != "setPower off"); ++i)
        std::this_thread::sleep_for(10ms);
    auto signalled = std::chrono::steady_clock::now();
    helper.process().signal(SIGTERM);
    EXPECT_EQ(helper.process().wait(10s), std::optional<int>(0));
    // Not the capture's ten minutes; that the power cycle's second was not awaited either shows in
    // the calls below, whatever the machine's load: the cycle's own "setPower on" never came.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
    EXPECT_TRUE(fs::exists(helper.markerPath()));
    EXPECT_EQ(helper.radioCalls(), (std::vector<std::string>{"power? on", "nmcli -g GENERAL.STATE device show wlan0",
                                                             "nmcli device set wlan0 managed no", "setPower off",
                                                             "monitor off", "nmcli device set wlan0 managed yes",
                                                             "power? off", "setPower on"}));
}

TEST(HelperProcess, CrashMarkerSwitchesPowerOnBeforeServing) {
    HelperRun helper({.radio = "wlan0,power=off", .markerPresent = true});
    // The socket exists only once recovery is done.
    EXPECT_EQ(helper.radioCalls(), (std::vector<std::string>{"power? off", "setPower on"}));
    EXPECT_TRUE(fs::exists(helper.markerPath()));
    EXPECT_EQ(helper.runClient({"ack", "ack"}).first, 0);
    EXPECT_FALSE(fs::exists(helper.markerPath()));
}

// Peers that misbehave, from this very process (the helper is told to serve it): each is cut off
// alone, none changes the engine, and the helper goes on answering.
TEST(HelperProcess, HostilePeersAreCutOffAlone) {
    std::error_code ec;
    HelperRun helper({.clientExecutable = fs::read_symlink("/proc/self/exe", ec), .messageTimeoutMs = 500});
    auto raw = [&] { return connectTo(helper.socket()); };
    capture::PeerRequirement self{helperProgram(), ::getuid()};
    auto client = capture::CaptureClient::connect(helper.socket(), self);
    ASSERT_TRUE(client);

    // Connected and silent: holds a connection, and nothing else.
    UniqueFd silent = raw();
    const std::string big(70000, ' ');
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"length zero", std::string(4, '\0')},
        {"length above the bound", std::string("\x7f\xff\xff\xff", 4)},
        {"not JSON", capture::encodeFrame("{\"selector\":")},
        {"deep nesting", capture::encodeFrame("{\"selector\":\"statusWithReply:\",\"arguments\":[[[[[[[[[[[[]]]]]]]]]]]]}")},
        {"unknown selector", capture::encodeFrame(R"({"selector":"rebootWithReply:","arguments":[]})")},
        {"start without a descriptor",
         capture::encodeFrame(R"({"selector":"startCaptureWithBand:channel:widthMhz:durationSec:maxBytes:previousSSID:previousBSSID:output:reply:","arguments":["2.4",6,20,10,1000,null,null,{"descriptor":0}]})")},
        {"wrong argument type", capture::encodeFrame(R"({"selector":"helperVersionWithReply:","arguments":[1]})")},
        {"a key twice, the last one another method",
         capture::encodeFrame(R"({"selector":"statusWithReply:","selector":"restoreWiFiWithReply:","arguments":[]})")},
        {"half a message, then silence", capture::encodeFrame(R"({"selector":"statusWithReply:","arguments":[]})").substr(0, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd fd = raw();
        ::send(fd.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(closedByHelper(fd.get()));
        auto s = client->status();
        ASSERT_TRUE(s);
        EXPECT_EQ((*s)["state"], "idle");
    }
    // A trickle: one byte of a valid request every 100 ms, slower than a message may take.
    {
        UniqueFd fd = raw();
        std::string frame = capture::encodeFrame(R"({"selector":"helperVersionWithReply:","arguments":[]})");
        bool cut = false;
        for (char ch : frame) {
            if (::send(fd.get(), &ch, 1, MSG_NOSIGNAL) != 1) {
                cut = true;
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(cut || closedByHelper(fd.get()));
    }
    EXPECT_EQ(client->helperVersion(), std::optional<std::int64_t>(7));
    EXPECT_TRUE(helper.radioCalls().empty());
    EXPECT_TRUE(helper.process().running());
}

// Started the way its socket unit starts it: the listening socket is inherited, the --socket
// path is never bound, and the idle exit ends it as usual.
TEST(HelperProcess, StartedBySocketActivation) {
    auto activate = findExecutable({"/usr/bin/systemd-socket-activate", "/bin/systemd-socket-activate"});
    if (!activate) GTEST_SKIP() << "no systemd-socket-activate";
    test::TempDir dir;
    fs::create_directories(dir.path() / "sys" / "wlan0" / "wireless");
    fs::path sock = dir.path() / "activated.sock";
    ChildProcess helper({*activate, "-l", sock.string(), helperProgram().string(), "--socket",
                         (dir.path() / "unused.sock").string(), "--client-executable", clientTool().string(),
                         "--simulated-radio", "wlan0", "--sys-class-net", (dir.path() / "sys").string(),
                         "--idle-exit-ms", "300"},
                        {{"FERROWAVE_SYSTEM_ROOT", (dir.path() / "system").string()}});
    for (int i = 0; i < 250 && !fs::exists(sock); ++i) std::this_thread::sleep_for(20ms);
    ChildProcess client({clientTool().string(), "--socket", sock.string(), "--helper-executable",
                         helperProgram().string(), "--helper-uid", std::to_string(::getuid()), "version", "status"});
    ASSERT_EQ(client.wait(20s), std::optional<int>(0)) << client.output() << helper.errors();
    auto out = HelperRun::lines(client.output());
    EXPECT_EQ(out.at(0), "version 7");
    EXPECT_EQ(statusOf(out.at(1))["state"], "idle");
    EXPECT_FALSE(fs::exists(dir.path() / "unused.sock"));
    EXPECT_EQ(helper.wait(10s), std::optional<int>(0));
}

// The live libpcap path against a dummy interface in a network namespace of the test's own (a
// veth pair where the kernel has no dummy driver): it activates, cannot give radiotap frames,
// and the run ends "linkTypeUnavailable".
TEST(HelperProcess, LivePcapOnADummyInterfaceEndsLinkTypeUnavailable) {
    auto unshare = findExecutable({"/usr/bin/unshare", "/bin/unshare"});
    auto probe = runProcess(unshare.value_or("/usr/bin/unshare"), {"--net", "true"}, {});
    if (!probe.ok()) GTEST_SKIP() << "cannot make a network namespace here";
    test::TempDir dir;
    fs::create_directories(dir.path() / "sys" / "fwdummy0" / "wireless");
    fs::path sock = dir.path() / "helper.sock";
    fs::path log = dir.path() / "radio.log";
    // Inside the namespace only: make the dummy, bring it up, then become the helper.
    std::string script =
        "{ ip link add fwdummy0 type dummy 2>/dev/null || ip link add fwdummy0 type veth peer name fwpeer0; } && "
        "ip link set fwdummy0 up && exec \"$0\" \"$@\"";
    ChildProcess helper({*unshare, "--net", "/bin/sh", "-c", script, helperProgram().string(), "--socket", sock.string(),
                         "--client-executable", clientTool().string(), "--simulated-radio", "fwdummy0",
                         "--radio-log", log.string(), "--sys-class-net", (dir.path() / "sys").string()},
                        {{"FERROWAVE_SYSTEM_ROOT", (dir.path() / "system").string()}});
    for (int i = 0; i < 250 && !fs::is_socket(sock) && helper.running(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::is_socket(sock)) << helper.errors();
    fs::path file = dir.path() / "capture.pcap";
    ChildProcess client({clientTool().string(), "--socket", sock.string(), "--helper-executable",
                         helperProgram().string(), "--helper-uid", std::to_string(::getuid()), start(file),
                         "wait:failed:20000"});
    ASSERT_EQ(client.wait(30s), std::optional<int>(0)) << client.output();
    Json s = statusOf(HelperRun::lines(client.output()).back());
    EXPECT_EQ(s["error"], "linkTypeUnavailable");
    EXPECT_EQ(s["stoppedBy"], "error");
    EXPECT_TRUE(s["powerOnToRFMonMs"].is_null());
    EXPECT_EQ(fs::file_size(file), 0u);
    std::vector<std::string> calls;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) calls.push_back(l);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "monitor off");
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.wait(10s), std::optional<int>(0));
}

// The helper capturing live on a channel of its own (SilentChannel.h), and its clients.
class LiveChannelHelper {
public:
    // `prefix`: a command that runs the helper (taskset, nice), or none.
    explicit LiveChannelHelper(std::vector<std::string> prefix = {})
        : process_(withPrefix(std::move(prefix), test::onSilentChannel({helperProgram().string(), "--socket", socket().string(),
                                                                        "--client-executable", clientTool().string()},
                                                                       dir_.path() / "sys")),
                   {{"FERROWAVE_SYSTEM_ROOT", (dir_.path() / "system").string()}}) {
        for (int i = 0; i < 250 && !fs::is_socket(socket()) && process_.running(); ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(fs::is_socket(socket())) << process_.errors();
    }
    ~LiveChannelHelper() {
        process_.signal(SIGTERM);
        EXPECT_EQ(process_.wait(20s), std::optional<int>(0));
    }
    fs::path socket() const { return dir_.path() / "helper.sock"; }
    fs::path capture() const { return dir_.path() / "capture.pcap"; }
    // A client running `steps`.
    std::unique_ptr<ChildProcess> client(std::vector<std::string> steps) {
        steps.insert(steps.begin(), {clientTool().string(), "--socket", socket().string(), "--helper-executable",
                                     helperProgram().string(), "--helper-uid", std::to_string(::getuid())});
        return std::make_unique<ChildProcess>(steps);
    }
    // A client running `steps` to its end; its printed lines.
    std::vector<std::string> run(std::vector<std::string> steps) {
        auto c = client(std::move(steps));
        EXPECT_EQ(c->wait(60s), std::optional<int>(0)) << c->output() << process_.errors();
        return HelperRun::lines(c->output());
    }
    // The far end of the channel sends `count` Ethernet frames of the local experimental type.
    void send(int count) {
        ProcessOptions options;
        options.timeoutMs = 60000;
        auto r = runProcess("/usr/bin/nsenter",
                            {"--net=/proc/" + std::to_string(process_.pid()) + "/ns/net", "/usr/bin/python3", "-c",
                             "import socket, sys, time\n"
                             "s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)\n"
                             "s.bind(('fwsilent1', 0))\n"
                             "for i in range(int(sys.argv[1])):\n"
                             "    s.send(b'\\xff' * 6 + b'\\x02' + b'\\x00' * 5 + b'\\x88\\xb5' + b'ferrowave' * 6)\n"
                             "    time.sleep(0.02)\n",
                             std::to_string(count)},
                            options);
        EXPECT_TRUE(r.ok()) << r.output;
    }
    // The far end of the channel sends 1500-byte frames as fast as it can for `seconds`, on the
    // CPU `cpu`: a busy channel. It stops by itself; the test ends it sooner.
    std::unique_ptr<ChildProcess> flood(int seconds, int cpu) {
        return std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/nsenter", "--net=/proc/" + std::to_string(process_.pid()) + "/ns/net", "taskset", "-c",
            std::to_string(cpu), "/usr/bin/python3", "-c",
            "import socket, sys, time\n"
            "s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)\n"
            "s.bind(('fwsilent1', 0))\n"
            "frame = b'\\xff' * 6 + b'\\x02' + b'\\x00' * 5 + b'\\x88\\xb5' + b'f' * 1486\n"
            "end = time.monotonic() + float(sys.argv[1])\n"
            "while time.monotonic() < end:\n"
            "    for i in range(1000):\n"
            "        try:\n"
            "            s.send(frame)\n"
            "        except OSError:\n"
            "            pass\n",
            std::to_string(seconds)});
    }

private:
    static std::vector<std::string> withPrefix(std::vector<std::string> prefix, std::vector<std::string> argv) {
        prefix.insert(prefix.end(), argv.begin(), argv.end());
        return prefix;
    }

    test::TempDir dir_;
    ChildProcess process_;
};

// A live capture on a channel where no frame comes: libpcap has nothing to hand over, and still
// a stop and a client gone end the recording at once.
TEST(HelperProcess, OnASilentChannelALiveCaptureEndsAtAStopAndWhenItsClientGoes) {
    if (!test::networkNamespacesAvailable()) GTEST_SKIP() << "cannot make a network namespace here";
    const struct {
        const char* name;
        std::vector<std::string> afterStart;
        const char* stoppedBy;
    } cases[] = {
        // Ten seconds at most for what takes a quarter of one; never ending is the fault.
        {"stop", {"wait:recording:20000", "sleep:1000", "stop", "wait:finished:10000"}, "user"},
        {"client gone", {"wait:recording:20000", "sleep:1000"}, "clientGone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveChannelHelper helper;
        std::vector<std::string> steps{start(helper.capture(), 600)};
        steps.insert(steps.end(), c.afterStart.begin(), c.afterStart.end());
        EXPECT_EQ(helper.run(steps).at(0), "start null");
        const auto end = helper.run({"wait:finished:10000"});
        ASSERT_FALSE(end.empty());
        Json s = statusOf(end.back());
        EXPECT_EQ(s["state"], "finished");
        EXPECT_EQ(s["stoppedBy"], c.stoppedBy);
        EXPECT_EQ(s["error"], "");
    }
}

// The same live capture with frames on the channel: they are read as they come and recorded,
// in the interface's own link type.
TEST(HelperProcess, OnALiveCaptureTheFramesThatComeAreRecorded) {
    if (!test::networkNamespacesAvailable()) GTEST_SKIP() << "cannot make a network namespace here";
    LiveChannelHelper helper;
    auto client = helper.client({start(helper.capture(), 600), "wait:recording:20000", "frames:50:20000", "stop",
                                 "wait:finished:10000"});
    ASSERT_TRUE(waitForLines(*client, 2, 30s)) << client->output();
    helper.send(50);
    ASSERT_EQ(client->wait(60s), std::optional<int>(0)) << client->output();
    const auto end = HelperRun::lines(client->output());
    ASSERT_EQ(end.size(), 5u);
    Json s = statusOf(end.back());
    EXPECT_EQ(s["state"], "finished");
    EXPECT_EQ(s["stoppedBy"], "user");
    auto summary = CaptureCore::summarize(helper.capture());
    EXPECT_EQ(summary.linkType, 1);
    EXPECT_GE(summary.frames, 50);
    EXPECT_EQ(summary.frames, s["frames"].get<std::int64_t>());
}

// A busy channel: frames come faster than the helper writes them (it shares one CPU with the
// sender, at a lower priority, as on a slow machine or a slow disk), so the next ring block is
// always ready. A read pass still ends after one buffer or a quarter second of writing, and a
// stop, a client gone, the size limit and the deadline each end the recording while the frames
// keep coming; the file passes the size limit by one pass at most.
TEST(HelperProcess, OnABusyChannelEveryEndOfARecordingIsSeenWhileFramesKeepComing) {
    if (!test::networkNamespacesAvailable()) GTEST_SKIP() << "cannot make a network namespace here";
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &allowed)) ++cpu;
    constexpr std::int64_t kMaxBytes = 16 * 1024 * 1024;
    // What a pass may write past the limit: one buffer (8 MiB) and the frame that passed it.
    constexpr std::int64_t kOnePass = 8 * 1024 * 1024 + 16 + 65535;
    constexpr int kFloodSeconds = 60;
    const struct {
        const char* name;
        int durationSec;
        std::int64_t maxBytes;
        std::vector<std::string> afterFlood;  // by another client, once frames come
        bool clientStays;
        const char* stoppedBy;
    } cases[] = {
        // Ten seconds or more for what takes a quarter of one; the fault waits for the air to quieten.
        {"stop", 600, CaptureCore::maxBytes, {"stop", "wait:finished:15000"}, true, "user"},
        {"client gone", 600, CaptureCore::maxBytes, {"wait:finished:15000"}, false, "clientGone"},
        {"size limit", 600, kMaxBytes, {"wait:finished:15000"}, true, "sizeLimit"},
        {"deadline", 10, CaptureCore::maxBytes, {"wait:finished:25000"}, true, "timer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveChannelHelper helper({"/usr/bin/taskset", "-c", std::to_string(cpu), "/usr/bin/nice", "-n", "19"});
        auto owner = helper.client({start(helper.capture(), c.durationSec) + ":" + std::to_string(c.maxBytes),
                                    "wait:recording:20000", c.clientStays ? "sleep:60000" : "sleep:2000"});
        ASSERT_TRUE(waitForLines(*owner, 2, 30s)) << owner->output();
        auto flood = helper.flood(kFloodSeconds, cpu);
        std::this_thread::sleep_for(1s);
        const auto end = helper.run(c.afterFlood);
        ASSERT_FALSE(end.empty());
        // The end came while the frames still came.
        EXPECT_TRUE(flood->running());
        flood->signal(SIGKILL);
        flood->wait(10s);
        Json s = statusOf(end.back());
        EXPECT_EQ(s["state"], "finished");
        EXPECT_EQ(s["stoppedBy"], c.stoppedBy);
        EXPECT_EQ(s["error"], "");
        const auto size = static_cast<std::int64_t>(fs::file_size(helper.capture()));
        EXPECT_LT(size, c.maxBytes + kOnePass);
        auto summary = CaptureCore::summarize(helper.capture());
        EXPECT_GT(summary.frames, 0);
        EXPECT_EQ(summary.frames, s["frames"].get<std::int64_t>());
        if (c.stoppedBy == std::string("sizeLimit")) {
            EXPECT_GE(size, c.maxBytes);
        }
    }
}

// A helper killed in the middle of a recording leaves Wi-Fi in monitor mode, unmanaged and
// perhaps off; its next start puts it back in station mode, hands it back to NetworkManager and
// switches power on, in that order, as the marker says, before it serves anyone.
TEST(HelperProcess, AfterAKillTheNextStartRestoresStationModeNetworkManagerAndPower) {
    HelperRun helper({.fakeNmcli = true});
    auto file = helper.capture();
    auto client = helper.client({start(file, 600), "frames:40:10000", "sleep:30000"});
    ASSERT_TRUE(waitForLines(*client, 2, 15s)) << client->output();
    EXPECT_EQ(test::readFile(helper.markerPath()), "active\ninterface=wlan0\ntype=station\nmanaged=yes\n");
    helper.process().signal(SIGKILL);
    ASSERT_EQ(helper.process().wait(5s), std::optional<int>(128 + SIGKILL));
    const auto killed = helper.radioCalls();
    const auto before = killed.size();
    ASSERT_NE(std::find(killed.begin(), killed.end(), "monitor on"), killed.end()) << "the kill came in monitor mode";
    ASSERT_EQ(std::find(killed.begin(), killed.end(), "monitor off"), killed.end());

    // The radio as the kill left it: the next start finds its power off too.
    helper.restart({.radio = "wlan0,power=off", .fakeNmcli = true});
    auto calls = helper.radioCalls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
              (std::vector<std::string>{"monitor off", "nmcli device set wlan0 managed yes", "power? off", "setPower on"}));
    EXPECT_TRUE(fs::exists(helper.markerPath()));
    EXPECT_EQ(helper.runClient({"ack"}).first, 0);
    EXPECT_FALSE(fs::exists(helper.markerPath()));
}

// A full disk: the capture file lives on a tmpfs of 8 KiB in this test's own mount namespace.
// The recording stops at the first pass that could not be written and ends "failed" with the
// cause, never "finished" with a cut file.
TEST(HelperProcess, AWriteErrorEndsTheRecordingFailedWithItsCause) {
    HelperRun helper;
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    const fs::path full = helper.dir() / "full";
    fs::create_directories(full);
    ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=8k"), 0) << std::strerror(errno);
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{full};

    auto [status, out] = helper.runClient({start(full / "capture.pcap", 600), "wait:failed:30000"});
    ASSERT_EQ(status, 0) << ::testing::PrintToString(out);
    Json s = statusOf(out.back());
    EXPECT_EQ(s["error"], "Could not write the capture: No space left on device.");
    EXPECT_EQ(s["stoppedBy"], "error");
    EXPECT_LT(s["frames"].get<int>(), kReplayFrames);
    // Closing the capture still took the radio out of monitor mode.
    EXPECT_EQ(helper.radioCalls().back(), "monitor off");
}

// At most 16 connections are served at once; one more is closed as soon as it is accepted, and
// a place that frees up is taken again.
TEST(HelperProcess, AtMostSixteenConnections) {
    std::error_code ec;
    // Silent connections are closed once the first message is overdue: a long bound keeps all
    // sixteen held for as long as this takes on a loaded machine.
    HelperRun helper({.clientExecutable = fs::read_symlink("/proc/self/exe", ec), .messageTimeoutMs = 120000});
    std::vector<UniqueFd> held;
    for (int i = 0; i < 16; ++i) held.push_back(connectTo(helper.socket()));
    UniqueFd extra = connectTo(helper.socket());
    EXPECT_TRUE(closedByHelper(extra.get()));
    capture::PeerRequirement self{helperProgram(), ::getuid()};
    EXPECT_FALSE(capture::CaptureClient::connect(helper.socket(), self));
    held.pop_back();
    std::unique_ptr<capture::CaptureClient> client;
    for (int i = 0; i < 100 && !client; ++i) {
        std::this_thread::sleep_for(50ms);
        client = capture::CaptureClient::connect(helper.socket(), self);
    }
    ASSERT_TRUE(client);
    EXPECT_EQ(client->helperVersion(), std::optional<std::int64_t>(7));
    EXPECT_TRUE(helper.process().running());
}

// A connection owes its first message within the bound of a message, like the rest of one:
// sixteen that pass every check and then say nothing hold no place past it, and the application
// that comes after them is served.
TEST(HelperProcess, SilentConnectionsHoldNoPlacePastTheMessageBound) {
    std::error_code ec;
    HelperRun helper({.clientExecutable = fs::read_symlink("/proc/self/exe", ec), .messageTimeoutMs = 1000});
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 16; ++i) silent.push_back(connectTo(helper.socket()));
    for (auto& fd : silent) EXPECT_TRUE(closedByHelper(fd.get()));
    capture::PeerRequirement self{helperProgram(), ::getuid()};
    // A closed connection gives its place back just after its end is seen.
    std::unique_ptr<capture::CaptureClient> client;
    for (int i = 0; i < 100 && !client; ++i) {
        client = capture::CaptureClient::connect(helper.socket(), self);
        if (!client) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(client);
    EXPECT_EQ(client->helperVersion(), std::optional<std::int64_t>(7));
    // The application idles between its calls as long as it likes.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(client->helperVersion(), std::optional<std::int64_t>(7));
}

// Another program connecting in a loop, as a member may run one: the helper notes only a few of
// the connections its program check closes in each window, then one line with how many it left
// out, also when no connection follows. Every connection is accounted for.
TEST(HelperProcess, ConnectionsTheProgramCheckClosesAreNotedAFewAWindow) {
    constexpr int kConnections = 60;
    constexpr auto kWindow = 5s;
    HelperRun helper({.extra = {"--note-window-ms", std::to_string(std::chrono::milliseconds(kWindow).count())}});
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < kConnections; ++i) {
        UniqueFd fd = connectTo(helper.socket());
        EXPECT_TRUE(closedByHelper(fd.get()));
    }
    // The windows the connections spanned: one, unless the machine is slow beyond reason.
    const auto windows = (std::chrono::steady_clock::now() - begun) / kWindow + 1;
    long long noted = 0, leftOut = 0;
    const auto deadline = std::chrono::steady_clock::now() + kWindow + 60s;
    while (noted + leftOut < kConnections && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        noted = leftOut = 0;
        for (const auto& line : HelperRun::lines(helper.process().errors())) {
            if (line.find("closed a connection of pid") != std::string::npos) ++noted;
            long long n = 0;
            if (std::sscanf(line.c_str(), "FerrowaveCaptureHelper: %lld more connections closed by the program check were not noted",
                            &n) == 1)
                leftOut += n;
        }
    }
    EXPECT_EQ(noted + leftOut, kConnections) << helper.process().errors();
    EXPECT_GE(noted, helper::kNotesPerWindow);
    EXPECT_LE(noted, helper::kNotesPerWindow * windows) << helper.process().errors();
    EXPECT_TRUE(helper.process().running());
}

// An upgrade renames a new file over the program while it runs. The helper tells the running
// program, in words, to start again (and notes it); the program started from the new file is
// served. Another program, even one deleted from where it ran, still hears nothing.
TEST(HelperProcess, AProgramReplacedWhileItRanIsToldToStartAgain) {
    test::TempDir apps;
    fs::permissions(apps.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const fs::path app = apps.path() / "Ferrowave";
    fs::copy_file(clientTool(), app);
    HelperRun helper({.clientExecutable = app});
    const auto command = [&](const fs::path& program, const fs::path& go) {
        return std::vector<std::string>{program.string(), "--socket", helper.socket().string(), "--helper-executable",
                                        helperProgram().string(), "--helper-uid", std::to_string(::getuid()),
                                        "--wait-for", go.string(), "version"};
    };
    const struct {
        const char* name;
        fs::path program;        // started, then replaced or deleted while it waits
        bool replaced;           // a new file renamed over it, else deleted
        std::string heard;
    } cases[] = {
        {"the program, replaced by an upgrade", app, true,
         "refused Ferrowave was updated while it ran: quit it and start it again to record."},
        {"a copy elsewhere, deleted", apps.path() / "copy", false, "refused no answer from the helper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.program != app) fs::copy_file(clientTool(), c.program);
        const fs::path go = apps.path() / "go";
        ChildProcess running(command(c.program, go));
        // Once it says so it runs the file as it was.
        ASSERT_TRUE(waitForLines(running, 1, 20s)) << running.errors();
        if (c.replaced) {
            fs::copy_file(clientTool(), apps.path() / "Ferrowave.new");
            fs::rename(apps.path() / "Ferrowave.new", c.program);
        } else {
            fs::remove(c.program);
        }
        test::writeFile(go, "");
        EXPECT_EQ(running.wait(30s), std::optional<int>(2));
        EXPECT_EQ(HelperRun::lines(running.output()).back(), c.heard) << running.errors();
        fs::remove(go);
    }
    EXPECT_NE(helper.process().errors().find(app.string() + " was updated while it ran"), std::string::npos)
        << helper.process().errors();
    // Started again from the new file, it is served.
    auto again = std::make_unique<ChildProcess>(std::vector<std::string>{
        app.string(), "--socket", helper.socket().string(), "--helper-executable", helperProgram().string(),
        "--helper-uid", std::to_string(::getuid()), "version"});
    EXPECT_EQ(again->wait(30s), std::optional<int>(0)) << again->output();
    EXPECT_EQ(again->output(), "version 7\n");
    EXPECT_TRUE(helper.radioCalls().empty());
}

// ---- who may use the helper: root and the group's members, as the kernel recorded them ----

constexpr const char* kRefusal = "The recording helper refused this user: add it to the group netdev.";

// The group as the installed helper knows it, in this test's own view of the group database.
void addHelperGroup(const fs::path& scratch) {
    std::string why = test::addGroupForThisTest("netdev", test::kHelperGroupGid, scratch);
    if (!why.empty()) GTEST_SKIP() << "cannot lay a group database over /etc/group here: " << why;
}

// On a machine that has a group of the helper's name already (NetworkManager's package makes
// netdev) and another group at the test's number, the test's view still holds its group alone:
// the name gives the test's number and the number the name, whichever line came first before.
TEST(HelperAccess, TheTestsGroupIsItsOwnWhereTheMachineHasOneOfThatNameOrNumber) {
    test::TempDir machine, other, scratch;
    const std::string why = test::addGroupForThisTest("netdev", 105, machine.path());
    if (!why.empty()) GTEST_SKIP() << "cannot lay a group database over /etc/group here: " << why;
    ASSERT_EQ(test::addGroupForThisTest("ferrowave-other", test::kHelperGroupGid, other.path()), "");
    ASSERT_EQ(::getgrnam("netdev")->gr_gid, 105u);

    addHelperGroup(scratch.path());
    const group* byName = ::getgrnam("netdev");
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName->gr_gid, test::kHelperGroupGid);
    EXPECT_EQ(byName->gr_mem[0], nullptr);
    const group* byNumber = ::getgrgid(test::kHelperGroupGid);
    ASSERT_NE(byNumber, nullptr);
    EXPECT_EQ(std::string(byNumber->gr_name), "netdev");
    EXPECT_EQ(::getgrnam("ferrowave-other"), nullptr);
}

// A folder of `uid`'s own below the helper's folder.
fs::path folderOf(const fs::path& parent, uid_t uid) {
    fs::path d = parent / ("user-" + std::to_string(uid));
    fs::create_directories(d);
    EXPECT_EQ(::chown(d.c_str(), uid, uid), 0);
    return d;
}

std::unique_ptr<ChildProcess> asUser(uid_t uid, std::vector<gid_t> groups, const std::vector<std::string>& command) {
    auto argv = test::asUser(uid, groups);
    argv.insert(argv.end(), command.begin(), command.end());
    return std::make_unique<ChildProcess>(argv);
}

std::vector<std::string> clientArgs(const HelperRun& helper, const std::vector<std::string>& steps, uid_t helperUid = 0) {
    std::vector<std::string> argv = {clientTool().string(), "--socket", helper.socket().string(), "--helper-executable",
                                     helperProgram().string(), "--helper-uid", std::to_string(helperUid)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return argv;
}

TEST(HelperAccess, SocketIsRootsAndTheGroupsAlone) {
    test::TempDir scratch;
    addHelperGroup(scratch.path());
    HelperRun helper;
    struct stat st {};
    ASSERT_EQ(::lstat(helper.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, test::kHelperGroupGid);
}

// An ordinary user in the group records through the root helper; one outside it is told what
// to do, whether the socket's mode stops it or, on a socket someone opened to all, the helper.
TEST(HelperAccess, AMemberRecordsAndAnOutsiderIsToldToJoinTheGroup) {
    test::TempDir scratch;
    addHelperGroup(scratch.path());
    HelperRun helper;
    for (bool opened : {false, true}) {
        SCOPED_TRACE(opened ? "socket opened to all" : "socket as the helper made it");
        if (opened) fs::permissions(helper.socket(), fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
        auto outsider = asUser(test::kOutsiderUid, {}, clientArgs(helper, {"version", "restore"}));
        EXPECT_EQ(outsider->wait(20s), std::optional<int>(2));
        EXPECT_EQ(outsider->output(), std::string("refused ") + kRefusal + "\n") << outsider->errors();
    }
    EXPECT_TRUE(helper.radioCalls().empty());

    const fs::path file = folderOf(helper.dir(), test::kMemberUid) / "capture.pcap";
    auto member = asUser(test::kMemberUid, {test::kHelperGroupGid},
                         clientArgs(helper, {"version", start(file), "frames:100:20000", "stop", "wait:finished:10000"}));
    ASSERT_EQ(member->wait(60s), std::optional<int>(0)) << member->output() << member->errors();
    auto out = HelperRun::lines(member->output());
    EXPECT_EQ(out.at(0), "version 7");
    EXPECT_EQ(out.at(1), "start null");
    Json end = statusOf(out.back());
    EXPECT_EQ(end["stoppedBy"], "user");
    EXPECT_GE(end["frames"].get<int>(), 100);
    EXPECT_EQ(CaptureCore::summarize(file).frames, end["frames"].get<int>());
}

// One member holds at most half the places, however its connections behave (each of these asks
// for the version and then idles): another member (the second test account, given the group)
// is served beside it.
TEST(HelperAccess, AMemberHoldsAtMostHalfThePlaces) {
    test::TempDir scratch;
    addHelperGroup(scratch.path());
    HelperRun helper;
    std::vector<std::unique_ptr<ChildProcess>> held;
    for (int i = 0; i < 16; ++i)
        held.push_back(asUser(test::kMemberUid, {test::kHelperGroupGid}, clientArgs(helper, {"version", "sleep:120000"})));
    int served = 0, closed = 0;
    for (auto& c : held) {
        ASSERT_TRUE(waitForLines(*c, 1, 30s)) << c->errors();
        const std::string line = HelperRun::lines(c->output()).front();
        if (line == "version 7") ++served;
        else if (line == "refused no answer from the helper") ++closed;
        else ADD_FAILURE() << line;
    }
    EXPECT_EQ(served, 8);
    EXPECT_EQ(closed, 8);
    auto other = asUser(test::kOutsiderUid, {test::kHelperGroupGid}, clientArgs(helper, {"version"}));
    EXPECT_EQ(other->wait(30s), std::optional<int>(0)) << other->output() << other->errors();
    EXPECT_EQ(other->output(), "version 7\n");
}

// The ways an ordinary user passed the old check of the peer's program get nothing from a
// helper whose socket anyone may reach: bind mount in a user namespace, LD_PRELOAD into the
// real program, a connection whose pid turns into the program, a connection handed to another
// process. The radio is never touched. For a member, the bind mount still fails the check of
// the program by device and inode.
TEST(HelperAccess, BypassesOfTheProgramCheckGetNothingOutsideTheGroup) {
    test::TempDir scratch;
    addHelperGroup(scratch.path());
    HelperRun helper;
    fs::permissions(helper.socket(), fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    const fs::path unshare = "/usr/bin/unshare";
    const fs::path python = "/usr/bin/python3";

    // An impostor: a copy of the real program, the same bytes in another file.
    const fs::path tools = folderOf(helper.dir(), test::kOutsiderUid);
    fs::copy_file(clientTool(), tools / "impostor");
    ::chown((tools / "impostor").c_str(), test::kOutsiderUid, test::kOutsiderUid);
    const fs::path probeOut = tools / "probe.out";
    std::vector<std::string> tool = clientArgs(helper, {"version", "restore"});

    const struct {
        const char* name;
        std::vector<std::string> command;
        uid_t uid;
        std::size_t lines;  // what the attempt prints, by all its processes
    } attempts[] = {
        {"bind mount over the program in a user namespace",
         {unshare.string(), "-Urm", "/bin/sh", "-c", "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"",
          (tools / "impostor").string(), clientTool().string(), clientTool().string(), "--socket", helper.socket().string(),
          "--helper-executable", helperProgram().string(), "--helper-uid", "65534", "version", "restore"},
         test::kOutsiderUid, 1},
        {"LD_PRELOAD into the real program",
         {"/usr/bin/env", "LD_PRELOAD=" + (test::binDir() / "libhelper_preload_probe.so").string(),
          "FERROWAVE_PROBE_SOCKET=" + helper.socket().string(), "FERROWAVE_PROBE_OUT=" + probeOut.string(), tool[0], tool[1],
          tool[2], tool[3], tool[4], tool[5], tool[6], "version"},
         test::kOutsiderUid, 1},
        {"exec race", {python.string(), (test::sourceDir() / "tests/helper/bypass.py").string(), "exec-race",
                       helper.socket().string(), tool[0], tool[1], tool[2], tool[3], tool[4], tool[5], tool[6], "sleep:2000"},
         test::kOutsiderUid, 2},
        {"socket hand-off", {python.string(), (test::sourceDir() / "tests/helper/bypass.py").string(), "hand-off",
                             helper.socket().string()},
         test::kOutsiderUid, 1},
    };
    for (const auto& a : attempts) {
        SCOPED_TRACE(a.name);
        auto attacker = asUser(a.uid, {}, a.command);
        ASSERT_TRUE(attacker->wait(60s)) << a.name;
        // A forked part may still be talking after the process itself has ended.
        waitForLines(*attacker, a.lines, 10s);
        std::string heard = attacker->output();
        std::error_code ec;
        if (fs::exists(probeOut, ec)) heard += test::readFile(probeOut);
        // Every process of the attempt says what it heard: a refusal, or nothing at all.
        for (const auto& line : HelperRun::lines(heard)) EXPECT_EQ(line.rfind("answer", 0), std::string::npos) << line;
        EXPECT_NE(heard.find(kRefusal), std::string::npos) << heard << attacker->errors();
        fs::remove(probeOut, ec);
    }
    // A member behind a bind mount passes the group but not the program, compared by what it is.
    auto member = asUser(test::kMemberUid, {test::kHelperGroupGid}, attempts[0].command);
    EXPECT_EQ(member->wait(60s), std::optional<int>(2));
    EXPECT_EQ(member->output(), "refused no answer from the helper\n") << member->errors();

    EXPECT_TRUE(helper.radioCalls().empty());
    EXPECT_FALSE(fs::exists(helper.markerPath()));
    auto [status, out] = helper.runClient({"status"});
    ASSERT_EQ(status, 0);
    EXPECT_EQ(statusOf(out.at(0))["state"], "idle");
}

}  // namespace
}  // namespace ferrowave
