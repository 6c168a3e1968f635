#pragma once
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyleOptionMenuItem>
#include <QRect>
#include <QTimer>
#include <QObject>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/menu/MenuModel.h"
#include "app/menu/qt/DbusMenuServer.h"
#include "app/menu/StatusMenu.h"
#include "app/sensor/SerialQueue.h"
#include "app/sensor/TessalyReadings.h"

namespace ferrowave {

// Dialogs, links and the clipboard, so that the menu's actions run the same with a display and
// in tests.
class MenuPlatform {
public:
    virtual ~MenuPlatform() = default;
    // A modal alert with the single default button.
    virtual void alert(const std::string& message, const std::string& informative) = 0;
    // A modal prompt with a text field and the buttons "Pair" and "Cancel"; nothing on "Cancel".
    virtual std::optional<std::string> askCode(const std::string& message, const std::string& informative,
                                               const std::string& placeholder, int width) = 0;
    // A modal question; true for the first button.
    virtual bool confirm(const std::string& message, const std::string& informative, const std::string& accept,
                         const std::string& reject) = 0;
    virtual void about(const std::string& name, const std::string& version, const std::string& build,
                       const std::string& credits) = 0;
    // Opens a link (or a local file) with the desktop's handler; false when nothing could.
    virtual bool open(const std::string& url) = 0;
    virtual void copy(const std::string& text) = 0;
};

// QMessageBox, QDesktopServices (with xdg-open behind it) and QClipboard.
std::shared_ptr<MenuPlatform> makeQtMenuPlatform();

// The code prompt of the pairing actions: the message, the explanation, the code field, then the
// buttons "Pair" and "Cancel". The field has the focus, so typing goes into it at once.
struct CodePrompt {
    std::unique_ptr<QDialog> dialog;
    QLineEdit* field = nullptr;
    QPushButton* pair = nullptr;
    QPushButton* cancel = nullptr;
};
CodePrompt makeCodePrompt(const std::string& message, const std::string& informative, const std::string& placeholder,
                          int width);

// A QMenu that lends the style of its items to the lines of its multi-line items, and whose
// items' keys work while it is open.
class StatusQMenu : public QMenu {
public:
    using QMenu::QMenu;
    void itemStyle(QStyleOptionMenuItem* option, const QAction* action) const { initStyleOption(option, action); }

protected:
    // Qt fires an action's shortcut only in a window that its menu hangs from (a menu bar's), never
    // in a popup of its own such as the tray's menu, where the key it draws beside the item would
    // do nothing. Here the key of an enabled item of this menu, or of a menu it opened from, acts
    // as a click on that item.
    void keyPressEvent(QKeyEvent* event) override;
};

// What one refresh reads that may touch files, processes or the Wi-Fi layer; collected off the
// main thread.
struct MenuSnapshot : MenuReadings {
    VendorTable vendors;  // at least the entry of the current BSSID's prefix
};

// The rest of the program as the menu sees it. Every part left empty counts as absent: nothing
// happens, or the idle answer is read.
struct MenuServices {
    // Runs off the main thread.
    std::function<MenuSnapshot()> collect;
    // Main thread, cheap: state held in memory.
    std::function<PiMenuState()> piState;
    std::function<bool()> radioBusy;
    std::function<std::string()> setupText;
    std::function<std::string()> note;
    std::function<std::optional<std::string>()> readingsFailure;
    // Blocking; called off the main thread.
    std::function<PiBridgeResponse()> pairConnectedPi;
    std::function<PiBridgeResponse(const std::string& code)> pairPi;
    // Main thread.
    std::function<void()> openCapture;
    std::function<std::string()> pairingPrompt;
    std::function<void(const std::string& code)> pairTessaly;
    std::function<std::string()> sensorLog;
    std::function<bool()> sending;
    // Throws with the reason it failed at once; what fails later (the agent's timer) reaches
    // `done` on the main thread.
    std::function<void(bool on, std::function<void(std::optional<std::string> error)> done)> setSending;
    std::function<std::vector<TessalyReadingsPolicy::SensorProcess>()> stray;
    std::function<void(std::vector<TessalyReadingsPolicy::SensorProcess>, bool confirmed)> stopStray;
    std::function<bool()> allowed;
    std::function<void(bool)> setAllowed;
    std::function<void()> requestLocation;
    std::function<bool()> loginEnabled;
    std::function<void(bool)> setLoginEnabled;  // throws with the reason it failed
    std::function<void()> quit;
    std::optional<std::string> appVersion;  // short version
    std::optional<std::string> build;
    std::function<std::string()> systemVersion;
};

// The live program's: the shared controllers, the Wi-Fi layer and an autostart entry under the
// paths module's home. `quit` is the application's one quit path.
MenuServices liveMenuServices(std::function<void()> quit);
// The readings part of those services, from the given controller.
void addReadingsServices(MenuServices& services, TessalyReadings& readings);

// The tray icon's menu: built from menuLayout(), its states applied from computeMenu(). Every
// item is a QAction whose object name is the item's name; a multi-line item is a QWidgetAction
// whose text is its whole title and whose widget draws each line as a menu line of its own (a
// QMenu draws an item's text on one line).
//
// StatusNotifier panels draw the same menu themselves from what it serves over D-Bus
// (exportOver), which follows every refresh.
class StatusMenuQt : public QObject {
public:
    StatusMenuQt(bool scannerRunning, std::uint16_t port, std::function<Json()> scan, MenuServices services,
                 std::shared_ptr<MenuPlatform> platform);
    // The menu with only its quit path wired (the rest of the program absent).
    StatusMenuQt(bool scannerRunning, std::uint16_t port, std::function<Json()> scan, std::function<void()> quit);
    ~StatusMenuQt() override;

    QMenu* menu() { return &menu_; }
    // Serves the menu to StatusNotifier panels by dbusmenu at `path` on `connection`
    // (DbusMenuServer); false if that path is taken.
    bool exportOver(const QDBusConnection& connection, const QString& path);
    // Applies the current state at once from what is in memory and the last collected snapshot,
    // and asks for a new snapshot, which is applied when it arrives. Never waits. Main thread.
    void refresh();
    void refreshRemoteNote() { refresh(); }
    QAction* item(const std::string& name) const;
    // An item's title as the menu computed it; its text() is what Qt draws from, with every "&"
    // doubled.
    static std::string title(const QAction* action);
    // Opens the menu at `at` (global), as a click on the status item does; nothing while it is
    // open.
    void popUp(const QPoint& at);
    const std::optional<MenuStatus::WiFiDetails>& currentDetails() const { return currentDetails_; }
    bool scanning() const { return scanning_; }
    // Snapshots applied so far (tests wait on it).
    int snapshotsApplied() const { return snapshotsApplied_; }

    void trigger(MenuAction action, QAction* sender);

    // Test builds of the desktop: after every refresh, and once the menu is on screen, the
    // menu's object tree is written as JSON to `file` (and the screen to `screenshot` as PNG
    // when given). `tray` tells where the status item sits.
    void dumpTo(std::string file, std::string screenshot, std::function<QRect()> tray);

private:
    void build(StatusQMenu* into, const std::vector<MenuItemSpec>& items);
    void apply();
    void collect();
    void dump(bool shown);

    void openSensorLog();
    void pairConnectedPi();
    void pairPi();
    void scanNow();
    void copyDetails();
    void sendFeedback();
    void toggleReadings();
    void stopOtherCopies();
    void toggleRemoteScans();
    void toggleLogin();

    StatusMenu model_;
    MenuServices services_;
    std::shared_ptr<MenuPlatform> platform_;
    StatusQMenu menu_;
    std::vector<std::unique_ptr<StatusQMenu>> submenus_;
    std::map<std::string, QAction*> items_;
    std::map<QAction*, MenuAction> actions_;
    std::unique_ptr<DbusMenuServer> exported_;
    bool scanning_ = false;
    std::optional<MenuStatus::WiFiDetails> currentDetails_;
    MenuSnapshot snapshot_;
    bool collecting_ = false;
    bool collectAgain_ = false;
    int snapshotsApplied_ = 0;
    std::string dumpFile_, screenshotFile_;
    std::function<QRect()> trayGeometry_;
    QRect dumpedTray_;    // the tray geometry the last dump gave
    QTimer* trayWatch_ = nullptr;
    bool screenshotTaken_ = false;  // while the menu is open
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

public:
    // Work handed to threads of their own reads the services the menu was given; the menu waits
    // for it before it goes, so no such thread outlives what it reads.
    struct OffMainWork {
        std::mutex mutex;
        std::condition_variable finished;
        int running = 0;
    };

private:
    std::shared_ptr<OffMainWork> offMain_ = std::make_shared<OffMainWork>();
    // The refresh's collection runs here, one thread for the menu's life.
    std::unique_ptr<SerialQueue> collectQueue_ = std::make_unique<SerialQueue>();
};

}  // namespace ferrowave
