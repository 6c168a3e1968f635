#pragma once
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "app/bridge/CommandLine.h"
#include "app/bridge/LocalServer.h"
#include "app/menu/QuitRequest.h"
#include "app/menu/qt/StatusMenuQt.h"
#include "app/pi/PiBridge.h"
#include "app/pi/WlanPiRelayServer.h"

namespace ferrowave {

class LocationAccess;

// Owns the two loopback servers, runs the launch order, keeps the tray icon and its menu, probes
// the WLAN Pi every 5 seconds and opens the web application.
class AppDelegate final : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(const CommandLine& options);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    // Quits now, or once a recording has ended and Wi-Fi is back. The tray menu and the
    // termination signals both come here.
    void requestQuit() { quit_.request(); }
    bool ownsPort() const { return ownsPort_; }

private:
    void installMenu(bool scannerRunning);
    void probePi();
    void openHome();

    LocalServer server_;
    WlanPiRelayServer wlanPiRelay_;
    std::uint16_t relayPort_;
    LocationAccess* location_ = nullptr;
    // The icon's context menu on StatusNotifier panels: empty, only so that Qt names the menu
    // that StatusMenuQt serves; outlives the icon.
    std::unique_ptr<QMenu> trayMenu_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    std::unique_ptr<StatusMenuQt> statusMenu_;
    QTimer piTimer_;
    bool ownsPort_ = false;
    QUrl home_;
    QuitRequest quit_;
};

}  // namespace ferrowave
