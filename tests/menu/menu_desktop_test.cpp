// The real program on a virtual X display (Xvfb) with a system tray (trayer): the status item
// shows, a real right click opens its menu, a screenshot of the screen is kept under the build
// tree, and every item is checked through the menu's object tree, which the program writes to a
// file when told to. The states: idle with no WLAN Pi, paired with the fake monitoring service,
// and recording through the real capture helper replaying frames; "Quit Ferrowave" clicked during
// that recording ends the program only once the recording is stopped and written. The icon is
// read off the screen over a light panel and a black one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/bridge/Origins.h"
#include "common/Json.h"
#include "tests/agent-run/FakeService.h"
#include "tests/pi/PiNamespace.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XServer.h"

namespace ferrowave::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path artifacts() { return binDir() / ".." / "test-artifacts"; }

// A file of /proc; empty once its process is gone.
std::string procFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

bool run(const std::vector<std::string>& argv, const std::string& display) {
    ChildProcess p(argv, {{"DISPLAY", display}});
    auto rc = p.wait(20s);
    return rc && *rc == 0;
}

enum class Tray { atStart, later };
// trayer's own light grey, or tinted black as the default panels of many desktops are.
enum class Panel { light, dark };

class Desktop {
public:
    explicit Desktop(Tray tray = Tray::atStart, Panel panel = Panel::light) : panel_(panel) {
        auto x = startXvfb({"-screen", "0", "1024x600x24", "-nolisten", "tcp", "-noreset"});
        xvfb_ = std::move(x.process);
        display_ = x.display;
        EXPECT_FALSE(display_.empty()) << xvfb_->errors();
        if (tray == Tray::atStart) startTray();
    }
    // The panel's tray, as a session starts it.
    void startTray() {
        std::vector<std::string> argv{"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                      "--width", "160", "--heighttype", "pixel", "--height", "32", "--SetDockType",
                                      "true", "--expand", "false"};
        if (panel_ == Panel::dark)
            for (const char* arg : {"--transparent", "true", "--alpha", "0", "--tint", "0x000000"}) argv.push_back(arg);
        tray_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{{"DISPLAY", display_}});
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(tray_->running()) << tray_->errors();
    }
    // Ended as a user's session ends, so the server takes its socket and lock file with it.
    ~Desktop() {
        for (auto* p : {tray_.get(), xvfb_.get()}) {
            if (!p) continue;
            p->signal(SIGTERM);
            p->wait(5s);
        }
    }
    const std::string& display() const { return display_; }

private:
    Panel panel_;
    std::string display_;
    std::unique_ptr<ChildProcess> xvfb_, tray_;
};

// How far the grey levels (0 to 1) of what the screen shows in `rect` (x, y, width, height) spread
// about their mean: 0 for a single flat colour, such as an icon drawn in the panel's own colour.
double greySpread(const std::string& display, const Json& rect) {
    if (!rect.is_array() || rect.size() != 4) return 0;
    std::vector<std::string> argv{(binDir() / "screen_pixels").string()};
    for (const auto& v : rect) argv.push_back(std::to_string(v.get<int>()));
    ChildProcess grab(argv, {{"DISPLAY", display}});
    EXPECT_EQ(grab.wait(20s), 0) << grab.errors();
    std::istringstream ppm(grab.output());
    std::string magic;
    int width = 0, height = 0, max = 0;
    ppm >> magic >> width >> height >> max;
    ppm.get();
    const std::string pixels = grab.output().substr(static_cast<std::size_t>(ppm.tellg()));
    if (magic != "P6" || width <= 0 || height <= 0 || pixels.size() < static_cast<std::size_t>(width * height * 3))
        return 0;
    double sum = 0, squares = 0;
    const int n = width * height;
    for (int i = 0; i < n; ++i) {
        const auto c = [&](int k) { return static_cast<unsigned char>(pixels[static_cast<std::size_t>(3 * i + k)]) / 255.0; };
        const double grey = 0.299 * c(0) + 0.587 * c(1) + 0.114 * c(2);
        sum += grey;
        squares += grey * grey;
    }
    const double mean = sum / n;
    return std::sqrt(std::max(0.0, squares / n - mean * mean));
}

// What a menu item shows for the text Qt is given: "&&" is drawn as "&", and a single "&" is no
// character but the mark of the next one's accelerator; each line of a multi-line item apart.
std::string drawnText(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '&') {
            out += '&';
            ++i;
        } else if (i + 1 == text.size() || text[i + 1] == '\n') {
            out += '&';
        }
    }
    return out;
}

// The demo's radio joined to the network `ssid` through an access point of Magna Electronics
// Europe GmbH & Co. OHG (its prefix in the shipped vendor table), written under `dir`; empty when
// the demo's radio cannot be read.
fs::path joinedTo(const fs::path& dir, const std::string& ssid) {
    Json environment = parseJson(readFile(sourceDir() / "resources/demo-environment.json")).value_or(Json());
    if (!environment.contains("interface")) return {};
    environment["interface"]["ssid"] = ssid;
    environment["interface"]["bssid"] = "ac:50:93:12:34:56";
    writeFile(dir / "environment.json", environment.dump());
    return dir / "environment.json";
}

// The Wi-Fi item's title for that link.
std::string joinedWifiTitle(const std::string& ssid) {
    return "Wi-Fi: " + ssid + "\n5 GHz \u00b7 channel 100 (80 MHz) \u00b7 -52 dBm \u00b7 Excellent\n"
           "Access point ac:50:93:12:34:56 (Magna Electronics Europe GmbH & Co. OHG)";
}

// Where the program runs from: the place the package installs it, the only program the capture
// helper serves, or the build tree.
enum class Place { installed, buildTree };

// Runs the built program as the installed one, in a mount namespace of its own: the built file
// is mounted at the installed path (over a layer in memory when no program is installed there),
// so the program finds itself where an installed copy is, and nothing outside the namespace sees it.
std::vector<std::string> atInstalledPlace(const fs::path& layer) {
    static const char* script = R"(set -e
installed=$0 layer=$1 built=$2
shift 2
if [ ! -e "$installed" ]; then
  folder=${installed%/*}
  mkdir -p "$layer"
  mount -t tmpfs tmpfs "$layer"
  mkdir "$layer/upper" "$layer/work"
  mount -t overlay overlay -o "lowerdir=$folder,upperdir=$layer/upper,workdir=$layer/work" "$folder"
  : > "$installed"
fi
mount --bind "$built" "$installed"
exec "$installed" "$@")";
    return {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script,
            FERROWAVE_INSTALLED_APP, layer.string()};
}

bool canMountPrivately() {
    ChildProcess p({"/usr/bin/unshare", "--mount", "--", "/bin/true"});
    auto rc = p.wait(20s);
    return rc && *rc == 0;
}

// The program with the menu's object tree written to a file, a stand-in opener first on PATH,
// the simulated radio, the fake capture helper's settings and the fake monitoring service.
class Program {
public:
    // `launcher` runs before the program (it ends by running its arguments); `extra` adds to its
    // environment.
    // `environment` is the simulated radio's file, the demo's unless given.
    Program(const Desktop& desktop, FakeService& service, const fs::path& dir, std::vector<std::string> launcher = {},
            std::map<std::string, std::string> extra = {}, Place place = Place::installed,
            fs::path environment = sourceDir() / "resources/demo-environment.json")
        : dir_(dir), display_(desktop.display()) {
        fs::create_directories(dir / "home" / "Library/Logs/Ferrowave");
        fs::create_directories(dir / "tools");
        fs::create_directories(dir / "sys" / "wlan0" / "wireless");
        // Installed as the package installs it: its autostart entry in the system's folder.
        writeFile(dir / "xdg" / "autostart" / "com.quillfen.Ferrowave.desktop",
                  "[Desktop Entry]\nType=Application\nName=Ferrowave\nExec=" + (binDir() / "Ferrowave").string() +
                      "\nTerminal=false\n");
        writeFile(dir / "tools" / "xdg-open", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/opened\"\n");
        fs::permissions(dir / "tools" / "xdg-open", fs::perms::owner_all);
        writeFile(systemctl(), "#!/bin/sh\ncase \"$*\" in *show*) printf 'LoadState=loaded\\nUnitFileState=enabled\\n';; "
                               "*is-enabled*) echo enabled;; esac\nexit 0\n");
        fs::permissions(systemctl(), fs::perms::owner_all);
        // The program looks for other copies of the sensor agent among the processes it can see:
        // in a process namespace of the test's own, with the helper it checks as its peer, it sees
        // none of the machine's (an installed agent, or another build's tests), only those the
        // test starts there.
        holder_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--", "/bin/sleep", "infinity"});
        std::string first;
        for (int i = 0; i < 500 && first.empty(); ++i) {
            first = readFile("/proc/" + std::to_string(holder_->pid()) + "/task/" + std::to_string(holder_->pid()) + "/children");
            if (first.empty()) std::this_thread::sleep_for(10ms);
        }
        inside_ = {"/usr/bin/nsenter", "--target", first.substr(0, first.find(' ')), "--pid", "--mount", "--"};
        helper_ = startReplayHelper(dir, socket(), binDir() / "Ferrowave", inside_);
        port_ = freeLoopbackPort();
        std::string path = (dir / "tools").string() + ":/usr/bin:/bin";
        if (place == Place::installed)
            for (auto& arg : atInstalledPlace(dir / "layer")) launcher.push_back(std::move(arg));
        for (auto& arg : ferrowaveCommand(port_, freeLoopbackPort(),
                                          {"--wifi-environment", environment.string()}))
            launcher.push_back(std::move(arg));
        launcher.insert(launcher.begin(), inside_.begin(), inside_.end());
        extra.insert({{"QT_QPA_PLATFORM", "xcb"},
                                  {"DISPLAY", display_},
                                  {"PATH", path},
                                  {"BROWSER", (dir / "tools" / "xdg-open").string()},
                                  {"VRN_BUILD8_ACCEPTANCE", "0"},
                                  {"FERROWAVE_MONITORING_CA_FILE", service.caFile().string()},
                                  {"FERROWAVE_MENU_DUMP", dump().string()},
                                  {"FERROWAVE_MENU_SCREENSHOT", shot().string()},
                                  {"FERROWAVE_HELPER_SOCKET", socket().string()},
                                  {"FERROWAVE_HELPER_EXECUTABLE", (binDir() / "FerrowaveCaptureHelper").string()},
                                  {"FERROWAVE_HELPER_UID", std::to_string(::getuid())},
                                  {"FERROWAVE_SYSTEMCTL", systemctl().string()},
                                  {"XDG_CONFIG_DIRS", (dir / "xdg").string()},
                                  {"FERROWAVE_TEST_CONFIRMATION", "record"}});
        program_ = std::make_unique<ChildProcess>(launcher, ferrowaveEnvironment(dir / "home", extra));
        EXPECT_TRUE(waitForPort(port_, 20s)) << program_->errors();
    }

    fs::path dump() const { return dir_ / "menu.json"; }
    fs::path shot() const { return dir_ / "menu.png"; }
    fs::path socket() const { return dir_ / "helper.sock"; }
    fs::path systemctl() const { return dir_ / "systemctl"; }
    fs::path home() const { return dir_ / "home"; }
    const std::string& display() const { return display_; }
    ChildProcess& process() { return *program_; }
    // The program itself, under the launchers that started it; 0 when it is not (or no longer) there.
    pid_t ownPid() const {
        std::vector<std::string> pids{std::to_string(program_->pid())};
        for (std::size_t i = 0; i < pids.size(); ++i) {
            if (procFile("/proc/" + pids[i] + "/comm") == "Ferrowave\n") return std::stoi(pids[i]);
            std::istringstream children(procFile("/proc/" + pids[i] + "/task/" + pids[i] + "/children"));
            for (std::string child; children >> child;) pids.push_back(child);
        }
        return 0;
    }
    // `argv` started among the processes the program sees.
    std::unique_ptr<ChildProcess> startBeside(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), inside_.begin(), inside_.end());
        return std::make_unique<ChildProcess>(argv);
    }

    Json read() const {
        auto text = fs::exists(dump()) ? readFile(dump()) : std::string();
        return parseJson(text).value_or(Json::object());
    }
    // Waits until the dump satisfies `ok`; the last dump read.
    Json waitFor(const std::function<bool(const Json&)>& ok, std::chrono::seconds limit = 30s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        Json d = read();
        while (!ok(d) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            d = read();
        }
        return d;
    }
    static const Json* item(const Json& d, const std::string& name) {
        if (!d.contains("items")) return nullptr;
        for (const auto& i : d["items"])
            if (i.value("name", "") == name) return &i;
        return nullptr;
    }
    static std::string title(const Json& d, const std::string& name) {
        auto* i = item(d, name);
        return i ? i->value("title", "") : std::string("(missing)");
    }

    // Where the icon is (x, y, width, height on the screen) once the tray has placed it and it has
    // stayed put for a moment.
    Json placedIcon() const {
        Json t = waitFor([](const Json& d) { return d.contains("tray") && d["tray"][2].get<int>() > 0; }).value("tray", Json());
        for (int look = 0; look < 20; ++look) {
            std::this_thread::sleep_for(250ms);
            Json now = read().value("tray", t);
            if (now == t) break;
            t = now;
        }
        return t;
    }
    // A click on the status item, right unless `button` says otherwise; the dump taken once the
    // menu is on screen.
    Json openMenu(const std::string& artifact, int button = 3) {
        Json d = waitFor([](const Json& d) { return d.contains("tray") && d["tray"][2].get<int>() > 0; });
        EXPECT_TRUE(d.contains("tray")) << d.dump();
        if (!d.contains("tray")) return d;
        fs::remove(shot());
        // The icon may not be embedded yet at the first try, and embedding moves it: each try aims
        // at where the icon is by then, once it has stayed put for a moment.
        for (int attempt = 0; attempt < 5 && !d.value("menuVisible", false); ++attempt) {
            const Json t = placedIcon();
            const int x = t[0].get<int>() + t[2].get<int>() / 2, y = t[1].get<int>() + t[3].get<int>() / 2;
            EXPECT_TRUE(run({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click",
                             std::to_string(button)},
                            display_));
            d = waitFor([](const Json& d) { return d.value("menuVisible", false) && d.value("screenshot", false); }, 5s);
        }
        EXPECT_TRUE(d.value("menuVisible", false)) << artifact;
        EXPECT_TRUE(d.value("screenshot", false)) << artifact;
        if (fs::exists(shot())) {
            fs::create_directories(artifacts());
            fs::copy_file(shot(), artifacts() / artifact, fs::copy_options::overwrite_existing);
            const std::string png = readFile(shot());
            EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        }
        return d;
    }
    // Escape until the menu and any submenu are closed.
    void closeMenu() {
        for (int i = 0; i < 5 && read().value("menuVisible", false); ++i) {
            run({"/usr/bin/xdotool", "key", "Escape"}, display_);
            waitFor([](const Json& d) { return !d.value("menuVisible", false); }, 1s);
        }
        EXPECT_FALSE(read().value("menuVisible", false));
    }
    // Opens the submenu of `parent` (a click on its item in the open menu); the dump once its
    // items are drawn.
    Json openSubmenu(const Json& d, const std::string& parent, const std::string& item) {
        click(d, parent);
        return waitFor([&](const Json& d) {
            auto* i = Program::item(d, item);
            return i && i->contains("geometry");
        }, 10s);
    }
    void click(const Json& d, const std::string& name) {
        auto* i = item(d, name);
        ASSERT_TRUE(i && i->contains("geometry")) << d.dump();
        const auto& g = (*i)["geometry"];
        const int x = g[0].get<int>() + g[2].get<int>() / 2, y = g[1].get<int>() + g[3].get<int>() / 2;
        EXPECT_TRUE(run({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"},
                        display_));
    }

    RawResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& origin = "http://127.0.0.1:8765") {
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nOrigin: " + origin + "\r\n";
        if (method == "POST")
            req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return sendRaw(port_, req + "\r\n" + body);
    }

private:
    fs::path dir_;
    std::string display_;
    std::unique_ptr<ChildProcess> holder_;  // the process namespace's first process; ends it last
    std::vector<std::string> inside_;        // the command prefix that runs a program in it
    std::unique_ptr<ChildProcess> helper_, program_;
    std::uint16_t port_ = 0;
};

struct Want {
    const char* name;
    std::string title;
    bool enabled = true;
    bool visible = true;
};

// Every item of the menu with its title and enabled state, the lines that change by state given.
std::vector<Want> everyItem(const std::map<std::string, Want>& changed) {
    std::vector<Want> all = {
        {"wifiItem", "Wi-Fi: Guest\n5 GHz \u00b7 channel 100 (80 MHz) \u00b7 -52 dBm \u00b7 Excellent\nAccess point "
                     "10:b3:c6:ba:95:ae (Cisco Systems, Inc)"},
        {"scannerItem", "Scanner: running \u00b7 no scan yet", false},
        {"piItem", "WLAN Pi: not plugged in"},
        {"piConnectItem", "Pair plugged-in WLAN Pi\u2026"},
        {"piPairItem", "Pair with code (advanced)\u2026"},
        {"Open Ferrowave link", "Open Ferrowave"},
        {"Plandor link", "Plandor"},
        {"Walkora link", "Walkora"},
        {"Scopelle link", "Scopelle"},
        {"Tessaly link", "Tessaly"},
        {"tessalyItem", "Tessaly sensor"},
        {"readingsItem", "", false},
        {"sendReadingsItem", "Send readings", false},
        {"namesItem", "Network name hidden from the sensor", false, false},
        {"strayItem", "Another Tessaly sensor copy is running", false, false},
        {"stopItem", "Stop other copies\u2026", true, false},
        {"pairItem", "Pair with code\u2026"},
        {"remoteScanItem", "Allow remote scans", false},
        {"remoteNoteItem", "Pair to use remote Scopelle", false},
        {"logItem", "Open sensor log"},
        {"scanItem", "Scan now"},
        {"recordItem", "Record on this computer\u2026"},
        {"copyItem", "Copy Wi-Fi details"},
        {"updatesItem", "Updates: coming soon", false},
        {"helpItem", "Help and setup guide"},
        {"Setup guide link", "Setup guide"},
        {"Beta tester guide link", "Beta tester guide"},
        {"Tessaly setup link", "Tessaly setup"},
        {"feedbackItem", "Send feedback\u2026"},
        {"loginItem", "Start at login"},
        {"aboutItem", "About Ferrowave"},
        {"quitItem", "Quit Ferrowave"},
    };
    for (auto& w : all)
        if (auto c = changed.find(w.name); c != changed.end()) w = c->second;
    return all;
}

void check(const Json& d, const std::vector<Want>& wants, bool readingsAny = true) {
    for (const auto& w : wants) {
        auto* i = Program::item(d, w.name);
        ASSERT_TRUE(i) << w.name << " missing from " << d.dump();
        if (!(readingsAny && std::string(w.name) == "readingsItem")) {
            EXPECT_EQ(i->value("title", ""), w.title) << w.name;
        }
        // A hidden action reads as disabled in Qt, whatever its own state.
        if (w.visible) { EXPECT_EQ(i->value("enabled", !w.enabled), w.enabled) << w.name; }
        EXPECT_EQ(i->value("visible", !w.visible), w.visible) << w.name;
    }
    auto* quit = Program::item(d, "quitItem");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->value("shortcut", ""), "Q");
}

// The program's windows that the screen shows docked in the tray: those of class "Ferrowave" under
// trayer's panel window in the server's window tree, mapped and viewable.
std::vector<std::string> iconsInTray(const std::string& display) {
    ChildProcess tree({"/usr/bin/xwininfo", "-root", "-tree"}, {{"DISPLAY", display}});
    if (tree.wait(20s) != 0) return {};
    std::vector<std::string> icons;
    std::istringstream lines(tree.output());
    std::size_t panelDepth = std::string::npos;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t depth = line.find_first_not_of(' ');
        if (depth == std::string::npos) continue;
        if (panelDepth != std::string::npos && depth <= panelDepth) panelDepth = std::string::npos;
        if (line.find("(\"panel\" \"trayer\")") != std::string::npos) {
            panelDepth = depth;
            continue;
        }
        if (panelDepth == std::string::npos || line.find("(\"Ferrowave\" ") == std::string::npos) continue;
        const std::string id = line.substr(depth, line.find(' ', depth) - depth);
        ChildProcess window({"/usr/bin/xwininfo", "-id", id}, {{"DISPLAY", display}});
        if (window.wait(20s) == 0 && window.output().find("Map State: IsViewable") != std::string::npos)
            icons.push_back(id);
    }
    return icons;
}

bool toolsPresent() {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/trayer", "/usr/bin/xdotool", "/usr/bin/xwininfo"})
        if (!fs::exists(tool)) return false;
    return fs::exists(binDir() / "Ferrowave") && fs::exists(binDir() / "FerrowaveCaptureHelper") && canMountPrivately();
}

TEST(MenuOnTheDesktop, IdlePairedAndRecordingThenQuitWaitsForTheRecording) {
    if (!toolsPresent()) GTEST_SKIP() << "needs Xvfb, trayer, xdotool, the built programs and mount namespaces";
    Desktop desktop;
    FakeService service;
    TempDir dir;
    Program program(desktop, service, dir.path());

    // Idle, no WLAN Pi, not paired; started at login by the package's entry.
    Json idle = program.openMenu("menu-idle.png");
    check(idle, everyItem({}));
    EXPECT_EQ(program.title(idle, "readingsItem").empty(), false);
    EXPECT_TRUE(Program::item(idle, "loginItem")->value("checked", false));
    // The Wi-Fi item's three lines are drawn as three menu lines, not joined into one wide line.
    const auto height = [](const Json& d, const char* name) { return Program::item(d, name)->at("geometry")[3].get<int>(); };
    const int line = height(idle, "scannerItem");
    EXPECT_GE(height(idle, "wifiItem"), 3 * line - 3) << idle.dump();
    EXPECT_LT(Program::item(idle, "wifiItem")->at("geometry")[2].get<int>(), 600) << idle.dump();

    // "Start at login" unticked: the user's entry of the same name hides the package's.
    program.click(idle, "loginItem");
    Json unticked = program.waitFor([](const Json& d) {
        auto* i = Program::item(d, "loginItem");
        return i && !i->value("checked", true);
    });
    EXPECT_FALSE(Program::item(unticked, "loginItem")->value("checked", true));
    EXPECT_NE(readFile(program.home() / ".config/autostart/com.quillfen.Ferrowave.desktop").find("\nHidden=true\n"),
              std::string::npos);

    // A stray agent copy: its line and its path drawn as two lines of the sensor submenu.
    TempDir strayDir;
    fs::copy_file("/bin/sleep", strayDir.path() / "vrn-tessaly-mac");
    auto stray = program.startBeside({(strayDir.path() / "vrn-tessaly-mac").string(), "300"});
    program.waitFor([](const Json& d) {
        auto* i = Program::item(d, "strayItem");
        return i && i->value("visible", false);
    });
    Json menu = program.openMenu("menu-stray.png");
    Json sensor = program.openSubmenu(menu, "tessalyItem", "strayItem");
    const std::string strayTitle = Program::title(sensor, "strayItem");
    EXPECT_EQ(strayTitle.rfind("Another Tessaly sensor copy is running\n", 0), 0u) << strayTitle;
    EXPECT_NE(strayTitle.find("\n" + (strayDir.path() / "vrn-tessaly-mac").string()), std::string::npos) << strayTitle;
    const int lines = 1 + static_cast<int>(std::count(strayTitle.begin(), strayTitle.end(), '\n'));
    EXPECT_GE(height(sensor, "strayItem"), lines * height(sensor, "logItem") - 2) << sensor.dump();
    program.closeMenu();
    stray->signalGroup(SIGKILL);  // nsenter and the copy it started
    stray->wait(5s);

    // Pairing from the sensor submenu: the code typed into the dialog reaches the service.
    writeFile(program.home() / ".config/vrn-tessaly-mac/config.json",
              Json{{"apiBase", service.base()}, {"scanIntervalMinutes", 0}}.dump());
    menu = program.openMenu("menu-before-pairing.png");
    sensor = program.openSubmenu(menu, "tessalyItem", "pairItem");
    program.click(sensor, "pairItem");
    // The dialog's window is given the keyboard as a window manager would; where the typing goes
    // inside it is the dialog's own choice.
    ASSERT_TRUE(run({"/usr/bin/xdotool", "search", "--sync", "--name", "^Pair Tessaly sensor$", "windowfocus", "--sync"},
                    program.display()));
    EXPECT_TRUE(run({"/usr/bin/xdotool", "type", "--delay", "50", "q1w 2e3"}, program.display()));
    EXPECT_TRUE(run({"/usr/bin/xdotool", "key", "Return"}, program.display()));
    for (int i = 0; i < 100 && service.requests("pair").empty(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(service.requests("pair").size(), 1u) << program.process().errors();
    EXPECT_EQ(parseJson(service.requests("pair")[0].at("body").get<std::string>())->at("code"), "Q1W-2E3");

    // Paired with the fake monitoring service: the sensor lines change at the next refresh.
    program.waitFor([](const Json& d) { return Program::title(d, "pairItem") == "Pair with a different code\u2026"; });
    Json paired = program.openMenu("menu-sensor-paired.png");
    auto* note = Program::item(paired, "remoteNoteItem");
    ASSERT_TRUE(note);
    check(paired, everyItem({{"pairItem", {"pairItem", "Pair with a different code\u2026"}},
                             {"sendReadingsItem", {"sendReadingsItem", "Send readings", true}},
                             {"remoteScanItem", {"remoteScanItem", "Allow remote scans", true}},
                             {"remoteNoteItem", {"remoteNoteItem", note->value("title", ""), false}}}));
    EXPECT_TRUE(Program::item(paired, "remoteScanItem")->value("checked", false));
    EXPECT_NE(note->value("title", ""), "Pair to use remote Scopelle");
    program.closeMenu();

    // Recording through the helper.
    auto start = program.call("POST", "/capture/start", R"({"band":"2.4","channel":6,"widthMhz":20,"durationSec":300})");
    ASSERT_EQ(start.status, 202) << start.raw;
    program.waitFor([](const Json& d) { return Program::title(d, "scanItem") == "Scan now (recording in progress)"; });
    Json recording = program.openMenu("menu-recording.png");
    check(recording,
          everyItem({{"wifiItem", {"wifiItem", "Wi-Fi: recording on this computer - reconnects afterwards"}},
                     {"scanItem", {"scanItem", "Scan now (recording in progress)", false}},
                     {"copyItem", {"copyItem", "Copy Wi-Fi details", false}},
                     {"pairItem", {"pairItem", "Pair with a different code\u2026"}},
                     {"sendReadingsItem", {"sendReadingsItem", "Send readings", true}},
                     {"remoteScanItem", {"remoteScanItem", "Allow remote scans", true}},
                     {"remoteNoteItem", {"remoteNoteItem", Program::title(recording, "remoteNoteItem"), false}}}));

    // "Quit Ferrowave" during the recording: the program stops it, writes it, then ends.
    program.click(recording, "quitItem");
    auto rc = program.process().wait(60s);
    ASSERT_TRUE(rc) << program.process().errors();
    EXPECT_EQ(*rc, 0) << program.process().errors();
    std::vector<fs::path> metadata;
    for (auto& e : fs::directory_iterator(program.home() / "Documents" / "Ferrowave Captures"))
        if (e.path().extension() == ".json") metadata.push_back(e.path());
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(parseJson(readFile(metadata[0])).value_or(Json())["stoppedBy"], "user");
}

// Started at login before the desktop's panel, the program still gets its icon: it docks in the
// tray that starts later, the menu opens on it, and the "Q" drawn beside "Quit Ferrowave" ends the
// program while the menu is open.
TEST(MenuOnTheDesktop, TrayStartedLaterGetsTheIconAndTheShownQuitKeyWorks) {
    if (!toolsPresent()) GTEST_SKIP() << "needs Xvfb, trayer, xdotool, xwininfo, the built programs and mount namespaces";
    Desktop desktop(Tray::later);
    FakeService service;
    TempDir dir;
    Program program(desktop, service, dir.path());
    const std::string notice = "Ferrowave: no system tray yet; the icon and its menu appear when one starts\n";
    for (int i = 0; i < 100 && program.process().errors().find(notice) == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(iconsInTray(desktop.display()).empty());

    desktop.startTray();
    std::vector<std::string> icons;
    for (int i = 0; i < 150 && icons.empty(); ++i) {
        std::this_thread::sleep_for(200ms);
        icons = iconsInTray(desktop.display());
    }
    EXPECT_EQ(icons.size(), 1u) << program.process().errors();
    // The icon stands out from trayer's light grey.
    EXPECT_GE(greySpread(desktop.display(), program.placedIcon()), 0.08);
    Json menu = program.openMenu("menu-late-tray.png");
    ASSERT_TRUE(menu.value("menuVisible", false)) << program.process().errors();
    ASSERT_EQ(Program::item(menu, "quitItem")->value("shortcut", ""), "Q");

    const pid_t own = program.ownPid();
    ASSERT_NE(own, 0);
    // A pid with its start time names one process for good, even should the pid be given again.
    const auto startOf = [](pid_t pid) {
        const std::string stat = procFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t name = stat.rfind(')');
        if (name == std::string::npos) return std::string();
        std::istringstream fields(stat.substr(name + 1));  // from the third field, the state
        std::string field;
        for (int i = 3; i <= 22 && fields >> field; ++i) {}
        return field;
    };
    const std::string started = startOf(own);
    ASSERT_FALSE(started.empty());
    EXPECT_TRUE(run({"/usr/bin/xdotool", "key", "q"}, desktop.display()));
    auto rc = program.process().wait(30s);
    ASSERT_TRUE(rc) << "still running after q with the menu open\n" << program.process().errors();
    EXPECT_EQ(*rc, 0) << program.process().errors();
    EXPECT_NE(startOf(own), started) << "the program's process is still there";
    // Said once.
    const std::string errors = program.process().errors();
    EXPECT_NE(errors.find(notice), std::string::npos) << errors;
    EXPECT_EQ(errors.find(notice), errors.rfind(notice)) << errors;
}

// On a black panel, as many desktops have by default: the icon can be seen, a left click opens
// the menu, names with "&" (the network's, its access point's vendor's) are drawn as they are,
// the menu still opens while one of the program's dialogs is up, and Ctrl+Q, the desktop's quit
// key, ends the program from the open menu.
TEST(MenuOnTheDesktop, OnABlackPanelTheIconShowsAndALeftClickOpensTheMenu) {
    if (!toolsPresent()) GTEST_SKIP() << "needs Xvfb, trayer, xdotool, the built programs and mount namespaces";
    Desktop desktop(Tray::atStart, Panel::dark);
    FakeService service;
    TempDir dir;
    // The demo's radio, joined to a network whose name holds "&", through an access point whose
    // organisation's name in the shipped vendor table does too.
    const fs::path environment = joinedTo(dir.path(), "Tom & Jerry && Co");
    ASSERT_FALSE(environment.empty());
    Program program(desktop, service, dir.path(), {}, {}, Place::installed, environment);

    EXPECT_GE(greySpread(desktop.display(), program.placedIcon()), 0.08);

    Json menu = program.openMenu("menu-black-panel.png", 1);
    ASSERT_TRUE(menu.value("menuVisible", false)) << program.process().errors();
    const std::string wifi = joinedWifiTitle("Tom & Jerry && Co");
    EXPECT_EQ(Program::title(menu, "wifiItem"), wifi);
    const auto* item = Program::item(menu, "wifiItem");
    ASSERT_TRUE(item);
    EXPECT_EQ(drawnText(item->value("text", "")), wifi);
    check(menu, everyItem({{"wifiItem", {"wifiItem", wifi}}}));

    // About is up; the icon still opens the menu.
    program.click(menu, "aboutItem");
    ASSERT_TRUE(run({"/usr/bin/xdotool", "search", "--sync", "--name", "^About Ferrowave$"}, desktop.display()));
    menu = program.openMenu("menu-over-about.png", 1);
    ASSERT_TRUE(menu.value("menuVisible", false)) << program.process().errors();

    EXPECT_TRUE(run({"/usr/bin/xdotool", "key", "ctrl+q"}, desktop.display()));
    auto rc = program.process().wait(30s);
    ASSERT_TRUE(rc) << "still running after Ctrl+Q with the menu open\n" << program.process().errors();
    EXPECT_EQ(*rc, 0) << program.process().errors();
}

// The launcher that runs the program on a session bus of its own, where the StatusNotifier host
// stand-in has taken the watcher's name before the program starts; the host clicks the program's
// item with `button` ("left" or "right", then `label`'s item in the menu it draws) once the test
// calls clickOnStatusNotifierHost, and writes what it did to `log`.
std::vector<std::string> onStatusNotifierHost(const fs::path& dir, const std::string& button, const fs::path& log,
                                              const std::string& label = "") {
    const fs::path ready = dir / "host-ready";
    std::vector<std::string> launcher{
        "/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
        "host=$0 ready=$1 log=$2 button=$3 label=$4; shift 4; "
        "\"$host\" \"$ready\" \"$button\" ${label:+\"$label\"} > \"$log\" 2>&1 & "
        "i=0; while [ ! -e \"$ready\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; exec \"$@\"",
        (binDir() / "status_notifier_host").string(), ready.string(), log.string(), button, label};
    return launcher;
}
void clickOnStatusNotifierHost(const fs::path& dir) { writeFile(dir / "host-ready.click", ""); }

// What the host stand-in has said so far, once it has said `line` (or the time is up).
std::string hostSaid(const fs::path& log, const std::string& line) {
    std::string said;
    for (int i = 0; i < 600; ++i) {
        said = fs::exists(log) ? readFile(log) : std::string();
        if (said.find(line) != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    return said;
}

// On a StatusNotifier desktop (Xfce's status tray, KDE Plasma, GNOME with its AppIndicator
// extension) Qt's tray item speaks to the panel over D-Bus, and the panel calls the item's
// Activate for a left click: the program's own menu opens for it as it does for a left click on
// an XEmbed tray.
TEST(MenuOnTheDesktop, AStatusNotifierHostsLeftClickOpensTheMenu) {
    if (!toolsPresent()) GTEST_SKIP() << "needs Xvfb, trayer, xdotool, the built programs and mount namespaces";
    if (!fs::exists("/usr/bin/dbus-run-session")) GTEST_SKIP() << "needs dbus-run-session";
    Desktop desktop(Tray::later);  // no XEmbed tray: the panel is the StatusNotifier host alone
    FakeService service;
    TempDir dir;
    const fs::path log = dir.path() / "host.log";
    Program program(desktop, service, dir.path(), onStatusNotifierHost(dir.path(), "left", log));
    clickOnStatusNotifierHost(dir.path());
    Json d = program.waitFor([](const Json& d) { return d.value("menuVisible", false); }, 60s);
    const std::string said = fs::exists(log) ? readFile(log) : std::string();
    EXPECT_NE(said.find("registered "), std::string::npos) << said;
    EXPECT_NE(said.find("activated ok"), std::string::npos) << said;
    EXPECT_TRUE(d.value("menuVisible", false)) << said << program.process().errors();
    check(d, everyItem({}));
}

// The menu the host stand-in drew last, from what it has said.
Json lastDrawn(const std::string& said) {
    const std::size_t at = said.rfind("\nlayout ");
    if (at == std::string::npos) return Json::array();
    return parseJson(said.substr(at + 8, said.find('\n', at + 8) - at - 8)).value_or(Json::array());
}
const Json* drawnItem(const Json& items, const std::string& label) {
    for (const auto& item : items)
        if (item.value("label", "") == label) return &item;
    return nullptr;
}

// The right click on a StatusNotifier panel, the one most people make there, shows the menu that
// the panel draws itself from the one the program serves (Xfce's status tray never asks the item
// for a menu of its own): read as dbusmenu hosts read labels, it draws the network's and the
// vendor's names as they are, "&" and "_" included, marks no mnemonic (Xfce's panel draws each
// "__" of a label that marks one as a mark of its own), shows no key beside "Quit Ferrowave",
// where it could not act, follows a change of network while it is open, and a click on that
// item quits. The left click still opens the program's own menu, with the same names as they are
// and its keys working.
TEST(MenuOnTheDesktop, AStatusNotifierHostsRightClickDrawsNamesAsTheyAre) {
    if (!toolsPresent()) GTEST_SKIP() << "needs Xvfb, trayer, xdotool, the built programs and mount namespaces";
    if (!fs::exists("/usr/bin/dbus-run-session")) GTEST_SKIP() << "needs dbus-run-session";
    Desktop desktop(Tray::later);
    FakeService service;
    const std::string network = "Tom & Jerry && Co_5G";
    const std::string wifi = joinedWifiTitle(network);
    const auto joined = [&](const Json& d) { return Program::title(d, "wifiItem") == wifi; };
    {
        SCOPED_TRACE("right click");
        TempDir dir;
        const fs::path environment = joinedTo(dir.path(), network);
        ASSERT_FALSE(environment.empty());
        const fs::path log = dir.path() / "host.log";
        Program program(desktop, service, dir.path(), onStatusNotifierHost(dir.path(), "right", log, "Quit Ferrowave"),
                        {}, Place::installed, environment);
        program.waitFor(joined);
        clickOnStatusNotifierHost(dir.path());
        std::string host = hostSaid(log, "\nlayout ");
        Json items = lastDrawn(host);
        EXPECT_TRUE(drawnItem(items, wifi)) << wifi << "\n" << host << program.process().errors();
        for (const auto& item : items) EXPECT_FALSE(item.value("mnemonic", true)) << item.dump();
        const Json* quit = drawnItem(items, "Quit Ferrowave");
        ASSERT_TRUE(quit) << host;
        EXPECT_FALSE(quit->value("shortcut", true)) << host;
        const int quitId = quit->value("id", 0);

        // The radio joins another network while the panel's menu is open.
        const std::string renamed = "Home_Net_5G";
        TempDir next;
        fs::rename(joinedTo(next.path(), renamed), environment);
        host = hostSaid(log, "Wi-Fi: " + renamed);
        EXPECT_NE(host.find("\nupdated ItemsPropertiesUpdated\n"), std::string::npos) << host;
        EXPECT_TRUE(drawnItem(lastDrawn(host), joinedWifiTitle(renamed))) << host << program.process().errors();

        writeFile(dir.path() / "host-ready.choose", "");
        host = hostSaid(log, "\nclicked ");
        EXPECT_NE(host.find("\nclicked " + std::to_string(quitId) + " ok\n"), std::string::npos) << host;
        auto rc = program.process().wait(30s);
        ASSERT_TRUE(rc) << "still running after a click on the panel's \"Quit Ferrowave\"\n" << host
                        << program.process().errors();
        EXPECT_EQ(*rc, 0) << program.process().errors();
    }
    {
        SCOPED_TRACE("left click");
        TempDir dir;
        const fs::path environment = joinedTo(dir.path(), network);
        ASSERT_FALSE(environment.empty());
        const fs::path log = dir.path() / "host.log";
        Program program(desktop, service, dir.path(), onStatusNotifierHost(dir.path(), "left", log), {},
                        Place::installed, environment);
        program.waitFor(joined);
        clickOnStatusNotifierHost(dir.path());
        Json d = program.waitFor([&](const Json& d) { return d.value("menuVisible", false) && joined(d); }, 60s);
        ASSERT_TRUE(d.value("menuVisible", false)) << hostSaid(log, "activated") << program.process().errors();
        const auto* item = Program::item(d, "wifiItem");
        ASSERT_TRUE(item);
        EXPECT_EQ(drawnText(item->value("text", "")), wifi);
        EXPECT_EQ(Program::item(d, "quitItem")->value("shortcut", ""), "Q");

        EXPECT_TRUE(run({"/usr/bin/xdotool", "key", "ctrl+q"}, desktop.display()));
        auto rc = program.process().wait(30s);
        ASSERT_TRUE(rc) << "still running after Ctrl+Q with the menu open\n" << program.process().errors();
        EXPECT_EQ(*rc, 0) << program.process().errors();
    }
}

// The record and login items follow the recording set-up that the capture side reports: run from
// the build tree the program is not the one the helper serves; installed with the helper's
// program missing, the installation is damaged.
TEST(MenuOnTheDesktop, RecordAndLoginItemsFollowTheRecordingSetUp) {
    if (!toolsPresent()) GTEST_SKIP() << "needs Xvfb, trayer, xdotool, the built programs and mount namespaces";
    Desktop desktop;
    FakeService service;
    TempDir elsewhere;
    const struct {
        const char* artifact;
        Place place;
        std::map<std::string, std::string> extra;
        std::map<std::string, Want> changed;
    } cases[] = {
        {"menu-not-installed.png", Place::buildTree, {},
         {{"recordItem", {"recordItem", "Record on this computer\u2026 (run the installed Ferrowave first)", false}},
          {"loginItem", {"loginItem", "Start at login (run the installed Ferrowave first)", false}}}},
        {"menu-damaged.png", Place::installed,
         {{"FERROWAVE_HELPER_EXECUTABLE", (elsewhere.path() / "FerrowaveCaptureHelper").string()}},
         {{"recordItem", {"recordItem", "Record on this computer\u2026 (unavailable - the installation is damaged)", false}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.artifact);
        TempDir dir;
        Program program(desktop, service, dir.path(), {}, c.extra, c.place);
        Json menu = program.openMenu(c.artifact);
        check(menu, everyItem(c.changed));
        program.closeMenu();
        program.process().signal(SIGTERM);
        EXPECT_TRUE(program.process().wait(30s)) << program.process().errors();
    }
}

// The WLAN Pi on its USB link (a veth pair in a namespace of the test's own), paired through the
// bridge with the code the Pi shows; the program keeps the token in a keyring of its own.
TEST(MenuOnTheDesktop, WlanPiConnected) {
    if (!toolsPresent()) GTEST_SKIP() << "needs Xvfb, trayer, xdotool, the built programs and mount namespaces";
    for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"})
        if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    IN_OWN_NAMESPACE();
    PiOnLink link;
    link.plugIn();
    const std::string token = "menu_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456";
    link.pi().offerCode("123456", token);

    Desktop desktop;
    FakeService service;
    TempDir dir;
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
    Program program(desktop, service, dir.path(),
                    {"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
                     "printf %s keyring-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                     "exec \"$0\" \"$@\""},
                    {{"HOME", dir.path().string()},
                     {"XDG_DATA_HOME", (dir.path() / "data").string()},
                     {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                     {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}});
    auto paired = program.call("POST", "/app/pair", R"({"code":"123456"})", webAppOrigin());
    ASSERT_EQ(paired.status, 200) << paired.raw << program.process().errors();

    program.waitFor([](const Json& d) { return Program::title(d, "piItem") == "WLAN Pi: connected"; });
    Json connected = program.openMenu("menu-pi-connected.png");
    check(connected, everyItem({{"piItem", {"piItem", "WLAN Pi: connected"}}}));
    program.closeMenu();
}

}  // namespace
}  // namespace ferrowave::test
