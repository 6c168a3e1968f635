#pragma once
// The status menu as data: every item in order with its title, action and submenu, and the
// titles, check marks, visibility and enabled states that the live state of the scanner, the
// Wi-Fi link, the WLAN Pi, the recording and the sensor give each item. The toolkit layer only
// builds what `menuLayout()` lists and applies what `computeMenu()` returns.
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/menu/MenuStatus.h"
#include "app/pi/PiBridge.h"
#include "app/sensor/TessalyReadingsPolicy.h"
#include "shared/capture-core/HelperSetupTexts.h"
#include "platform/wifi/WiFi.h"
#include "shared/capture-core/VendorTable.h"

namespace ferrowave {
using wifi::Channel;
using wifi::InterfaceState;
using wifi::PhyMode;
using wifi::Security;
}  // namespace ferrowave

namespace ferrowave {

// Linux has no settings panels for location access or login items: no item leads to them.
enum class MenuAction {
    none, pairConnectedPi, pairPi, openWeb, openCapture, pairTessaly, openSensorLog, toggleReadings,
    stopOtherCopies, toggleRemoteScans, scanNow, copyDetails, sendFeedback, toggleLogin, showAbout, quit,
};

struct MenuItemSpec {
    std::string name;  // the item's object name; empty for a separator
    std::string title;
    MenuAction action = MenuAction::none;
    bool enabled = true;
    std::optional<std::string> url;  // web and help items
    std::string key;                 // key equivalent
    std::vector<MenuItemSpec> submenu;
    bool multiline = false;  // its title may hold line breaks, each line drawn as a line of its own
    bool separator() const { return name.empty(); }
};

// The whole menu, top level first, each submenu under its item.
const std::vector<MenuItemSpec>& menuLayout();

// What a refresh reads from files, processes and the Wi-Fi layer.
struct MenuReadings {
    std::string readingsStatus;
    bool sending = false;
    bool namesHidden = false;  // the agent was associated and could not read the network's name
    std::vector<TessalyReadingsPolicy::SensorProcess> stray;
    bool paired = false;
    bool allowed = false;
    bool inApplications = false;
    std::optional<InterfaceState> wifi;  // nothing: no Wi-Fi interface
    bool loginEnabled = false;
};

// What one refresh reads: the readings above and the state held in memory.
struct MenuInputs : MenuReadings {
    bool scannerRunning = true;
    std::uint16_t port = 7099;
    struct LastScan {
        std::time_t time = 0;
        std::size_t networks = 0;
    };
    std::optional<LastScan> lastScan;
    MenuStatus::TimeZone zone = MenuStatus::TimeZone::local();
    bool scanning = false;
    PiMenuState pi = PiMenuState::notPluggedIn;
    std::string note;
    bool radioBusy = false;
    // The recording set-up line as the capture side gives it; its "not installed" and "damaged"
    // texts (HelperSetupTexts) change the record and login items.
    std::string setupText;
};

struct MenuItemState {
    std::string title;
    bool enabled = true;
    bool checked = false;
    bool visible = true;
    MenuAction action = MenuAction::none;
    bool operator==(const MenuItemState&) const = default;
};

struct MenuView {
    std::map<std::string, MenuItemState> items;  // by item name: only those a refresh owns
    std::optional<MenuStatus::WiFiDetails> details;  // the associated link, nothing otherwise
};

inline constexpr const char* kNamesHiddenText = "Network name hidden from the sensor";

MenuView computeMenu(const MenuInputs& in, const VendorTable& oui);

// The scanner and last-scan line.
std::string scannerLine(bool running, std::uint16_t port, const std::optional<MenuInputs::LastScan>& last,
                        const MenuStatus::TimeZone& zone = MenuStatus::TimeZone::local());

// The menu's view of an associated interface.
MenuStatus::WiFiDetails readDetails(const InterfaceState& state, const VendorTable& oui);

// "Another Tessaly sensor copy is running" and one path a line; the stop dialog's "PID n: path".
std::string strayTitle(const std::vector<TessalyReadingsPolicy::SensorProcess>& stray);
std::string strayDialogText(const std::vector<TessalyReadingsPolicy::SensorProcess>& stray);

// The label under which StatusNotifier panels draw `title` as it is. They read labels by
// dbusmenu's rules: "__" is one "_", a single "_" marks the next character as the mnemonic and
// every other character ("&" too) is itself. So each "_" is doubled, and no mnemonic is marked:
// Xfce's status tray draws each "__" of a label that marks one as a mark of its own.
std::string dbusmenuLabel(const std::string& title);

}  // namespace ferrowave
