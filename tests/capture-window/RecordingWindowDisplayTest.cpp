// The real program's recording window on a real X server (Xvfb on a Unix socket of its own),
// driven by the real capture controller and the real FerrowaveCaptureHelper on its replay
// source. The program's window probe (a test setting) presses buttons and reads the widgets back
// through Qt's object tree; a screenshot of each state is kept under the build tree.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/Json.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XServer.h"

namespace ferrowave::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr const char* kOrigin = "http://127.0.0.1:8765";

fs::path artifacts() {
    fs::path dir = binDir().parent_path() / "test-artifacts" / "recording-window";
    fs::create_directories(dir);
    return dir;
}

// An X server of the test's own on a display it picks, a cookie, no TCP.
class VirtualDisplay {
public:
    // One 1024×768 screen unless `screens` says otherwise (Xvfb's own arguments).
    explicit VirtualDisplay(const fs::path& dir, std::vector<std::string> screens = {}) : auth_(dir / "Xauthority") {
        writeWildcardCookie(auth_);
        if (screens.empty()) screens = {"-screen", "0", "1024x768x24"};
        for (const char* a : {"-nolisten", "tcp", "-auth"}) screens.emplace_back(a);
        screens.push_back(auth_.string());
        server_ = startXvfb(screens);
        EXPECT_FALSE(server_.display.empty()) << server_.process->errors();
    }
    // Ended with SIGTERM, the server removes its socket and lock file, which later tests look at.
    ~VirtualDisplay() {
        if (!server_.process) return;
        server_.process->signal(SIGTERM);
        server_.process->wait(5s);
    }
    const std::string& name() const { return server_.display; }
    const fs::path& auth() const { return auth_; }

private:
    fs::path auth_;
    XServer server_;
};

// One line out, one JSON line back, over the program's window probe.
Json probe(const fs::path& socketPath, const std::string& command) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return Json{{"ok", false}, {"error", "cannot connect"}};
    }
    std::string line = command + "\n";
    (void)!::write(fd, line.data(), line.size());
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (answer.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[8192];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parseJson(answer.substr(0, answer.find('\n'))).value_or(Json{{"ok", false}, {"error", answer}});
}

class WindowSession {
public:
    // `unit`: the helper's socket unit as the systemctl stand-in starts ("<LoadState>
    // <UnitFileState> <root|ask|deny>"); `answer`: what the pkexec stand-in answers Set Up.
    // `monitors`: the screen split into monitors ("WxH+X+Y", as `xrandr --setmonitor` makes them)
    // before the program starts.
    // `installedApp`: the program taken as the installed one (empty: this build's Ferrowave).
    // `fromTerminal`: the program is started from a terminal (a pseudo-terminal of `script`, which
    // keeps all it receives in `terminalText()`), as from a shell of the desktop session.
    // `user`: the uid the program (and its terminal) runs as, with no group besides its own; the
    // session's files are handed to it. 0: the test's own.
    explicit WindowSession(const std::string& unit = "loaded enabled root", const std::string& answer = "approve",
                           std::vector<std::string> screens = {}, const std::vector<std::string>& monitors = {},
                           const std::string& installedApp = "", bool fromTerminal = false, uid_t user = 0)
        : display_(dir_.path(), std::move(screens)) {
        if (!monitors.empty()) {
            std::vector<std::string> argv{"/usr/bin/python3", (sourceDir() / "tests/capture-window/x-monitors.py").string(),
                                          display_.name(), display_.auth().string()};
            argv.insert(argv.end(), monitors.begin(), monitors.end());
            x(argv);
        }
        fs::create_directories(dir_.path() / "sys" / "wlan0" / "wireless");
        // Debian 12's systemctl and pkexec, and the package's registration program, played by
        // stand-ins; every systemctl call is noted, so the test sees the window's helper refresh.
        installDebianStandIns(standIns(), unit, answer);
        writeFile(wifiFile(), readFile(sourceDir() / "resources/demo-environment.json"));
        helper_ = startReplayHelper(dir_.path(), socket());
        EXPECT_TRUE(fs::is_socket(socket())) << helper_->errors();
        port_ = freeLoopbackPort();
        std::vector<std::string> command =
            ferrowaveCommand(port_, freeLoopbackPort(), {"--wifi-environment", wifiFile().string()});
        if (fromTerminal) {
            // script runs the command with its shell in a new session whose controlling terminal
            // is the pseudo-terminal: the program leads it and is its foreground group.
            std::string line = "exec";
            for (const auto& word : command) line += " " + quoted(word);
            command = {"/usr/bin/script", "--quiet", "--flush", "--return", "--command", line, terminalLog().string()};
        }
        if (user != 0) {
            fs::create_directories(dir_.path() / "home");
            ::lchown(dir_.path().c_str(), user, user);
            for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
                ::lchown(entry.path().c_str(), user, user);
            // Its own home too: root's is not the person's to read.
            std::vector<std::string> as = asUser(user);
            as.insert(as.end(), {"/usr/bin/env", "HOME=" + (dir_.path() / "home").string()});
            command.insert(command.begin(), as.begin(), as.end());
        }
        program_ = std::make_unique<ChildProcess>(
            command,
            ferrowaveEnvironment(dir_.path() / "home",
                                 {{"QT_QPA_PLATFORM", "xcb"},
                                  {"DISPLAY", display_.name()},
                                  {"XAUTHORITY", display_.auth().string()},
                                  {"FERROWAVE_TEST_WINDOW_PROBE", probeSocket().string()},
                                  {"FERROWAVE_HELPER_SOCKET", socket().string()},
                                  {"FERROWAVE_HELPER_EXECUTABLE", (binDir() / "FerrowaveCaptureHelper").string()},
                                  {"FERROWAVE_HELPER_UID", std::to_string(::getuid())},
                                  {"FERROWAVE_SYSTEMCTL", (standIns() / "systemctl").string()},
                                  {"FERROWAVE_PKEXEC", (standIns() / "pkexec").string()},
                                  {"FERROWAVE_PKCHECK", (standIns() / "pkcheck").string()},
                                  {"FERROWAVE_REGISTER_PROGRAM", registerProgram().string()},
                                  {"FERROWAVE_INSTALLED_APP",
                                   installedApp.empty() ? fs::canonical(binDir() / "Ferrowave").string() : installedApp}}));
        EXPECT_TRUE(waitForPort(port_, 20s)) << program_->errors();
        programPid_ = program_->pid();
        if (fromTerminal) {
            // script's one child, the program once the shell has run it.
            std::istringstream children(readFile("/proc/" + std::to_string(programPid_) + "/task/" +
                                                 std::to_string(programPid_) + "/children"));
            pid_t child = 0;
            EXPECT_TRUE(children >> child && child > 0) << "script started no program";
            if (child > 0) programPid_ = child;
        }
    }
    // From a terminal the program is not the test's child: it ends here, before script does.
    ~WindowSession() {
        if (programPid_ > 0 && programPid_ != program_->pid()) ::kill(programPid_, SIGKILL);
    }

    Json command(const std::string& line) { return probe(probeSocket(), line); }
    // The window's widgets and a screenshot kept as an artifact of this state.
    // The program writes it in the session's folder, which is its own also when it runs as
    // another user, and it is kept from there.
    Json snapshot(const std::string& name) {
        const fs::path shot = dir_.path() / "snapshot.png", png = artifacts() / (name + ".png");
        fs::remove(shot);
        Json d = command("dump " + shot.string());
        EXPECT_EQ(d.value("screenshot", false), true) << d.dump();
        EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u) << png;
        if (fs::exists(shot)) fs::copy_file(shot, png, fs::copy_options::overwrite_existing);
        return d;
    }
    // Dumps (without keeping the picture) until `until` holds.
    Json waitFor(const std::function<bool(const Json&)>& until, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        Json d;
        while (std::chrono::steady_clock::now() < deadline) {
            d = command("dump " + (dir_.path() / "scratch.png").string());
            if (d.contains("widgets") && until(d)) return d;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the window never reached the state; last seen " << d.dump() << "\n" << program_->errors();
        return d;
    }
    RawResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nOrigin: " + kOrigin + "\r\n";
        if (method == "POST")
            req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return sendRaw(port_, req + "\r\n" + body);
    }
    Json status() { return parseJson(call("GET", "/capture/status").body).value_or(Json()); }
    std::size_t helperRefreshes() {
        std::ifstream in(calls());
        return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    }
    // The registration reads of the window's refreshes so far.
    std::size_t statusReads() {
        const auto lines = fileLines(calls());
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(" show ") != std::string::npos; });
    }
    // Dumps the window every 150 ms until `refreshes` more refreshes have come and gone; every
    // dump must satisfy `holds`. Answers the last dump.
    Json holdsThrough(const std::function<bool(const Json&)>& holds, std::size_t refreshes, const std::string& what) {
        const std::size_t from = statusReads();
        auto deadline = std::chrono::steady_clock::now() + 60s;
        Json d;
        std::size_t seen = 0;
        // One more look after the last refresh has had time to reach the screen.
        std::optional<std::chrono::steady_clock::time_point> settledAt;
        while (std::chrono::steady_clock::now() < deadline) {
            d = command("dump " + (dir_.path() / "scratch.png").string());
            ++seen;
            if (!d.contains("widgets") || !holds(d)) {
                ADD_FAILURE() << what << " did not stay on screen (look " << seen << ", "
                              << statusReads() - from << " refreshes in): " << d.dump();
                return d;
            }
            if (!settledAt && statusReads() >= from + refreshes)
                settledAt = std::chrono::steady_clock::now() + 500ms;
            if (settledAt && std::chrono::steady_clock::now() >= *settledAt) return d;
            std::this_thread::sleep_for(150ms);
        }
        ADD_FAILURE() << "fewer than " << refreshes << " refreshes came while " << what << " was shown";
        return d;
    }
    // The helper's unit as an administrator leaves it, and the answers of Set Up.
    void setUnit(const std::string& state) { replace(standIns() / "state", state + "\n"); }
    void setAnswer(const std::string& answer) { replace(standIns() / "answer", answer + "\n"); }
    // polkit's verdict for the program's session, as pkcheck tells it.
    void setPolkit(const std::string& verdict) { replace(standIns() / "polkit", verdict + "\n"); }
    std::vector<std::string> pkcheckCalls() const { return fileLines(standIns() / "pkcheck-calls"); }
    pid_t programPid() const { return programPid_; }
    // Everything the program's terminal received.
    std::string terminalText() const { return readFile(terminalLog()); }
    // The processes running the pkexec stand-in, with their states ("T" stopped).
    std::vector<std::string> pkexecProcesses() const {
        std::vector<std::string> found;
        const std::string standIn = (standIns() / "pkexec").string();
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string argv;
            try {
                argv = readFile(entry.path() / "cmdline");
            } catch (const std::exception&) {
                continue;  // gone meanwhile, or not a process
            }
            if (argv.find(standIn + '\0') == std::string::npos) continue;
            std::string stat;
            try {
                stat = readFile(entry.path() / "stat");
            } catch (const std::exception&) {
                continue;
            }
            const auto state = stat.rfind(") ");
            if (state != std::string::npos && stat.compare(state + 2, 1, "Z") != 0)
                found.push_back(entry.path().filename().string() + " " + stat.substr(state + 2, 1));
        }
        return found;
    }
    void socketFails(bool fails) {
        if (fails)
            writeFile(standIns() / "socket-fails", "");
        else
            fs::remove(standIns() / "socket-fails");
    }
    fs::path registerProgram() const { return standIns() / "ferrowave-register-helper"; }
    fs::path captureLog() const { return dir_.path() / "home" / "Library" / "Logs" / "Ferrowave" / "capture.log"; }
    ChildProcess& program() { return *program_; }
    // The radio without a joined network, or with the demo's network again.
    void setJoined(bool joined) {
        Json env = Json::parse(readFile(sourceDir() / "resources/demo-environment.json"));
        if (!joined) {
            env["interface"].erase("ssid");
            env["interface"].erase("bssid");
        }
        writeFile(dir_.path() / "wifi.tmp", env.dump(1));
        fs::rename(dir_.path() / "wifi.tmp", wifiFile());
    }
    fs::path captures() const { return dir_.path() / "home" / "Documents" / "Ferrowave Captures"; }
    // Wi-Fi switched off in the simulated radio, or on again.
    void setPower(bool on) {
        Json env = Json::parse(readFile(sourceDir() / "resources/demo-environment.json"));
        env["interface"]["powerOn"] = on;
        writeFile(dir_.path() / "wifi.tmp", env.dump(1));
        fs::rename(dir_.path() / "wifi.tmp", wifiFile());
    }
    // The systemctl calls so far that name `verb`.
    std::size_t callsOf(const std::string& verb) {
        const auto lines = fileLines(calls());
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(" " + verb + " ") != std::string::npos; });
    }
    // An X client of the test's own on the session's display.
    std::string x(const std::vector<std::string>& argv) {
        ChildProcess p(argv, {{"DISPLAY", display_.name()}, {"XAUTHORITY", display_.auth().string()}});
        auto rc = p.wait(20s);
        EXPECT_TRUE(rc && *rc == 0) << argv.front() << ": " << p.errors();
        return p.output();
    }

private:
    fs::path socket() const { return dir_.path() / "helper.sock"; }
    fs::path probeSocket() const { return dir_.path() / "window.sock"; }
    fs::path standIns() const { return dir_.path() / "debian12"; }
    fs::path terminalLog() const { return dir_.path() / "terminal.log"; }
    // One word for a POSIX shell.
    static std::string quoted(const std::string& word) {
        std::string out = "'";
        for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    fs::path calls() const { return standIns() / "calls"; }
    // Whole at once: a stand-in never reads half a line.
    void replace(const fs::path& file, const std::string& text) {
        writeFile(file.string() + ".tmp", text);
        fs::rename(file.string() + ".tmp", file);
    }
    fs::path wifiFile() const { return dir_.path() / "wifi.json"; }

    TempDir dir_;
    VirtualDisplay display_;
    std::unique_ptr<ChildProcess> helper_;
    std::unique_ptr<ChildProcess> program_;
    pid_t programPid_ = -1;
    std::uint16_t port_ = 0;
};

const Json& widget(const Json& dump, const char* name) { return dump["widgets"][name]; }
std::string text(const Json& dump, const char* name) { return widget(dump, name).value("text", ""); }
bool shown(const Json& dump, const char* name) { return widget(dump, name).value("visible", false); }
bool enabled(const Json& dump, const char* name) { return widget(dump, name).value("enabled", false); }

const std::string kStart = R"({"band":"2.4","channel":6,"widthMhz":20,"durationSec":10})";

TEST(RecordingWindowDisplay, SheetAnswersDriveTheControllerToASummaryAndTheRefreshStopsOnClose) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "xvfb is not installed (scripts/setup.sh installs it)";
    WindowSession s;
    ASSERT_EQ(s.command("open").value("ok", false), true);

    // Idle: the pickers come from the radio, the helper is ready, Start is offered.
    Json idle = s.waitFor([](const Json& d) { return enabled(d, "startStop"); }, 20s);
    idle = s.snapshot("1-idle");
    EXPECT_EQ(idle["title"], "Record on this computer");
    EXPECT_TRUE(idle["visible"]);
    EXPECT_TRUE(idle["helperTimer"]);
    EXPECT_EQ(widget(idle, "band")["items"], (Json{"2.4 GHz", "5 GHz", "6 GHz"}));
    EXPECT_EQ(text(idle, "band"), "5 GHz");  // the radio's current channel is 5 GHz channel 100
    EXPECT_EQ(text(idle, "channel"), "100");
    EXPECT_EQ(text(idle, "width"), "80 MHz");
    EXPECT_EQ(text(idle, "duration"), "30 s");
    EXPECT_EQ(text(idle, "startStop"), "Start");
    EXPECT_EQ(text(idle, "warning"),
              "Wi-Fi disconnects while recording. Your computer should rejoin when recording finishes.");
    EXPECT_EQ(text(idle, "status"), "Ready to record.");
    EXPECT_FALSE(shown(idle, "setupButton"));
    EXPECT_FALSE(shown(idle, "removeButton"));
    for (const char* hidden : {"finderButton", "reconnectButton", "settingsButton", "showAllButton", "setup"})
        EXPECT_FALSE(shown(idle, hidden)) << hidden;
    EXPECT_EQ(widget(idle, "progress")["maximum"], 30);
    EXPECT_TRUE(idle["sheet"].is_null());

    // A web request: the window-modal sheet, while the bridge keeps answering.
    auto first = s.call("POST", "/capture/start", kStart);
    ASSERT_EQ(first.status, 202) << first.raw;
    const std::string firstID = Json::parse(first.body)["id"];
    s.waitFor([](const Json& d) { return !d["sheet"].is_null(); }, 10s);
    Json asking = s.snapshot("2-awaiting-confirmation");
    ASSERT_FALSE(asking["sheet"].is_null());
    EXPECT_EQ(asking["sheet"]["text"], "Record Wi-Fi?");
    EXPECT_EQ(asking["sheet"]["informativeText"],
              std::string(kOrigin) +
                  " wants to record Wi-Fi on channel 6 (2.4 GHz, 20 MHz) for 10 s. Wi-Fi disconnects while recording.");
    EXPECT_TRUE(asking["sheet"]["windowModal"]);
    EXPECT_TRUE(asking["sheet"]["parentIsWindow"]);
    EXPECT_EQ(asking["sheet"]["widgets"]["recordButton"]["text"], "Record");
    EXPECT_EQ(asking["sheet"]["widgets"]["dontRecordButton"]["text"], "Don't Record");
    EXPECT_EQ(s.status()["state"], "awaitingConfirmation");
    EXPECT_EQ(s.call("GET", "/health").status, 200);

    // Don't Record declines it.
    ASSERT_EQ(s.command("click dontRecordButton").value("ok", false), true);
    Json declined = s.waitFor([](const Json& d) { return text(d, "status") == "Recording declined."; }, 10s);
    EXPECT_TRUE(declined["sheet"].is_null());
    EXPECT_EQ(s.status()["state"], "declined");

    // An old sheet never answers a newer request: the web application withdraws a request whose
    // sheet is still up, asks again, and the old sheet's dismissal leaves the new one waiting.
    auto second = s.call("POST", "/capture/start", kStart);
    ASSERT_EQ(second.status, 202) << second.raw;
    s.waitFor([](const Json& d) { return !d["sheet"].is_null(); }, 10s);
    EXPECT_EQ(s.call("POST", "/capture/stop").status, 200);
    EXPECT_EQ(s.status()["state"], "declined");
    auto third = s.call("POST", "/capture/start", kStart);
    ASSERT_EQ(third.status, 202) << third.raw;
    const std::string thirdID = Json::parse(third.body)["id"];
    s.waitFor([](const Json& d) { return !d["sheet"].is_null(); }, 10s);
    std::this_thread::sleep_for(300ms);
    Json waiting = s.status();
    EXPECT_EQ(waiting["state"], "awaitingConfirmation");
    EXPECT_EQ(waiting["id"], thirdID);
    EXPECT_NE(thirdID, firstID);

    // Record starts it on the real helper.
    ASSERT_EQ(s.command("click recordButton").value("ok", false), true);
    Json recording = s.waitFor(
        [](const Json& d) { return text(d, "status").rfind("Recording on channel 6 (20 MHz)\u2026 ", 0) == 0; }, 20s);
    recording = s.snapshot("3-recording");
    EXPECT_TRUE(recording["sheet"].is_null());
    EXPECT_EQ(text(recording, "startStop"), "Stop");
    EXPECT_TRUE(enabled(recording, "startStop"));
    EXPECT_EQ(widget(recording, "progress")["maximum"], 10);
    EXPECT_FALSE(shown(recording, "finderButton"));
    EXPECT_EQ(s.status()["id"], thirdID);

    // Finished: the rejoin line, the file and the summary the controller made.
    Json finished = s.waitFor(
        [](const Json& d) {
            return text(d, "startStop") == "Start" && text(d, "result").rfind("Frames: ", 0) == 0;
        },
        60s);
    Json st = s.status();
    ASSERT_EQ(st["state"], "finished") << st.dump() << s.program().errors();
    finished = s.snapshot("4-finished-with-summary");
    ASSERT_EQ(st["wifiRestored"], true) << st.dump();
    std::string rejoin;
    if (st["wifiRejoinSec"].is_number())
        rejoin = " in " + std::to_string(std::lround(st["wifiRejoinSec"].get<double>())) + " s";
    EXPECT_EQ(text(finished, "status"), std::string("Recording finished. Wi-Fi ") +
                                            (st["wifiRejoinAutomatic"] == true ? "rejoined " : "connected to ") +
                                            st["joinedSSID"].get<std::string>() + rejoin + ".");
    EXPECT_EQ(text(finished, "status").rfind("Recording finished. Wi-Fi ", 0), 0u) << text(finished, "status");
    const Json& summary = st["summary"];
    const std::string result = text(finished, "result");
    EXPECT_EQ(result.substr(0, result.find('\n')), "Frames: " + std::to_string(summary["frames"].get<long>()));
    const std::size_t groups = summary["networkGroups"].size();
    ASSERT_GT(groups, 0u) << summary.dump();
    const std::string firstGroup = summary["networkGroups"][0].value("ssid", "");
    EXPECT_NE(result.find("\n" + (firstGroup.empty() ? std::string("Hidden network") : firstGroup) + "\n  "),
              std::string::npos)
        << result;
    EXPECT_TRUE(shown(finished, "finderButton"));
    EXPECT_EQ(text(finished, "finderButton"), "Show in Folder");
    EXPECT_TRUE(enabled(finished, "startStop"));
    EXPECT_FALSE(shown(finished, "reconnectButton"));
    EXPECT_EQ(shown(finished, "showAllButton"), groups > 8);
    if (groups > 8) {
        EXPECT_EQ(text(finished, "showAllButton"), "Show all (" + std::to_string(groups) + " networks)");
        ASSERT_EQ(s.command("click showAllButton").value("ok", false), true);
        Json all = s.waitFor([](const Json& d) { return text(d, "showAllButton") == "Show fewer"; }, 5s);
        EXPECT_GT(text(all, "result").size(), result.size());
    }

    // The 2-second helper refresh runs while the window is shown and stops when it closes.
    const std::size_t before = s.helperRefreshes();
    std::this_thread::sleep_for(5s);
    EXPECT_GE(s.helperRefreshes(), before + 1);
    ASSERT_EQ(s.command("close").value("ok", false), true);
    Json closed = s.command("dump " + (artifacts() / "5-closed.png").string());
    EXPECT_FALSE(closed["visible"]);
    EXPECT_FALSE(closed["helperTimer"]);
    // A refresh already under way when the window closed may still finish.
    std::this_thread::sleep_for(2s);
    const std::size_t atClose = s.helperRefreshes();
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(s.helperRefreshes(), atClose);
    // Opened again, one new timer.
    ASSERT_EQ(s.command("open").value("ok", false), true);
    EXPECT_TRUE(s.command("dump " + (artifacts() / "6-reopened.png").string())["helperTimer"]);

    // Start from the window records the pickers' choice; Stop ends it early. The last summary
    // gives way to the new recording.
    ASSERT_EQ(s.command("click startStop").value("ok", false), true);
    Json own = s.waitFor(
        [](const Json& d) { return text(d, "status").rfind("Recording on channel 100 (80 MHz)\u2026 ", 0) == 0; }, 20s);
    EXPECT_EQ(text(own, "result"), "");
    EXPECT_FALSE(shown(own, "finderButton"));
    EXPECT_EQ(widget(own, "progress")["maximum"], 30);
    EXPECT_EQ(s.status()["initiatedBy"], "menu");
    ASSERT_EQ(s.command("click startStop").value("ok", false), true);
    // The press is handled before the probe answers: the controller has already left "recording".
    const std::string afterStop = s.status()["state"];
    EXPECT_TRUE(afterStop == "restoring" || afterStop == "finished") << afterStop;
    Json stopped = s.waitFor([](const Json& d) { return text(d, "result").rfind("Frames: ", 0) == 0; }, 90s);
    EXPECT_EQ(s.status()["state"], "finished");
    EXPECT_EQ(text(stopped, "startStop"), "Start");
}

// A start from the window that cannot begin reaches /capture/status as well as the window, and
// a Stop pressed within a second of Start, while the helper still sets the radio up, ends the
// recording as the user's stop.
TEST(RecordingWindowDisplay, AFailedStartReachesTheStatusAndAnEarlyStopIsObeyed) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "xvfb is not installed (scripts/setup.sh installs it)";
    WindowSession s;
    ASSERT_EQ(s.command("open").value("ok", false), true);
    s.waitFor([](const Json& d) { return enabled(d, "startStop"); }, 20s);

    const std::string noNetwork =
        "This computer is not connected to a Wi-Fi network. Connect to one before recording so Ferrowave can rejoin "
        "it afterwards.";
    s.setJoined(false);
    ASSERT_EQ(s.command("click startStop").value("ok", false), true);
    Json failedStart = s.waitFor([&](const Json& d) { return text(d, "status") == noNetwork; }, 10s);
    Json st = s.status();
    EXPECT_EQ(st["state"], "failed") << st.dump();
    EXPECT_EQ(st["error"], noNetwork);
    EXPECT_EQ(text(failedStart, "startStop"), "Start");

    s.setJoined(true);
    ASSERT_EQ(s.command("click startStop").value("ok", false), true);
    s.waitFor([](const Json& d) { return text(d, "startStop") == "Stop"; }, 10s);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(s.command("click startStop").value("ok", false), true);
    const auto stopped = std::chrono::steady_clock::now();
    Json done = s.waitFor([](const Json& d) { return text(d, "startStop") == "Start"; }, 40s);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
    st = s.status();
    ASSERT_EQ(st["state"], "finished") << st.dump() << s.program().errors();
    EXPECT_EQ(st["initiatedBy"], "menu");
    fs::path meta = s.captures() / st["fileName"].get<std::string>();
    meta.replace_extension("json");
    Json metadata = Json::parse(readFile(meta));
    EXPECT_EQ(metadata["stoppedBy"], "user") << metadata.dump();
    EXPECT_LT(metadata["durationActualSec"].get<int>(), 10);
}

// An ordinary user of an installed system, one window for each way systemd 252 and pkexec 122 can
// answer. systemd refuses the user's own enable, which is the wait for an administrator's
// approval; whatever Set Up ends in stays on screen through the refreshes that follow, with Set Up
// offered again; one password prompt at a time; units no enable can help are not registered again;
// a refused start and a refused removal say what an administrator does; and the window follows
// an administrator's enabling by hand within its refresh, without a restart.
const std::string kApproval =
    "Ferrowave needs a one-time approval to record Wi-Fi. Click Set Up, then confirm with an administrator's "
    "password.";
const std::string kTryAgain = "Ferrowave needs a one-time approval to record Wi-Fi: click Set Up to try again.";
const std::string kNotGiven = "The approval was not given. " + kTryAgain;
const std::string kProgramFailed =
    "Recording helper setup failed (ferrowave-register-helper 1): ferrowave-register-helper: "
    "ferrowave-capture-helper.socket could not be started; the registration is unchanged";
const std::string kNotRunning =
    "The recording helper is turned on but not running. Click Set Up to start it with an administrator's password.";

// Not ready, with this line; `setUp`: whether "Set Up…" is offered (shown and clickable).
std::function<bool(const Json&)> waitingWith(const std::string& line, bool setUp) {
    return [line, setUp](const Json& d) {
        return text(d, "status") == line && shown(d, "setupButton") == setUp && (!setUp || enabled(d, "setupButton")) &&
               shown(d, "removeButton") && !enabled(d, "startStop");
    };
}

bool ready(const Json& d) {
    return text(d, "status") == "Ready to record." && enabled(d, "startStop") && !shown(d, "setupButton") &&
           !shown(d, "removeButton");
}

std::string rootCommand(WindowSession& s) { return "Run this command as root: " + s.registerProgram().string() + " enable"; }

// The capture log's messages, without their times.
std::vector<std::string> logged(WindowSession& s) {
    std::vector<std::string> lines;
    for (const auto& l : fileLines(s.captureLog())) lines.push_back(l.substr(21));
    return lines;
}

// Set Up with pkexec's answer; what it ended in stays, Set Up on offer with it.
void setUpEndsIn(WindowSession& s, const std::string& line, const char* picture = nullptr) {
    ASSERT_EQ(s.command("click setupButton").value("ok", false), true);
    s.waitFor(waitingWith(line, true), 20s);
    if (picture) s.snapshot(picture);
    s.holdsThrough(waitingWith(line, true), 3, line);
    EXPECT_EQ(fileLines(s.registerProgram().parent_path() / "pkexec-calls").size(), 1u);
}

struct UserRow {
    const char* name;
    const char* unit;    // the socket unit as the systemctl stand-in starts
    const char* answer;  // pkexec's answer to Set Up
    std::function<void(WindowSession&)> play;
};

const UserRow kUserRows[] = {
    {"WaitsForApprovalAndTheAdministratorEnablesIt", "loaded disabled ask", "approve",
     [](WindowSession& s) {
         // Refused for lack of rights: the approval text with Set Up and Remove, Start disabled,
         // nothing logged, and so it stays. The line can be selected, so a command is copied.
         Json waiting = s.snapshot("7-waiting-for-approval");
         EXPECT_EQ(text(waiting, "setupButton"), "Set Up\u2026");
         EXPECT_EQ(text(waiting, "removeButton"), "Remove recording helper");
         EXPECT_TRUE(widget(waiting, "status").value("selectable", false));
         s.holdsThrough(waitingWith(kApproval, true), 3, "the approval text");
         EXPECT_TRUE(logged(s).empty());
         s.setUnit("loaded enabled ask");
         const auto enabledAt = std::chrono::steady_clock::now();
         s.waitFor(ready, 20s);
         EXPECT_LT(std::chrono::steady_clock::now() - enabledAt, 15s);
         s.snapshot("11-enabled-by-the-administrator");
         s.holdsThrough(ready, 3, "the ready window");
     }},
    {"NoAgent", "loaded disabled ask", "no-agent",
     [](WindowSession& s) {
         setUpEndsIn(s, rootCommand(s), "10-command-for-root");
         EXPECT_TRUE(widget(s.snapshot("10-command-for-root"), "status").value("selectable", false));
     }},
    {"NoAgentFound", "loaded disabled ask", "no-agent-found", [](WindowSession& s) { setUpEndsIn(s, rootCommand(s)); }},
    // pkexec's "Not authorized" twice: polkit would have asked, so an authentication failed; and
    // polkit refused the session without asking anyone (one without a seat), which no approval
    // can change: an administrator must run the command as root. pkcheck tells which, about the
    // program's own process.
    {"FailedAuthentication", "loaded disabled ask", "refuse",
     [](WindowSession& s) {
         setUpEndsIn(s, kNotGiven, "8-approval-not-given");
         EXPECT_EQ(s.pkcheckCalls().size(), 1u);
     }},
    {"RefusedWithoutAsking", "loaded disabled ask", "refuse",
     [](WindowSession& s) {
         s.setPolkit("no");
         setUpEndsIn(s,
                     "An approval cannot be given in this session. An administrator must run this command as root: " +
                         s.registerProgram().string() + " enable",
                     "15-refused-without-asking");
         EXPECT_EQ(s.pkcheckCalls(),
                   std::vector<std::string>{"--action-id com.quillfen.ferrowave.register-capture-helper --process " +
                                            std::to_string(s.programPid())});
     }},
    {"Dismissed", "loaded disabled ask", "dismiss", [](WindowSession& s) { setUpEndsIn(s, kNotGiven); }},
    {"FailingProgram", "loaded disabled ask", "approve",
     [](WindowSession& s) {
         s.socketFails(true);
         setUpEndsIn(s, kProgramFailed + ". " + kTryAgain);
         EXPECT_EQ(logged(s), std::vector<std::string>{kProgramFailed});
     }},
    // Remove, then Set Up where no agent can ask: the command stays, though the refreshes that
    // follow Set Up register the helper again and are refused.
    {"RemoveThenSetUp", "loaded disabled ask", "no-agent",
     [](WindowSession& s) {
         ASSERT_EQ(s.command("click removeButton").value("ok", false), true);
         const std::string removed =
             "The recording helper is off. Ferrowave needs a one-time approval to record Wi-Fi: click Set Up to turn "
             "it on.";
         s.waitFor(waitingWith(removed, true), 20s);
         const std::size_t enables = s.callsOf("enable");
         s.holdsThrough(waitingWith(removed, true), 3, "the removal");
         EXPECT_EQ(s.callsOf("enable"), enables) << "registered again after Remove";
         EXPECT_EQ(s.callsOf("disable"), 0u);
         setUpEndsIn(s, rootCommand(s));
         EXPECT_GT(s.callsOf("enable"), enables);
     }},
    // One prompt at a time: while it is open, Set Up cannot be clicked, the line says what is
    // awaited, and the refreshes register nothing, though after a Remove the unit is one they
    // would register; approved, the window goes to ready without the approval text between.
    {"OneApprovalAtATime", "loaded disabled ask", "wait",
     [](WindowSession& s) {
         ASSERT_EQ(s.command("click removeButton").value("ok", false), true);
         s.waitFor([](const Json& d) { return text(d, "status").rfind("The recording helper is off.", 0) == 0; }, 20s);
         const std::size_t enables = s.callsOf("enable");
         ASSERT_EQ(s.command("click setupButton").value("ok", false), true);
         const std::string awaited = "Waiting for an administrator's password to turn on the recording helper\u2026";
         s.waitFor([&](const Json& d) { return text(d, "status") == awaited; }, 20s);
         s.holdsThrough(
             [&](const Json& d) {
                 return text(d, "status") == awaited && shown(d, "setupButton") && !enabled(d, "setupButton");
             },
             2, "the password prompt");
         EXPECT_EQ(s.callsOf("enable"), enables) << "registered while the prompt was open";
         s.snapshot("9-waiting-for-the-password");
         EXPECT_EQ(s.command("click setupButton").value("ok", true), false);
         s.setAnswer("approve");
         Json d;
         const auto deadline = std::chrono::steady_clock::now() + 20s;
         while (std::chrono::steady_clock::now() < deadline) {
             d = s.command("dump " + (artifacts() / "scratch.png").string());
             if (ready(d)) break;
             ASSERT_EQ(text(d, "status"), awaited) << "between the prompt and ready: " << d.dump();
             std::this_thread::sleep_for(50ms);
         }
         ASSERT_TRUE(ready(d)) << d.dump();
         s.holdsThrough(ready, 2, "ready after Set Up");
         EXPECT_EQ(fileLines(s.registerProgram().parent_path() / "pkexec-calls").size(), 1u);
     }},
    // polkit lets this user change unit files but not start units: the enable goes through and
    // its start is refused (exit 4). Not ready, not the wait for an approval: Set Up starts it.
    {"ExitFourAfterAnEnable", "loaded disabled files-only", "approve",
     [](WindowSession& s) {
         s.waitFor(waitingWith(kNotRunning, true), 20s);
         s.holdsThrough(waitingWith(kNotRunning, true), 3, "the refused start");
         EXPECT_EQ(s.callsOf("enable"), 1u);
         EXPECT_EQ(logged(s), std::vector<std::string>{"Recording helper setup failed (systemctl 4): Failed to start "
                                                       "ferrowave-capture-helper.socket: Access denied"});
         ASSERT_EQ(s.command("click setupButton").value("ok", false), true);
         s.waitFor(ready, 20s);
     }},
    // What an administrator does, no Set Up, nothing registered again.
    {"Masked", "masked masked ask", "approve",
     [](WindowSession& s) {
         const std::string masked =
             "The recording helper is masked. An administrator must unmask it first (as root: systemctl unmask "
             "ferrowave-capture-helper.socket); then click Set Up.";
         s.waitFor(waitingWith(masked, false), 20s);
         s.holdsThrough(waitingWith(masked, false), 3, masked);
         EXPECT_EQ(s.callsOf("enable"), 0u);
         // Unmasked: the wait for an approval, with Set Up.
         s.setUnit("loaded disabled ask");
         s.waitFor(waitingWith(kApproval, true), 20s);
     }},
    {"MissingUnit", "not-found - ask", "approve",
     [](WindowSession& s) {
         s.waitFor(waitingWith("The Ferrowave installation is damaged.", false), 20s);
         s.holdsThrough(waitingWith("The Ferrowave installation is damaged.", false), 3, "the damaged installation");
         EXPECT_EQ(s.callsOf("enable"), 0u);
     }},
    // Its socket stopped: not ready, Set Up and Remove offered. With Wi-Fi off, Remove: systemd
    // refuses the user, and the line says who removes the helper, through the refreshes.
    {"RefusedRemoval", "loaded enabled ask inactive", "approve",
     [](WindowSession& s) {
         s.waitFor(waitingWith(kNotRunning, true), 20s);
         s.setPower(false);
         ASSERT_EQ(s.command("click removeButton").value("ok", false), true);
         const std::string refused =
             "Could not remove recording helper: Failed to disable unit: Interactive authentication required. An "
             "administrator removes it (as root: " +
             s.registerProgram().string() + " disable).";
         s.waitFor(waitingWith(refused, true), 20s);
         s.snapshot("12-removal-refused");
         s.holdsThrough(waitingWith(refused, true), 3, "the refused removal");
     }},
};

void PrintTo(const UserRow& row, std::ostream* out) { *out << row.name; }

class OrdinaryUser : public ::testing::TestWithParam<UserRow> {};

TEST_P(OrdinaryUser, TheWindowSaysWhatTheAnswerMeansAndKeepsIt) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "xvfb is not installed (scripts/setup.sh installs it)";
    const UserRow& row = GetParam();
    WindowSession s(row.unit, row.answer);
    ASSERT_EQ(s.command("open").value("ok", false), true);
    if (std::string(row.unit) == "loaded disabled ask") s.waitFor(waitingWith(kApproval, true), 20s);
    row.play(s);
}

INSTANTIATE_TEST_SUITE_P(RecordingWindowDisplay, OrdinaryUser, ::testing::ValuesIn(kUserRows),
                         [](const ::testing::TestParamInfo<UserRow>& info) { return std::string(info.param.name); });

// Started from a terminal, in a session without a polkit agent: pkexec is given no terminal, so
// it cannot prompt there and ends at once, and the window shows the command to run as root, as
// when the program was started from the desktop's menu. The terminal receives no prompt (whose
// password would be left to the shell), and no pkexec is left stopped behind it.
TEST(RecordingWindowDisplay, StartedFromATerminalWithoutAnAgentSetUpShowsTheCommandAndLeavesTheTerminalAlone) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "needs Xvfb and script (scripts/setup.sh installs them)";
    // As the person, not root: nothing of pkexec's may depend on who runs it.
    WindowSession s("loaded disabled ask", "no-agent", {}, {}, "", true, kMemberUid);
    ASSERT_EQ(s.command("open").value("ok", false), true);
    s.waitFor(waitingWith(kApproval, true), 20s);
    ASSERT_EQ(s.command("click setupButton").value("ok", false), true);
    const auto clicked = std::chrono::steady_clock::now();
    s.waitFor(waitingWith(rootCommand(s), true), 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, 10s);
    s.snapshot("16-command-for-root-from-a-terminal");
    s.holdsThrough(waitingWith(rootCommand(s), true), 2, "the command for root");
    EXPECT_EQ(fileLines(s.registerProgram().parent_path() / "pkexec-calls").size(), 1u);
    EXPECT_EQ(s.pkexecProcesses(), std::vector<std::string>{});
    const std::string terminal = s.terminalText();
    EXPECT_EQ(terminal.find("AUTHENTICATING"), std::string::npos) << terminal;
    EXPECT_EQ(terminal.find("Password"), std::string::npos) << terminal;
}

// A copy other than the installed program, on a machine where the helper is enabled: the helper
// would refuse it, so the window says to run the installed one, Start stays disabled through the
// refreshes, and a web request is refused as the menu's item is.
TEST(RecordingWindowDisplay, ACopyThatIsNotTheInstalledProgramCannotRecord) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "xvfb is not installed (scripts/setup.sh installs it)";
    WindowSession s("loaded enabled root", "approve", {}, {}, "/usr/bin/Ferrowave-installed-elsewhere");
    ASSERT_EQ(s.command("open").value("ok", false), true);
    const auto otherCopy = [](const Json& d) {
        return text(d, "status") == "Run the installed Ferrowave first." && !enabled(d, "startStop") &&
               !shown(d, "setupButton") && !shown(d, "removeButton");
    };
    s.waitFor(otherCopy, 20s);
    s.snapshot("14-not-the-installed-program");
    auto start = s.call("POST", "/capture/start", kStart);
    EXPECT_EQ(start.status, 409) << start.raw;
    EXPECT_EQ(parseJson(start.body).value_or(Json()), (Json{{"error", "helperNotApproved"}}));
    EXPECT_EQ(s.status()["state"], "idle");
    s.holdsThrough(otherCopy, 3, "the other copy's line");
    EXPECT_EQ(s.callsOf("enable"), 0u);
}

// The window opens centred on the screen that holds the pointer: two monitors side by side, the
// pointer on the second, and the window's place as the X server has it.
TEST(RecordingWindowDisplay, TheWindowOpensCentredOnTheScreenThatHoldsThePointer) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0 ||
        ::access("/usr/bin/xwininfo", X_OK) != 0)
        GTEST_SKIP() << "needs Xvfb, xdotool and xwininfo (scripts/setup.sh installs them)";
    // -noreset: the monitors last past the last client's leaving, which would reset the server.
    WindowSession s("loaded enabled root", "approve", {"-screen", "0", "2304x1024x24", "-noreset"},
                    {"1024x768+0+0", "1280x1024+1024+0"});
    s.x({"/usr/bin/xdotool", "mousemove", "--sync", "1500", "300"});
    ASSERT_EQ(s.command("open").value("ok", false), true);
    s.waitFor([](const Json& d) { return d.value("visible", false); }, 20s);
    std::string ids = s.x({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^Record on this computer$"});
    ASSERT_FALSE(ids.empty());
    const std::string id = ids.substr(0, ids.find('\n'));
    const auto field = [](const std::string& info, const std::string& name) {
        const auto at = info.find(name + ":");
        return at == std::string::npos ? -1 : std::stoi(info.substr(at + name.size() + 1));
    };
    // The window manager's absence leaves the place the program asked for; the X server has it
    // once the window is mapped.
    std::string info;
    for (int i = 0; i < 50; ++i) {
        info = s.x({"/usr/bin/xwininfo", "-id", id});
        if (field(info, "Absolute upper-left X") > 0) break;
        std::this_thread::sleep_for(100ms);
    }
    const int left = field(info, "Absolute upper-left X"), top = field(info, "Absolute upper-left Y");
    const int width = field(info, "Width"), height = field(info, "Height");
    ASSERT_GT(width, 0) << info;
    // The second screen spans x 1024 to 2303 and y 0 to 1023.
    EXPECT_NEAR(left + width / 2, 1024 + 1280 / 2, 2) << info;
    EXPECT_NEAR(top + height / 2, 1024 / 2, 2) << info;
    s.snapshot("13-centred-on-the-pointers-screen");
}

}  // namespace
}  // namespace ferrowave::test
