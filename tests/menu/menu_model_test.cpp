/*
 * Checks the tray menu's model without any toolkit. computeMenu turns a MenuInputs snapshot and a
 * vendor table into a MenuView of named item states, readDetails turns one interface into
 * WiFiDetails, and menuLayout gives the fixed item tree. Each table case starts from the idle
 * inputs, applies one change and checks only the fields of the items it names, so each row states
 * just what that state alters. The layout test links the two halves by requiring that every item a
 * refresh produces also exists in the layout.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "app/capture/CaptureHelperSetup.h"
#include "app/menu/MenuModel.h"

namespace ferrowave {
namespace {

// The inputs of a machine that sits idle: bridge up, Wi-Fi on and joined, no Pi, not paired.
MenuInputs idle() {
    // Fields left unset keep their defaults; the first table case records what those defaults
    // produce, such as a running scanner with no scan yet, login unchecked and the Pi not plugged
    // in.
    MenuInputs in;
    // UTC is used so that the last-scan times in the table come out as the plain UTC hour and
    // minute.
    in.zone = MenuStatus::TimeZone::named("UTC");
    in.readingsStatus = "Readings: pair to start";
    InterfaceState wifi;
    wifi.name = "wlan0";
    wifi.powerOn = true;
    wifi.ssid = "Office";
    // Given in upper case: the expected titles show it lower-cased, and its first three octets
    // match the single kOui key, which puts the vendor in parentheses.
    wifi.bssid = "00:1A:2B:3C:4D:5E";
    // -55 dBm lies above the -60 boundary, so the quality word is "Excellent".
    wifi.rssi = -55;
    wifi.noise = -92;
    wifi.txRateMbps = 866;
    wifi.activePHYMode = PhyMode::AC;
    // The details test expects these two codes to read as 5 GHz and 80 MHz alongside channel 36.
    wifi.channel = Channel{36, 2, 3};
    wifi.security = Security::WPA2Personal;
    in.wifi = wifi;
    return in;
}

// Only one prefix is known, so any BSSID whose first three octets differ gets no vendor.
const VendorTable kOui{{"001A2B", "Acme Networks"}};

// Each empty optional is left unchecked, so a row can pin only the fields it is about; braced rows
// fill item, title, enabled, checked, visible and action in that order.
struct Expect {
    std::string item;
    std::optional<std::string> title;
    std::optional<bool> enabled, checked, visible;
    std::optional<MenuAction> action;
};

struct Case {
    const char* what;
    // Mutates a fresh copy of idle(), so each case describes only its difference from the idle
    // machine.
    std::function<void(MenuInputs&)> change;
    std::vector<Expect> expect;
};

// Goes through the capture side's own text function, so the menu is matched against the wording
// that code actually emits.
std::string setupText(CaptureHelperSetup::Status status, bool helperPresent, bool notInstalled,
                      std::optional<std::string> error = std::nullopt) {
    return CaptureHelperSetup::text(status, helperPresent, notInstalled, error);
}

TEST(MenuModel, EveryLineForEveryStateFromATable) {
    using A = MenuAction;
    using S = CaptureHelperSetup::Status;
    // In a row such as {"namesItem", {}, {}, {}, false} the three empty braces skip title, enabled
    // and checked, so only visibility is checked.
    const Case cases[] = {
        {"idle, joined, no Pi, unpaired", [](MenuInputs&) {},
         {{"piItem", "WLAN Pi: not plugged in"},
          {"wifiItem", "Wi-Fi: Office\n5 GHz \u00b7 channel 36 (80 MHz) \u00b7 -55 dBm \u00b7 Excellent\nAccess point "
                       "00:1a:2b:3c:4d:5e (Acme Networks)",
           true, {}, {}, A::none},
          {"scannerItem", "Scanner: running \u00b7 no scan yet", false},
          {"scanItem", "Scan now", true},
          {"recordItem", "Record on this computer\u2026", true},
          {"copyItem", {}, true},
          {"loginItem", "Start at login", true, false},
          {"readingsItem", "Readings: pair to start", false},
          {"sendReadingsItem", {}, false, false},
          {"namesItem", {}, {}, {}, false},
          {"strayItem", {}, false, {}, false},
          {"stopItem", {}, {}, {}, false},
          {"pairItem", "Pair with code\u2026", true},
          {"remoteScanItem", {}, false, false},
          {"remoteNoteItem", "Pair to use remote Scopelle", false}}},
        {"unpaired but allowed: the switch stays off and disabled", [](MenuInputs& in) { in.allowed = true; },
         {{"remoteScanItem", {}, false, false}}},
        {"Pi connected", [](MenuInputs& in) { in.pi = PiMenuState::connected; }, {{"piItem", "WLAN Pi: connected"}}},
        {"Pi wants a code", [](MenuInputs& in) { in.pi = PiMenuState::enterCode; },
         {{"piItem", "WLAN Pi: plugged in, pairing\u2026"}}},
        {"recording",
         [](MenuInputs& in) { in.radioBusy = true; },
         {{"wifiItem", "Wi-Fi: recording on this computer - reconnects afterwards", true, {}, {}, A::none},
          {"scanItem", "Scan now (recording in progress)", false},
          {"copyItem", {}, false},
          {"recordItem", "Record on this computer\u2026", true}}},
        {"scan running", [](MenuInputs& in) { in.scanning = true; }, {{"scanItem", "Scanning\u2026", false}}},
        {"bridge without its port",
         [](MenuInputs& in) {
             // With the scanner stopped, the port message replaces the scan history even though a
             // last scan is set, and "Scan now" is disabled.
             in.scannerRunning = false;
             in.lastScan = MenuInputs::LastScan{1705305600, 12};
         },
         {{"scannerItem", "Scanner: stopped - port 7099 is in use", false}, {"scanItem", "Scan now", false}}},
        {"last scan, one network, 24-hour clock",
         [](MenuInputs& in) { in.lastScan = MenuInputs::LastScan{1705345380, 1}; },  // 19:03 UTC
         {{"scannerItem", "Scanner: running \u00b7 last scan 19:03 (1 networks)"}}},
        {"last scan in the morning", [](MenuInputs& in) { in.lastScan = MenuInputs::LastScan{1705309500, 12}; },
         {{"scannerItem", "Scanner: running \u00b7 last scan 09:05 (12 networks)"}}},
        {"no Wi-Fi interface",
         [](MenuInputs& in) { in.wifi.reset(); },
         {{"wifiItem", "Wi-Fi: off", true, {}, {}, A::none}, {"copyItem", {}, false}}},
        {"powered on, not joined",
         [](MenuInputs& in) { in.wifi->activePHYMode = PhyMode::None; },
         {{"wifiItem", "Wi-Fi: not connected", true, {}, {}, A::none}, {"copyItem", {}, false}}},
        {"powered off", [](MenuInputs& in) { in.wifi->powerOn = false; }, {{"wifiItem", "Wi-Fi: off"}}},
        {"name withheld: no settings panel to lead to",
         [](MenuInputs& in) { in.wifi->ssid.reset(); },
         {{"wifiItem", "Wi-Fi: name not available", true, {}, {}, A::none},
          {"copyItem", {}, true}}},
        {"name withheld during a recording: no action",
         [](MenuInputs& in) {
             // During a recording the withheld-name title is not checked; the row only holds that
             // the item stays enabled and does nothing.
             in.wifi->ssid.reset();
             in.radioBusy = true;
         },
         {{"wifiItem", {}, true, {}, {}, A::none}}},
        {"sensor paired, readings on, installed",
         [](MenuInputs& in) {
             // Together with the next case this shows the rule: the readings switch is checked by
             // sending but enabled only once installed, and the remote-scan switch is enabled by
             // pairing and checked only when also allowed.
             in.paired = true;
             in.allowed = true;
             in.sending = true;
             in.inApplications = true;
             in.readingsStatus = "Readings: uploaded 2 min ago";
         },
         {{"readingsItem", "Readings: uploaded 2 min ago", false},
          {"sendReadingsItem", {}, true, true},
          {"pairItem", "Pair with a different code\u2026"},
          {"remoteScanItem", {}, true, true},
          {"remoteNoteItem", "Remote Scopelle is ready", false}}},
        {"paired, not installed: readings switch disabled",
         [](MenuInputs& in) {
             // Same sending flag without inApplications: the readings switch stays checked but
             // disabled, and without allowed the remote-scan switch is enabled yet unchecked.
             in.paired = true;
             in.sending = true;
         },
         {{"sendReadingsItem", {}, false, true}, {"remoteScanItem", {}, true, false}}},
        {"the poller's note wins",
         [](MenuInputs& in) { in.note = "Remote scan uploaded (14 networks)."; },
         {{"remoteNoteItem", "Remote scan uploaded (14 networks).", false}}},
        {"the agent could not read the name of its network: a hint that leads nowhere else",
         [](MenuInputs& in) { in.namesHidden = true; },
         {{"namesItem", "Network name hidden from the sensor", false, {}, true, A::none}}},
        {"two stray copies",
         [](MenuInputs& in) { in.stray = {{101, "/opt/old/vrn-tessaly-mac"}, {202, "/tmp/x/vrn-tessaly-mac"}}; },
         {{"strayItem", "Another Tessaly sensor copy is running\n/opt/old/vrn-tessaly-mac\n/tmp/x/vrn-tessaly-mac",
           false, {}, true},
          {"stopItem", "Stop other copies\u2026", true, {}, true}}},
        // The set-up line exactly as the capture side writes it for each case.
        {"not the installed program",
         [](MenuInputs& in) { in.setupText = setupText(S::notRegistered, true, true); },
         {{"recordItem", "Record on this computer\u2026 (run the installed Ferrowave first)", false},
          {"loginItem", "Start at login (run the installed Ferrowave first)", false}}},
        {"helper program missing",
         [](MenuInputs& in) { in.setupText = setupText(S::notFound, false, false, "kept failure"); },
         {{"recordItem", "Record on this computer\u2026 (unavailable - the installation is damaged)", false},
          {"loginItem", "Start at login", true}}},
        {"a kept registration failure leaves recording to the window",
         [](MenuInputs& in) {
             // The helper is present and the program installed, so a stored registration error
             // does not disable recording or login in the menu.
             in.setupText = setupText(S::notRegistered, true, false,
                                      CaptureHelperSetup::registrationError("systemd", 1, "refused"));
         },
         {{"recordItem", "Record on this computer\u2026", true}, {"loginItem", "Start at login", true}}},
        {"waiting for approval",
         [](MenuInputs& in) { in.setupText = setupText(S::requiresApproval, true, false); },
         {{"recordItem", "Record on this computer\u2026", true}, {"loginItem", "Start at login", true}}},
        {"start at login on", [](MenuInputs& in) { in.loginEnabled = true; }, {{"loginItem", {}, true, true}}},
    };
    for (const auto& c : cases) {
        // A new idle() for every case keeps one case's change from leaking into the next.
        MenuInputs in = idle();
        c.change(in);
        MenuView view = computeMenu(in, kOui);
        for (const auto& e : c.expect) {
            // ASSERT ends the test here, because at() on a missing name would throw
            // std::out_of_range.
            ASSERT_TRUE(view.items.count(e.item)) << c.what << ": " << e.item;
            const auto& got = view.items.at(e.item);
            // Each field is compared only when the row set it, and every failure names both the
            // case and the item.
            if (e.title) { EXPECT_EQ(got.title, *e.title) << c.what << ": " << e.item; }
            if (e.enabled) { EXPECT_EQ(got.enabled, *e.enabled) << c.what << ": " << e.item; }
            if (e.checked) { EXPECT_EQ(got.checked, *e.checked) << c.what << ": " << e.item; }
            if (e.visible) { EXPECT_EQ(got.visible, *e.visible) << c.what << ": " << e.item; }
            if (e.action) { EXPECT_EQ(got.action, *e.action) << c.what << ": " << e.item; }
        }
    }
}

TEST(MenuModel, DetailsAreReadFromTheInterface) {
    MenuInputs in = idle();
    auto view = computeMenu(in, kOui);
    ASSERT_TRUE(view.details);
    // The BSSID is lower-cased, the vendor comes from kOui, the channel codes become band 5 and
    // width 80, and the PHY and security enums become display words.
    EXPECT_EQ(*view.details, (MenuStatus::WiFiDetails{"Office", "00:1a:2b:3c:4d:5e", "Acme Networks", 5, 36, 80, -55,
                                                      -92, 866.0, "Wi-Fi 5", "WPA2 Personal"}));
    // The link is still read during a recording (only the copy item is withheld).
    in.radioBusy = true;
    // A recording does not stop the link from being read.
    EXPECT_TRUE(computeMenu(in, kOui).details);

    struct Case {
        const char* what;
        std::function<void(InterfaceState&)> change;
        // Edits the baseline details, so a case lists only the fields its change should move.
        std::function<void(MenuStatus::WiFiDetails&)> expect;
    } cases[] = {
        {"802.11ax on 6 GHz", [](InterfaceState& s) { s.activePHYMode = PhyMode::AX; s.channel = Channel{37, 3, 4}; },
         [](MenuStatus::WiFiDetails& d) { d.phy = "Wi-Fi 6E"; d.band = 6; d.channel = 37; d.widthMHz = 160; }},
        {"802.11ax, band not reported", [](InterfaceState& s) { s.activePHYMode = PhyMode::AX; s.channel = Channel{37, 0, 9}; },
         [](MenuStatus::WiFiDetails& d) { d.phy = "Wi-Fi 6"; d.band.reset(); d.channel = 37; d.widthMHz.reset(); }},
        {"no channel", [](InterfaceState& s) { s.channel.reset(); },
         [](MenuStatus::WiFiDetails& d) { d.band.reset(); d.channel.reset(); d.widthMHz.reset(); }},
        {"RSSI 0, rate 0, noise 0", [](InterfaceState& s) { s.rssi = 0; s.txRateMbps = 0; s.noise = 0; },
         [](MenuStatus::WiFiDetails& d) { d.rssi.reset(); d.txRateMbps.reset(); d.noise.reset(); }},
        {"locally administered BSSID has no vendor", [](InterfaceState& s) { s.bssid = "02:1A:2B:3C:4D:5E"; },
         [](MenuStatus::WiFiDetails& d) { d.bssid = "02:1a:2b:3c:4d:5e"; d.vendor.reset(); }},
        {"generic Personal mode", [](InterfaceState& s) { s.security = Security::Personal; },
         [](MenuStatus::WiFiDetails& d) { d.security.reset(); }},
        {"WPA3 transition", [](InterfaceState& s) { s.security = Security::WPA3Transition; },
         [](MenuStatus::WiFiDetails& d) { d.security = "WPA2/WPA3 Personal"; }},
        {"802.11b", [](InterfaceState& s) { s.activePHYMode = PhyMode::B; }, [](MenuStatus::WiFiDetails& d) { d.phy = "802.11b"; }},
        {"Wi-Fi 7", [](InterfaceState& s) { s.activePHYMode = PhyMode::BE; }, [](MenuStatus::WiFiDetails& d) { d.phy = "Wi-Fi 7"; }},
    };
    for (const auto& c : cases) {
        // Both sides start from the same idle interface; any field the case does not expect to
        // change must still equal the baseline, or the comparison fails.
        InterfaceState s = *idle().wifi;
        c.change(s);
        // Under this comparison, RSSI, rate and noise of 0 read as absent rather than as zero, and
        // an unknown band code also drops the width.
        auto want = readDetails(*idle().wifi, kOui);
        c.expect(want);
        EXPECT_EQ(readDetails(s, kOui), want) << c.what;
    }
}

TEST(MenuModel, LayoutHoldsEveryItemOnceWithOneKeyEquivalent) {
    std::vector<std::string> names;
    std::vector<std::string> keys;
    // Recursive, so names and keys are gathered from every submenu depth as well as the top level.
    std::function<void(const std::vector<MenuItemSpec>&)> walk = [&](const std::vector<MenuItemSpec>& items) {
        for (const auto& i : items) {
            // Separators are skipped because they carry no name or key.
            if (i.separator()) continue;
            names.push_back(i.name);
            // Stored as name=key so that one comparison checks both how many items have a key and
            // which item has it.
            if (!i.key.empty()) keys.push_back(i.name + "=" + i.key);
            // Every item that opens a web page must carry its url.
            if (i.action == MenuAction::openWeb) { EXPECT_TRUE(i.url) << i.title; }
            walk(i.submenu);
        }
    };
    walk(menuLayout());
    EXPECT_EQ(keys, std::vector<std::string>{"quitItem=q"});
    // A set the same size as the list means no name repeats anywhere in the tree.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    std::vector<std::string> top;
    // Top-level entries are shown by title, by name for items whose title a refresh fills in (the
    // three status lines), and by "-" for separators.
    for (const auto& i : menuLayout()) top.push_back(i.separator() ? "-" : i.title.empty() ? i.name : i.title);
    EXPECT_EQ(top, (std::vector<std::string>{"wifiItem", "scannerItem", "piItem", "-", "Open Ferrowave", "Plandor",
                                             "Walkora", "Scopelle", "Tessaly", "Tessaly sensor", "-", "Scan now",
                                             "Record on this computer\u2026", "Copy Wi-Fi details", "-",
                                             "Updates: coming soon", "Help and setup guide", "Send feedback\u2026",
                                             "Start at login", "About Ferrowave", "-", "Quit Ferrowave"}));
    // No hint to approve a login item: Linux has no such panel.
    EXPECT_EQ(std::find(names.begin(), names.end(), "approvalItem"), names.end());
    // Every item a refresh owns exists in the layout.
    for (const auto& [name, state] : computeMenu(idle(), kOui).items)
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

}  // namespace
}  // namespace ferrowave
