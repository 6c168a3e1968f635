/*
 * Builds the status menu in two parts: a fixed layout built once in a function-local static, and a
 * per-refresh view mapping item names to titles and enabled, checked and visible flags computed
 * from MenuInputs. The names used in computeMenu must match names in the layout, because the view
 * is applied by item name. readDetails turns the raw interface state into the Wi-Fi details the
 * view keeps, and whose rows become the Wi-Fi item's title. Items the view does not name keep
 * their layout state.
 */
#include "app/menu/MenuModel.h"

namespace ferrowave {

namespace {

MenuItemSpec web(const std::string& title) {
    // The name is the title plus " link". url stays empty when MenuStatus lists no URL for the
    // title.
    MenuItemSpec item{title + " link", title, MenuAction::openWeb};
    auto found = MenuStatus::urls().find(title);
    if (found != MenuStatus::urls().end()) item.url = found->second;
    return item;
}

// An empty name is what MenuItemSpec::separator() tests, so a default spec is a separator.
MenuItemSpec separator() { return {}; }

MenuItemSpec multiline(MenuItemSpec item) {
    item.multiline = true;
    return item;
}

// Lower-cases ASCII only; used so the BSSID is shown and passed to vendorForBSSID in one case.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

const std::vector<MenuItemSpec>& menuLayout() {
    // Built on the first call and returned by reference afterwards. Items given an empty title
    // here get their titles from computeMenu.
    static const std::vector<MenuItemSpec> layout = [] {
        MenuItemSpec pi{"piItem", ""};
        pi.submenu = {{"piConnectItem", "Pair plugged-in WLAN Pi\u2026", MenuAction::pairConnectedPi},
                      {"piPairItem", "Pair with code (advanced)\u2026", MenuAction::pairPi}};
        MenuItemSpec tessaly{"tessalyItem", "Tessaly sensor"};
        tessaly.submenu = {
            {"readingsItem", "", MenuAction::none, false},
            {"sendReadingsItem", "Send readings", MenuAction::toggleReadings},
            {"namesItem", kNamesHiddenText, MenuAction::none, false},
            multiline({"strayItem", "", MenuAction::none, false}),
            {"stopItem", "Stop other copies\u2026", MenuAction::stopOtherCopies},
            {"pairItem", "Pair with code\u2026", MenuAction::pairTessaly},
            {"remoteScanItem", "Allow remote scans", MenuAction::toggleRemoteScans},
            {"remoteNoteItem", "", MenuAction::none, false},
            {"logItem", "Open sensor log", MenuAction::openSensorLog},
        };
        MenuItemSpec help{"helpItem", "Help and setup guide"};
        help.submenu = {web("Setup guide"), web("Beta tester guide"), web("Tessaly setup")};
        MenuItemSpec quit{"quitItem", "Quit Ferrowave", MenuAction::quit};
        // Quit is the only item given a key equivalent.
        quit.key = "q";
        return std::vector<MenuItemSpec>{
            multiline({"wifiItem", ""}),
            {"scannerItem", "", MenuAction::none, false},
            pi,
            separator(),
            web("Open Ferrowave"),
            web("Plandor"),
            web("Walkora"),
            web("Scopelle"),
            web("Tessaly"),
            tessaly,
            separator(),
            {"scanItem", "Scan now", MenuAction::scanNow},
            {"recordItem", "Record on this computer\u2026", MenuAction::openCapture},
            {"copyItem", "Copy Wi-Fi details", MenuAction::copyDetails},
            separator(),
            {"updatesItem", "Updates: coming soon", MenuAction::none, false},
            help,
            {"feedbackItem", "Send feedback\u2026", MenuAction::sendFeedback},
            {"loginItem", "Start at login", MenuAction::toggleLogin},
            {"aboutItem", "About Ferrowave", MenuAction::showAbout},
            separator(),
            quit,
        };
    }();
    return layout;
}

std::string scannerLine(bool running, std::uint16_t port, const std::optional<MenuInputs::LastScan>& last,
                        const MenuStatus::TimeZone& zone) {
    // A stopped scanner is explained by its port being taken, whatever lastScan holds.
    if (!running) return "Scanner: stopped - port " + std::to_string(port) + " is in use";
    if (!last) return "Scanner: running \u00b7 no scan yet";
    auto local = MenuStatus::localTime(last->time, zone);
    // Eight bytes hold "HH:MM" and its terminating null.
    char hhmm[8];
    std::strftime(hhmm, sizeof hhmm, "%H:%M", &local.tm);
    return std::string("Scanner: running \u00b7 last scan ") + hhmm + " (" + std::to_string(last->networks) +
           " networks)";
}

// Fills only the fields the interface reports usably: a missing BSSID or channel, a non-negative
// RSSI, a zero rate or an unknown code leaves that field empty.
MenuStatus::WiFiDetails readDetails(const InterfaceState& s, const VendorTable& oui) {
    MenuStatus::WiFiDetails d;
    d.ssid = s.ssid;
    if (s.bssid) {
        d.bssid = lower(*s.bssid);
        d.vendor = vendorForBSSID(*d.bssid, oui);
    }
    if (s.channel) {
        // Band codes 1, 2 and 3 become 2, 5 and 6 GHz; any other code leaves band unset.
        switch (s.channel->band) {
            case 1: d.band = 2; break;
            case 2: d.band = 5; break;
            case 3: d.band = 6; break;
            default: break;
        }
        d.channel = s.channel->number;
        // Width codes 1 to 4 map to 20, 40, 80 and 160 MHz; other codes leave the width unset.
        switch (s.channel->width) {
            case 1: d.widthMHz = 20; break;
            case 2: d.widthMHz = 40; break;
            case 3: d.widthMHz = 80; break;
            case 4: d.widthMHz = 160; break;
            default: break;
        }
    }
    // Only a negative RSSI is kept; 0 or above leaves the field empty.
    if (s.rssi < 0) d.rssi = s.rssi;
    d.noise = measuredNoise(s.noise);
    if (s.txRateMbps > 0) d.txRateMbps = s.txRateMbps;
    switch (s.activePHYMode) {
        case PhyMode::A: d.phy = "802.11a"; break;
        case PhyMode::B: d.phy = "802.11b"; break;
        case PhyMode::G: d.phy = "802.11g"; break;
        case PhyMode::N: d.phy = "Wi-Fi 4"; break;
        case PhyMode::AC: d.phy = "Wi-Fi 5"; break;
        // Relies on band being set above: AX on 6 GHz shows as Wi-Fi 6E, and on any other band or
        // an unknown band as Wi-Fi 6.
        case PhyMode::AX: d.phy = d.band == 6 ? "Wi-Fi 6E" : "Wi-Fi 6"; break;
        case PhyMode::BE: d.phy = "Wi-Fi 7"; break;
        default: break;
    }
    if (s.security) {
        // Built once. A security value missing from the map leaves security unset.
        static const std::map<Security, const char*> names{
            {Security::None, "Open"},
            {Security::WEP, "WEP"},
            {Security::WPAPersonal, "WPA Personal"},
            {Security::WPAPersonalMixed, "WPA/WPA2 Personal"},
            {Security::WPA2Personal, "WPA2 Personal"},
            {Security::DynamicWEP, "Dynamic WEP"},
            {Security::WPAEnterprise, "WPA Enterprise"},
            {Security::WPAEnterpriseMixed, "WPA/WPA2 Enterprise"},
            {Security::WPA2Enterprise, "WPA2 Enterprise"},
            {Security::WPA3Personal, "WPA3 Personal"},
            {Security::WPA3Enterprise, "WPA3 Enterprise"},
            {Security::WPA3Transition, "WPA2/WPA3 Personal"},
            {Security::OWE, "OWE"},
            {Security::OWETransition, "OWE Transition"},
        };
        auto found = names.find(*s.security);
        if (found != names.end()) d.security = found->second;
    }
    return d;
}

std::string strayTitle(const std::vector<TessalyReadingsPolicy::SensorProcess>& stray) {
    std::string title = "Another Tessaly sensor copy is running";
    // Each stray path gets a line of its own, which the multiline stray item draws separately.
    for (const auto& p : stray) title += "\n" + p.path;
    return title;
}

std::string strayDialogText(const std::vector<TessalyReadingsPolicy::SensorProcess>& stray) {
    std::string text;
    // Two strays with PIDs 12 and 40 give "PID 12: a\nPID 40: b", with no newline before the first
    // line or after the last.
    for (const auto& p : stray) text += (text.empty() ? "" : "\n") + ("PID " + std::to_string(p.pid) + ": " + p.path);
    return text;
}

MenuView computeMenu(const MenuInputs& in, const VendorTable& oui) {
    // Each MenuItemState initialiser lists title, enabled, checked, visible and action in that
    // order. Fields left out keep their defaults: enabled, unchecked, visible, no action.
    MenuView view;
    auto& items = view.items;

    items["piItem"] = {title(in.pi)};

    items["readingsItem"] = {in.readingsStatus, false};
    // Usable only when paired and inApplications are both set; checked while sending.
    items["sendReadingsItem"] = {"Send readings", in.paired && in.inApplications, in.sending, true,
                                 MenuAction::toggleReadings};
    items["namesItem"] = {kNamesHiddenText, false, false, in.namesHidden};
    // The stray line and its stop item show only while another copy is listed.
    items["strayItem"] = {strayTitle(in.stray), false, false, !in.stray.empty()};
    items["stopItem"] = {"Stop other copies\u2026", true, false, !in.stray.empty(), MenuAction::stopOtherCopies};

    items["pairItem"] = {in.paired ? "Pair with a different code\u2026" : "Pair with code\u2026", true, false, true,
                         MenuAction::pairTessaly};
    // Checked only while both allowed and paired, so an allowed flag shows unchecked once
    // unpaired.
    items["remoteScanItem"] = {"Allow remote scans", in.paired, in.allowed && in.paired, true,
                               MenuAction::toggleRemoteScans};
    // A non-empty note wins; otherwise the text follows pairing.
    std::string note = !in.note.empty() ? in.note
                       : in.paired      ? "Remote Scopelle is ready"
                                        : "Pair to use remote Scopelle";
    items["remoteNoteItem"] = {note, false};

    // Details exist only while the PHY mode is not None, so a present but idle interface leaves
    // details empty and disables Copy below.
    bool associated = in.wifi && in.wifi->activePHYMode != PhyMode::None;
    if (associated) view.details = readDetails(*in.wifi, oui);
    bool power = in.wifi && in.wifi->powerOn;
    std::string wifiTitle;
    for (const auto& row : MenuStatus::wifiRows(view.details, power, in.radioBusy))
        wifiTitle += (wifiTitle.empty() ? "" : "\n") + row;
    items["wifiItem"] = {wifiTitle, true, false, true};

    items["scannerItem"] = {scannerLine(in.scannerRunning, in.port, in.lastScan, in.zone), false};

    // Recording takes precedence over scanning in the title. Either one, or a stopped scanner,
    // disables the item.
    std::string scanTitle = in.radioBusy ? "Scan now (recording in progress)" : in.scanning ? "Scanning\u2026" : "Scan now";
    items["scanItem"] = {scanTitle, in.scannerRunning && !in.radioBusy && !in.scanning, false, true, MenuAction::scanNow};

    // The setup text is compared with the exact HelperSetupTexts strings; any other text, empty
    // included, leaves recording available.
    const bool notInstalled = in.setupText == HelperSetupTexts::notInstalled;
    if (notInstalled)
        items["recordItem"] = {"Record on this computer\u2026 (run the installed Ferrowave first)", false};
    else if (in.setupText == HelperSetupTexts::damaged)
        items["recordItem"] = {"Record on this computer\u2026 (unavailable - the installation is damaged)", false};
    else
        items["recordItem"] = {"Record on this computer\u2026", true};
    // Set after the branches because each assignment above replaces the whole state, action
    // included.
    items["recordItem"].action = MenuAction::openCapture;

    items["copyItem"] = {"Copy Wi-Fi details", view.details.has_value() && !in.radioBusy, false, true,
                         MenuAction::copyDetails};
    // Login cannot be toggled until the installed copy has run; the check mark follows
    // loginEnabled.
    items["loginItem"] = {notInstalled ? "Start at login (run the installed Ferrowave first)" : "Start at login",
                          !notInstalled,
                          in.loginEnabled, true, MenuAction::toggleLogin};
    return view;
}

std::string dbusmenuLabel(const std::string& title) {
    // "a_b" becomes "a__b", which dbusmenu draws as "a_b" with no mnemonic.
    std::string label;
    for (char c : title) {
        if (c == '_') label += '_';
        label += c;
    }
    return label;
}

}  // namespace ferrowave
