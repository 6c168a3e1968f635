// The menu's actions on the real Qt menu (offscreen), against the real WLAN Pi bridge talking to
// the fake Pi on loopback, a real autostart entry in a temporary home, and doubles for dialogs,
// links and the clipboard. The menu's refresh never waits on its slow readings.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QKeySequence>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "app/menu/LoginItem.h"
#include "app/menu/qt/StatusMenuQt.h"
#include "platform/executor/QtMainExecutor.h"
#include "tests/pi-surfaces/SurfaceRig.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;
using SensorProcess = TessalyReadingsPolicy::SensorProcess;

QApplication& application() {
    static int argc = 1;
    static char name[] = "menu_actions_test";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication app(argc, argv);
    static QtMainExecutor executor;
    setMainExecutor(&executor);
    return app;
}

// Turns the event loop until `done` holds or the time is up.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limit.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// Dialogs answered from a script; everything shown or opened is written down.
struct ScriptedPlatform final : MenuPlatform {
    std::vector<std::pair<std::string, std::string>> alerts;
    std::vector<std::string> opened, copied, asked;
    std::optional<std::string> answer;  // for askCode; nothing = "Cancel"
    bool confirmAnswer = false;
    std::string confirmed;
    std::vector<std::string> aboutShown;

    void alert(const std::string& m, const std::string& i) override { alerts.emplace_back(m, i); }
    std::optional<std::string> askCode(const std::string& m, const std::string& i, const std::string& p, int w) override {
        asked.push_back(m + "|" + i + "|" + p + "|" + std::to_string(w));
        return answer;
    }
    bool confirm(const std::string& m, const std::string& i, const std::string& a, const std::string& r) override {
        confirmed = m + "|" + i + "|" + a + "|" + r;
        return confirmAnswer;
    }
    void about(const std::string& n, const std::string& v, const std::string& b, const std::string& c) override {
        aboutShown = {n, v, b, c};
    }
    bool open(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    void copy(const std::string& text) override { copied.push_back(text); }
};

MenuSnapshot joined() {
    MenuSnapshot s;
    wifi::InterfaceState w;
    w.powerOn = true;
    w.ssid = "Office";
    w.bssid = "00:1A:2B:3C:4D:5E";
    w.rssi = -58;
    w.activePHYMode = wifi::PhyMode::AC;
    w.channel = wifi::Channel{36, 2, 3};
    s.wifi = w;
    s.vendors = {{"001A2B", "Acme Networks"}};
    return s;
}

struct Menu {
    std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
    MenuSnapshot snapshot = joined();
    bool busy = false;
    std::unique_ptr<StatusMenuQt> menu;

    void build(MenuServices services, std::function<Json()> scan = [] { return Json::object(); }, bool running = true) {
        application();
        services.collect = [this] { return snapshot; };
        services.radioBusy = [this] { return busy; };
        menu = std::make_unique<StatusMenuQt>(running, 7099, std::move(scan), std::move(services), platform);
        spinUntil([this] { return menu->snapshotsApplied() > 0; });
    }
    QAction* item(const std::string& name) { return menu->item(name); }
    void settle() { spinUntil([this] { return menu->snapshotsApplied() > 0; }); }
};

TEST(MenuActions, WlanPiPairingWithACodeAndWithoutOne) {
    test::SurfaceRig rig;
    auto credentials = std::make_shared<test::ScriptedCredentials>();
    Menu m;
    MenuServices s;
    s.piState = [&] { return rig.bridge->menuState(); };
    s.pairPi = [&](const std::string& code) { return rig.bridge->pairCode(code); };
    s.pairConnectedPi = [&] { return rig.bridge->pairConnectedPi(*credentials); };
    m.build(s);
    EXPECT_EQ(m.item("piItem")->text().toStdString(), "WLAN Pi: not plugged in");

    struct Case {
        const char* what;
        std::optional<std::string> typed;
        std::function<void()> pi;
        std::vector<std::pair<std::string, std::string>> alerts;
    } cases[] = {
        {"cancel does nothing", std::nullopt, [] {}, {}},
        {"not six digits: the bridge's own message", "12345", [] {},
         {{"WLAN Pi pairing failed", "Enter the 6 digit code shown on WLAN Pi"}}},
        {"a Pi answering without JSON", "654321",
         [&] { rig.pi.behave("POST /pairing", {{"status", 500}, {"body", "oops"}}); },
         {{"WLAN Pi pairing failed", "WLAN Pi pairing failed"}}},
        {"paired, surrounded by white space", " 123456 \n",
         [&] {
             rig.pi.configure({{"reset", true}});
             rig.pi.offerCode("123456", test::kSurfaceToken);
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.pi();
        m.platform->alerts.clear();
        m.platform->answer = c.typed;
        std::size_t before = rig.pi.requestCount();
        m.item("piPairItem")->trigger();
        spinUntil([&] { return !c.alerts.empty() ? !m.platform->alerts.empty() : false; }, c.alerts.empty() ? 1500ms : 10s);
        EXPECT_EQ(m.platform->alerts, c.alerts);
        if (!c.typed) { EXPECT_EQ(rig.pi.requestCount(), before); }
    }
    EXPECT_EQ(m.platform->asked.front(), "Pair WLAN Pi|Enter the 6 digit code shown on WLAN Pi.|6 digit code|180");
    // The last case sent the six digits alone, and the token is kept.
    bool sent = false;
    for (const auto& r : rig.pi.requests())
        if (r.value("path", "") == "/api/wlanpi/v1/pairing")
            sent = parseJson(r.value("body", "")).value_or(Json()) == Json{{"code", "123456"}};
    EXPECT_TRUE(sent);
    EXPECT_EQ(rig.tokens->token(), test::kSurfaceToken);

    // Without a code: the token read from the Pi is checked by the Pi.
    m.platform->alerts.clear();
    m.item("piConnectItem")->trigger();
    EXPECT_FALSE(m.item("piConnectItem")->isEnabled());  // one pairing at a time
    ASSERT_TRUE(spinUntil([&] { return !m.platform->alerts.empty(); }));
    EXPECT_EQ(m.platform->alerts.back().first, "WLAN Pi needs pairing");
    EXPECT_TRUE(m.item("piConnectItem")->isEnabled());
    credentials->tokens["127.0.0.1"] = test::kSurfaceToken;
    m.platform->alerts.clear();
    m.item("piConnectItem")->trigger();
    ASSERT_TRUE(spinUntil([&] { return !m.platform->alerts.empty(); }));
    EXPECT_EQ(m.platform->alerts.back(),
              (std::pair<std::string, std::string>{"WLAN Pi paired", "Return to Scopelle and choose WLAN Pi."}));
    EXPECT_EQ(m.item("piItem")->text().toStdString(), "WLAN Pi: connected");
}

TEST(MenuActions, ScanNowRunsOffTheMainThreadOnceAtATime) {
    std::mutex lock;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> scans{0};
    Menu m;
    m.build(MenuServices{}, [&] {
        ++scans;
        std::unique_lock hold(lock);
        cv.wait(hold, [&] { return release; });
        return Json::object();
    });
    m.item("scanItem")->trigger();
    EXPECT_EQ(m.item("scanItem")->text().toStdString(), "Scanning\u2026");
    EXPECT_FALSE(m.item("scanItem")->isEnabled());
    m.menu->trigger(MenuAction::scanNow, nullptr);  // a second one while the first runs
    spinUntil([] { return false; }, 200ms);         // the loop keeps turning meanwhile
    EXPECT_EQ(scans.load(), 1);
    {
        std::lock_guard hold(lock);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(spinUntil([&] { return !m.menu->scanning(); }));
    EXPECT_EQ(m.item("scanItem")->text().toStdString(), "Scan now");
    EXPECT_TRUE(m.item("scanItem")->isEnabled());

    // While recording, or without the bridge's port, "Scan now" does nothing.
    m.busy = true;
    m.menu->trigger(MenuAction::scanNow, nullptr);
    EXPECT_FALSE(m.menu->scanning());
    Menu stopped;
    stopped.build(MenuServices{}, [&] { return ++scans, Json::object(); }, false);
    stopped.menu->trigger(MenuAction::scanNow, nullptr);
    EXPECT_FALSE(stopped.menu->scanning());
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(scans.load(), 1);
}

TEST(MenuActions, ARefreshNeverWaitsOnItsReadings) {
    application();
    std::mutex lock;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> collected{0};
    MenuServices s;
    s.collect = [&] {
        ++collected;
        std::unique_lock hold(lock);
        cv.wait(hold, [&] { return release; });
        return joined();
    };
    auto platform = std::make_shared<ScriptedPlatform>();
    QElapsedTimer t;
    t.start();
    StatusMenuQt menu(true, 7099, [] { return Json::object(); }, s, platform);
    for (int i = 0; i < 5; ++i) menu.refresh();
    EXPECT_LT(t.elapsed(), 10000);  // the readings are held until released: nothing here waited for them
    EXPECT_EQ(menu.item("wifiItem")->text().toStdString(), "Wi-Fi: off");
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(collected.load(), 1);  // refreshes meanwhile are folded into one more
    {
        std::lock_guard hold(lock);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(spinUntil([&] { return menu.snapshotsApplied() >= 2; }));
    EXPECT_EQ(collected.load(), 2);
    EXPECT_EQ(menu.item("wifiItem")->text().toStdString().rfind("Wi-Fi: Office\n", 0), 0u);
}

TEST(MenuActions, DetailsFeedbackLinksAndAbout) {
    Menu m;
    MenuServices s;
    s.systemVersion = [] { return std::string("Debian GNU/Linux 12 (bookworm)"); };
    m.build(s);
    m.item("copyItem")->trigger();
    ASSERT_EQ(m.platform->copied.size(), 1u);
    const std::string& text = m.platform->copied[0];
    EXPECT_EQ(text.rfind("Ferrowave - Wi-Fi details\nTime: ", 0), 0u);
    EXPECT_NE(text.find("\nBSSID: 00:1a:2b:3c:4d:5e (Acme Networks)\n"), std::string::npos);
    EXPECT_NE(text.find("\nApp: Ferrowave not available (not available), system: Debian GNU/Linux 12 (bookworm)"),
              std::string::npos);

    m.item("feedbackItem")->trigger();
    ASSERT_EQ(m.platform->opened.size(), 1u);
    EXPECT_NE(m.platform->opened[0].find("?subject=Ferrowave%20for%20Linux%20feedback%20%281.0%2C%20build%207%29&body="),
              std::string::npos);

    // During a recording, or without a link, the clipboard is left alone.
    m.busy = true;
    m.menu->refresh();
    m.item("copyItem")->trigger();
    m.busy = false;
    m.snapshot.wifi->activePHYMode = wifi::PhyMode::None;
    m.menu->refresh();
    m.settle();
    spinUntil([&] { return !m.item("copyItem")->isEnabled(); });
    m.menu->trigger(MenuAction::copyDetails, nullptr);
    EXPECT_EQ(m.platform->copied.size(), 1u);

    m.platform->opened.clear();
    for (const char* name : {"Open Ferrowave link", "Tessaly link", "Beta tester guide link"}) m.item(name)->trigger();
    ASSERT_EQ(m.platform->opened.size(), 3u);
    EXPECT_EQ(m.platform->opened[0], MenuStatus::urls().at("Open Ferrowave"));
    EXPECT_EQ(m.platform->opened[1], MenuStatus::urls().at("Tessaly"));
    EXPECT_EQ(m.platform->opened[2], MenuStatus::urls().at("Beta tester guide"));
    QAction bogus;
    for (QVariant data : {QVariant(QStringLiteral("not a link")), QVariant(42), QVariant()}) {
        bogus.setData(data);
        m.menu->trigger(MenuAction::openWeb, &bogus);
    }
    EXPECT_EQ(m.platform->opened.size(), 3u);

    m.item("aboutItem")->trigger();
    EXPECT_EQ(m.platform->aboutShown, (std::vector<std::string>{"Ferrowave", "", "", "by Quillfen"}));
}

TEST(MenuActions, SensorSwitchesAndStrayCopies) {
    Menu m;
    bool allowed = false, sending = true;
    int locationAsked = 0;
    std::vector<std::pair<std::vector<SensorProcess>, bool>> stops;
    std::vector<SensorProcess> stray{{101, "/opt/old/vrn-tessaly-mac"}, {202, "/tmp/x/vrn-tessaly-mac"}};
    std::vector<std::string> paired;
    MenuServices s;
    s.allowed = [&] { return allowed; };
    s.setAllowed = [&](bool on) { allowed = on; };
    s.requestLocation = [&] { ++locationAsked; };
    s.sending = [&] { return sending; };
    s.setSending = [&](bool, auto) { throw std::runtime_error("config.json is not writable"); };
    s.stray = [&] { return stray; };
    s.stopStray = [&](std::vector<SensorProcess> list, bool confirmed) { stops.emplace_back(list, confirmed); };
    s.pairingPrompt = [] { return std::string("Enter the code"); };
    s.pairTessaly = [&](const std::string& code) { paired.push_back(code); };
    m.build(s);

    m.menu->trigger(MenuAction::toggleRemoteScans, nullptr);
    EXPECT_TRUE(allowed);
    EXPECT_EQ(locationAsked, 1);
    m.menu->trigger(MenuAction::toggleRemoteScans, nullptr);
    EXPECT_FALSE(allowed);
    EXPECT_EQ(locationAsked, 1);  // switching off never asks

    m.menu->trigger(MenuAction::toggleReadings, nullptr);
    ASSERT_EQ(m.platform->alerts.size(), 1u);
    EXPECT_EQ(m.platform->alerts[0].second, "config.json is not writable");

    m.platform->confirmAnswer = false;
    m.menu->trigger(MenuAction::stopOtherCopies, nullptr);
    EXPECT_EQ(m.platform->confirmed, "Stop other Tessaly sensor copies?|PID 101: /opt/old/vrn-tessaly-mac\nPID 202: "
                                     "/tmp/x/vrn-tessaly-mac|Stop copies|Cancel");
    m.platform->confirmAnswer = true;
    m.menu->trigger(MenuAction::stopOtherCopies, nullptr);
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_FALSE(stops[0].second);  // cancelled still tells the controller
    EXPECT_TRUE(stops[1].second);
    EXPECT_EQ(stops[1].first, stray);
    stray.clear();
    m.platform->confirmed.clear();
    m.menu->trigger(MenuAction::stopOtherCopies, nullptr);
    EXPECT_TRUE(m.platform->confirmed.empty());
    EXPECT_EQ(stops.size(), 2u);

    m.platform->answer = std::nullopt;
    m.menu->trigger(MenuAction::pairTessaly, nullptr);
    m.platform->answer = " 5tb-9xe ";
    m.menu->trigger(MenuAction::pairTessaly, nullptr);
    EXPECT_EQ(paired, std::vector<std::string>{" 5tb-9xe "});  // as typed; the poller normalises it
    EXPECT_EQ(m.platform->asked.back(), "Pair Tessaly sensor|Enter the code|5TB-9XE|240");
}

// The pairing prompt: the code field sits above the buttons and has the focus, so what the user
// types goes into it (the desktop test types into it on a real display).
TEST(MenuActions, TheCodePromptTakesTheCodeAsTyped) {
    application();
    for (auto [placeholder, width] : std::vector<std::pair<std::string, int>>{{"5TB-9XE", 240}, {"6 digit code", 180}}) {
        CodePrompt prompt = makeCodePrompt("Pair Tessaly sensor", "Enter the code", placeholder, width);
        prompt.dialog->show();
        ASSERT_TRUE(spinUntil([&] { return prompt.dialog->isVisible(); }));
        EXPECT_EQ(prompt.dialog->focusWidget(), prompt.field);
        EXPECT_EQ(prompt.field->placeholderText().toStdString(), placeholder);
        EXPECT_EQ(prompt.field->size(), QSize(width, 24));
        const int fieldBottom = prompt.field->mapTo(prompt.dialog.get(), QPoint(0, prompt.field->height())).y();
        for (QPushButton* button : {prompt.pair, prompt.cancel})
            EXPECT_LE(fieldBottom, button->mapTo(prompt.dialog.get(), QPoint(0, 0)).y());
        EXPECT_TRUE(prompt.pair->isDefault());
        prompt.dialog->hide();
    }
}

// Switching readings off in the installed program: systemctl (the stand-in that the test setting
// names, as for the capture helper) refuses to disable the agent's timer. The menu shows what it
// said, and the switch stays on, since the agent keeps running.
TEST(MenuActions, ReadingsThatCannotBeSwitchedOffSayWhy) {
    test::TempDir dir;
    const auto script = dir.path() / "systemctl";
    test::writeFile(script, "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
                            "case \"$*\" in\n*is-enabled*) echo enabled;;\n"
                            "*disable*) echo 'Failed to disable unit: Permission denied' >&2; exit 1;;\nesac\nexit 0\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    test::ScopedEnv systemctl("FERROWAVE_SYSTEMCTL", script.c_str());
    application();
    ReadingsDependencies d = liveReadingsDependencies();
    d.home = dir.path();
    d.appPath = "/opt/ferrowave/bin/Ferrowave";
    d.installedProgram = "/opt/ferrowave/bin/Ferrowave";
    d.configFile = dir.path() / "config.json";
    d.paired = [] { return true; };
    d.processes = [] { return std::vector<SensorProcess>{}; };
    test::writeFile(d.configFile, R"({"apiBase":"https://127.0.0.1:1","token":"t","sendReadings":true})");
    TessalyReadings readings(d);
    {
        Menu m;
        MenuServices s;
        addReadingsServices(s, readings);
        m.build(s);
        m.menu->trigger(MenuAction::toggleReadings, nullptr);
        ASSERT_TRUE(spinUntil([&] { return !m.platform->alerts.empty(); }));
        EXPECT_EQ(m.platform->alerts.at(0),
                  (std::pair<std::string, std::string>{
                      "Readings could not be switched",
                      "systemctl --user disable ferrowave-tessaly-sensor.timer failed: Failed to disable unit: Permission denied"}));
        EXPECT_TRUE(readings.sending());
    }
    readings.drain();
    EXPECT_NE(test::readFile(dir.path() / "calls").find("--user disable --now ferrowave-tessaly-sensor.timer\n"),
              std::string::npos);
}

// "Start at login" reads the entries the way the desktop does (the user's overrides the system's
// of the same name, the first system folder wins, a hidden entry or a missing TryExec program
// starts nothing) and switches by the user's entry under the package's name.
TEST(MenuActions, StartAtLoginFollowsTheAutostartRules) {
    namespace fs = std::filesystem;
    test::TempDir home, first, second;
    LoginItem login(home.path(), "/opt/Ferrowave $HOME/bin/Fer\"row`ave 100%", {first.path(), second.path()});
    EXPECT_EQ(login.entryFile(), home.path() / ".config/autostart/com.quillfen.Ferrowave.desktop");
    EXPECT_TRUE(fs::exists(test::sourceDir() / "packaging/desktop" / (std::string(LoginItem::entryName) + ".in")));

    const char* shown = "[Desktop Entry]\nType=Application\nName=Ferrowave\nExec=/usr/bin/Ferrowave\n";
    const char* hidden = "[Desktop Entry]\nType=Application\nHidden = true\n";
    struct Case {
        const char* name;
        const char *user, *system1, *system2, *old;
        bool on;
    };
    const std::vector<Case> cases = {
        {"no entry anywhere", nullptr, nullptr, nullptr, nullptr, false},
        {"the package's entry", nullptr, shown, nullptr, nullptr, true},
        {"hidden by the user", hidden, shown, nullptr, nullptr, false},
        {"the user's own over a hidden system entry", shown, hidden, nullptr, nullptr, true},
        {"the first system folder wins", nullptr, hidden, shown, nullptr, false},
        {"a later folder when the first has none", nullptr, nullptr, shown, nullptr, true},
        {"switched off the GNOME way", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", shown, nullptr, nullptr, false},
        {"its TryExec program is gone", nullptr, "[Desktop Entry]\nTryExec=/nonexistent/Ferrowave\n", nullptr, nullptr, false},
        {"Hidden of another group", nullptr, "[Desktop Entry]\nExec=x\n[Desktop Action quit]\nHidden=true\n", nullptr, nullptr, true},
        {"an earlier version's entry", nullptr, nullptr, nullptr, shown, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::pair<const char*, fs::path> files[] = {{c.user, login.entryFile()},
                                                          {c.system1, first.path() / LoginItem::entryName},
                                                          {c.system2, second.path() / LoginItem::entryName},
                                                          {c.old, login.oldEntryFile()}};
        for (const auto& [text, file] : files)
            if (text) test::writeFile(file, text);
        EXPECT_EQ(login.enabled(), c.on);
        for (const auto& [text, file] : files) fs::remove(file);
    }

    // Installed by the package, switched off and on again from the menu: the user's entry hides
    // the system's, then runs this program; an earlier version's entry goes.
    test::writeFile(first.path() / LoginItem::entryName, shown);
    test::writeFile(login.oldEntryFile(), shown);
    Menu m;
    MenuServices s;
    s.loginEnabled = [&] { return login.enabled(); };
    s.setLoginEnabled = [&](bool on) { login.setEnabled(on); };
    m.build(s);
    m.item("loginItem")->trigger();
    EXPECT_FALSE(login.enabled());
    EXPECT_NE(test::readFile(login.entryFile()).find("\nHidden=true\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(login.oldEntryFile()));
    EXPECT_EQ(test::readFile(first.path() / LoginItem::entryName), shown);
    m.item("loginItem")->trigger();
    ASSERT_TRUE(login.enabled());
    const std::string entry = test::readFile(login.entryFile());
    EXPECT_NE(entry.find("\nExec=\"/opt/Ferrowave \\\\$HOME/bin/Fer\\\\\"row\\\\`ave 100%%\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\nName=Ferrowave\n"), std::string::npos);
    EXPECT_EQ(entry.find("Hidden"), std::string::npos);

    // A FIFO in the entry's place is not waited on, and is no entry.
    fs::remove(first.path() / LoginItem::entryName);
    fs::remove(login.entryFile());
    ASSERT_EQ(::mkfifo(login.entryFile().c_str(), 0600), 0);
    EXPECT_FALSE(login.enabled());

    // The system's folders as the desktop finds them.
    {
        test::ScopedEnv dirs("XDG_CONFIG_DIRS", "relative/xdg:/srv/xdg::/etc/xdg");
        EXPECT_EQ(LoginItem::systemAutostartDirs(), (std::vector<fs::path>{"/srv/xdg/autostart", "/etc/xdg/autostart"}));
    }
    {
        test::ScopedEnv dirs("XDG_CONFIG_DIRS", nullptr);
        EXPECT_EQ(LoginItem::systemAutostartDirs(), (std::vector<fs::path>{"/etc/xdg/autostart"}));
    }

    // A home that cannot take the entry: the failure is shown and the item stays off.
    test::TempDir other;
    test::writeFile(other.path() / ".config", "a file where the folder should be");
    LoginItem blocked(other.path(), "/opt/Ferrowave", {});
    s.loginEnabled = [&] { return blocked.enabled(); };
    s.setLoginEnabled = [&](bool on) { blocked.setEnabled(on); };
    Menu n;
    n.build(s);
    n.item("loginItem")->trigger();
    ASSERT_EQ(n.platform->alerts.size(), 1u);
    EXPECT_FALSE(blocked.enabled());
}

// Names from outside (the network, the access point's vendor, the poller's note, the agent's
// status, a stray copy's path) are drawn as they are: Qt takes "&" in an item's text as an
// accelerator mark, so each is handed over doubled, while the menu's own view keeps the name.
TEST(MenuActions, NamesWithAmpersandsAreDrawnAsTheyAre) {
    Menu m;
    m.snapshot.wifi->ssid = "Tom & Jerry && Co";
    m.snapshot.wifi->bssid = "AC:50:93:12:34:56";
    m.snapshot.vendors = {{"AC5093", "Magna Electronics Europe GmbH & Co. OHG"}};
    m.snapshot.readingsStatus = "Readings: R&D lab";
    m.snapshot.stray = {{303, "/opt/A&B/vrn-tessaly-mac"}};
    MenuServices s;
    s.note = [] { return std::string("Scan & upload failed"); };
    m.build(s);

    const struct {
        const char* item;
        std::vector<std::string> lines;
    } cases[] = {
        {"wifiItem",
         {"Wi-Fi: Tom & Jerry && Co", "5 GHz \u00b7 channel 36 (80 MHz) \u00b7 -58 dBm \u00b7 Excellent",
          "Access point ac:50:93:12:34:56 (Magna Electronics Europe GmbH & Co. OHG)"}},
        {"readingsItem", {"Readings: R&D lab"}},
        {"strayItem", {"Another Tessaly sensor copy is running", "/opt/A&B/vrn-tessaly-mac"}},
        {"remoteNoteItem", {"Scan & upload failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        QAction* action = m.item(c.item);
        ASSERT_NE(action, nullptr);
        std::string title;
        for (const auto& line : c.lines) title += (title.empty() ? "" : "\n") + line;
        EXPECT_EQ(StatusMenuQt::title(action), title);
        // Qt finds no accelerator in the text it draws, and lays each line out as wide as the
        // name itself.
        EXPECT_TRUE(QKeySequence::mnemonic(action->text()).isEmpty()) << action->text().toStdString();
        const QStringList drawn = action->text().split(QLatin1Char('\n'));
        ASSERT_EQ(drawn.size(), static_cast<qsizetype>(c.lines.size()));
        const QFontMetrics metrics(m.menu->menu()->font());
        for (qsizetype i = 0; i < drawn.size(); ++i)
            EXPECT_EQ(metrics.size(Qt::TextShowMnemonic, drawn[i]).width(),
                      metrics.size(0, QString::fromStdString(c.lines[static_cast<std::size_t>(i)])).width())
                << drawn[i].toStdString();
    }
    // The program's own key still quits from the open menu.
    EXPECT_EQ(m.item("quitItem")->shortcut().toString(), QStringLiteral("Q"));
}

// The real dialogs (offscreen): an item chosen again while its dialog is up brings that dialog to
// the front instead of opening a second one, for About and for each code prompt.
TEST(MenuActions, AnItemChosenAgainWhileItsDialogIsUpOpensNoSecond) {
    application();
    MenuServices s;
    std::vector<std::string> codes;
    s.pairTessaly = [&](const std::string& code) { codes.push_back(code); };
    s.pairPi = [](const std::string&) { return PiBridgeResponse{200, "{}", "application/json"}; };
    StatusMenuQt menu(true, 7099, [] { return Json::object(); }, s, makeQtMenuPlatform());
    const auto shown = [](const QString& title) {
        std::vector<QWidget*> windows;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == title) windows.push_back(w);
        return windows;
    };
    for (const auto& [item, title] : std::vector<std::pair<std::string, QString>>{
             {"aboutItem", QStringLiteral("About Ferrowave")},
             {"pairItem", QStringLiteral("Pair Tessaly sensor")},
             {"piPairItem", QStringLiteral("Pair WLAN Pi")}}) {
        SCOPED_TRACE(item);
        // The first choice waits in its dialog; the second comes while it is up; then the windows
        // are counted and closed, which ends every wait.
        std::size_t windows = 0;
        bool chosenAgain = false;
        QTimer again, count, bound;
        count.setSingleShot(true);
        bound.setSingleShot(true);
        const auto closeAll = [&] {
            for (QWidget* w : shown(title)) static_cast<QDialog*>(w)->reject();
        };
        QObject::connect(&again, &QTimer::timeout, [&] {
            if (shown(title).size() != 1) return;
            again.stop();
            chosenAgain = true;
            count.start(1000);
            menu.item(item)->trigger();
        });
        QObject::connect(&count, &QTimer::timeout, [&] {
            windows = shown(title).size();
            closeAll();
        });
        // Should the dialog never show, nothing waits for ever.
        QObject::connect(&bound, &QTimer::timeout, closeAll);
        bound.start(60000);
        again.start(200);
        menu.item(item)->trigger();
        EXPECT_TRUE(chosenAgain);
        EXPECT_EQ(windows, 1u);
        EXPECT_TRUE(spinUntil([&] { return shown(title).empty(); }));
    }
    EXPECT_TRUE(codes.empty());  // both prompts cancelled
}

// Before the agent has written its log there is nothing for the desktop to open: the menu says
// so, and opens the log once it is there.
TEST(MenuActions, OpenSensorLogBeforeAnyLogSaysSo) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const fs::path log = dir.path() / "Library/Logs/Ferrowave/tessaly-sensor.log";
    Menu m;
    MenuServices s;
    s.sensorLog = [&] { return log.string(); };
    m.build(s);

    m.item("logItem")->trigger();
    EXPECT_TRUE(m.platform->opened.empty());
    ASSERT_EQ(m.platform->alerts.size(), 1u);
    EXPECT_EQ(m.platform->alerts[0].first, "No sensor log yet");
    EXPECT_NE(m.platform->alerts[0].second.find(log.string()), std::string::npos);

    test::writeFile(log, "2026-01-01T00:00:00Z uploaded\n");
    m.item("logItem")->trigger();
    EXPECT_EQ(m.platform->opened, (std::vector<std::string>{log.string()}));
    EXPECT_EQ(m.platform->alerts.size(), 1u);
}

}  // namespace
}  // namespace ferrowave
