#include "app/AppDelegate.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QProcess>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/scanner/LocationAccess.h"
#include "app/bridge/Origins.h"
#include "app/scanner/ScanPayload.h"
#include "app/bridge/StartupSequence.h"
#include "app/capture/CaptureController.h"
#include "app/capture/qt/RecordingWindow.h"
#include "app/sensor/SensorManagement.h"
#include "app/sensor/SerialQueue.h"
#include "platform/executor/MainExecutor.h"
#include "platform/paths/Paths.h"

namespace ferrowave {

namespace {

// The tray icon: the "MenuBarIcon.png" resource, a white mark on a blue disc with a dark rim that
// shows on dark panels and light ones alike. Should the file be missing, the same is drawn here.
QIcon menuBarIcon() {
    QIcon file(QString::fromStdString(paths::resource("MenuBarIcon.png").string()));
    if (!file.availableSizes().isEmpty()) return file;
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(10, 31, 61), 3.5));
    p.setBrush(QColor(31, 111, 235));
    p.drawEllipse(QPointF(32, 32), 29, 29);
    QPen mark(Qt::white, 5, Qt::SolidLine, Qt::FlatCap);
    p.setPen(mark);
    p.setBrush(Qt::NoBrush);
    for (int r : {10, 17, 24}) p.drawArc(QRectF(32 - r, 44 - r, 2 * r, 2 * r), 42 * 16, 96 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(32, 44), 4, 4);
    return QIcon(pm);
}

// The bus connection over which Qt shows the icon on a StatusNotifier panel, or none where it
// docks the icon in an XEmbed tray. Qt settles that once for the program's life, when it first
// needs to know: D-Bus if a StatusNotifier host is on the session bus at that moment, XEmbed
// otherwise (so a program started before its panel stays on XEmbed). A D-Bus tray icon of Qt's
// (QDBusTrayIcon) talks over a connection of its own, named "org.kde.StatusNotifierItem-<pid>-<n>"
// with n counting the D-Bus tray icons the process has made, and opened while the icon is shown.
// Besides the program's one icon, Qt makes a short-lived one at each
// QSystemTrayIcon::isSystemTrayAvailable(), whose connection is closed again; so the program's
// icon is over D-Bus exactly when a connection of that name is open, and the few numbers the
// program can have used are looked at.
std::optional<QDBusConnection> statusNotifierConnection() {
    const QString prefix = QStringLiteral("org.kde.StatusNotifierItem-%1-").arg(QCoreApplication::applicationPid());
    for (int n = 1; n <= 32; ++n)
        if (QDBusConnection connection(prefix + QString::number(n)); connection.isConnected()) return connection;
    return std::nullopt;
}

}  // namespace

AppDelegate::AppDelegate(const CommandLine& options)
    : server_(options.port),
      wlanPiRelay_(PiBridge::shared(), options.relayPort),
      relayPort_(options.relayPort),
      home_(QString::fromStdString(webAppHome())),
      quit_({[] { return CaptureController::shared().isRadioBusy(); },
             [](std::function<void()> done) { CaptureController::shared().beginTermination(std::move(done)); }},
            [] { QApplication::quit(); }) {
    // The WLAN Pi routes accept the Host values of the port the bridge was given.
    PiBridge::shared().setBridgePort(options.port);
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    QPointer<AppDelegate> weak(this);
    installRecordingWindow(CaptureController::shared());
    applyCaptureTestSettings(CaptureController::shared());
    StartupSequence::start(
        [] { TessalyReadings::shared().reconcile(); },
        [this] { location_ = &LocationAccess::shared(); },
        [weak] {
            RemoteScopelle::shared().setLocationStatus([] { return static_cast<int>(LocationAccess::shared().status()); });
            RemoteScopelle::shared().start([] { return scanPayload(); }, [] { LocationAccess::shared().request(); },
                                           [weak](const std::string&) {
                                               if (weak && weak->statusMenu_) weak->statusMenu_->refreshRemoteNote();
                                           });
        },
        [this] {
            bool running = server_.start();
            if (running)
                std::fprintf(stderr, "Ferrowave: bridge listening on 127.0.0.1:%u\n", server_.port());
            else
                std::fprintf(stderr, "Ferrowave: port %u is in use; the bridge is stopped\n", server_.port());
            if (!wlanPiRelay_.start())
                std::fprintf(stderr, "Ferrowave: the WLAN Pi relay cannot listen on 127.0.0.1:%u; is the port in use?\n",
                             static_cast<unsigned>(relayPort_));
            return running;
        },
        [this](bool running) { installMenu(running); });
    openHome();
}

void AppDelegate::installMenu(bool scannerRunning) {
    ownsPort_ = scannerRunning;
    statusMenu_ = std::make_unique<StatusMenuQt>(scannerRunning, server_.port(), [] { return scanPayload(); },
                                                 liveMenuServices([this] { requestQuit(); }), makeQtMenuPlatform());
    // Started at login, the program often comes up before the desktop's panel: the icon is made
    // wherever there is a display, and on X11 Qt docks it as soon as a tray appears. Only the
    // headless platforms have nowhere to show it.
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            std::fprintf(stderr, platform == QLatin1String("xcb")
                                     ? "Ferrowave: no system tray yet; the icon and its menu appear when one starts\n"
                                     : "Ferrowave: no system tray; running without a menu\n");
        statusItem_ = std::make_unique<QSystemTrayIcon>(menuBarIcon());
        statusItem_->setToolTip(QStringLiteral("Ferrowave"));
        statusItem_->show();
        // The menu is the program's only surface. XEmbed trays (trayer, tint2, …) report a left
        // click as Trigger and a right one as Context, and both open the menu at the pointer.
        // StatusNotifier panels (Xfce's status tray, Plasma, GNOME's AppIndicator extension) call
        // the item's Activate (Trigger) on a left click, which opens it too; on a right click
        // they draw the menu the item names (its Menu property) themselves, from what it serves
        // over D-Bus by dbusmenu, and Xfce's never asks the item to show one of its own
        // (ContextMenu). Qt 6.4's own export of a context menu gives each item's first "&" to
        // dbusmenu as a mnemonic mark and leaves every "_" as it is, which no item text can make
        // draw "Tom & Jerry && Co_5G" right on Xfce; so the menu is served by StatusMenuQt at the
        // path where Qt's item says its menu is ("/MenuBar", on Qt's own connection), before Qt
        // registers its own there. The icon is then given an empty context menu, for its item to
        // name that path and tell the panel (NewMenu); Qt's registration of the empty one finds
        // the path taken and gives up without a word, and Qt keeps that path and connection as
        // long as the icon is shown, a panel's restart included (it only registers the item
        // with the new watcher). A ContextMenu call from a panel that draws the menu anyway
        // opens nothing more.
        bool exported = false;
        if (const auto connection = statusNotifierConnection();
            connection && statusMenu_->exportOver(*connection, QStringLiteral("/MenuBar"))) {
            trayMenu_ = std::make_unique<QMenu>();
            statusItem_->setContextMenu(trayMenu_.get());
            exported = true;
        }
        connect(statusItem_.get(), &QSystemTrayIcon::activated, this,
                [this, exported](QSystemTrayIcon::ActivationReason reason) {
                    const bool opens =
                        reason == QSystemTrayIcon::Trigger || (reason == QSystemTrayIcon::Context && !exported);
                    if (opens && statusMenu_) statusMenu_->popUp(QCursor::pos());
                });
        if (const char* dump = std::getenv("FERROWAVE_MENU_DUMP"); dump && *dump) {
            const char* shot = std::getenv("FERROWAVE_MENU_SCREENSHOT");
            statusMenu_->dumpTo(dump, shot ? shot : "", [this] { return statusItem_->geometry(); });
        }
    } else {
        std::fprintf(stderr, "Ferrowave: no system tray; running without a menu\n");
    }
    probePi();
    connect(&piTimer_, &QTimer::timeout, this, [this] { probePi(); });
    piTimer_.start(5000);
}

void AppDelegate::probePi() {
    QPointer<AppDelegate> weak(this);
    auto refresh = [weak] {
        if (weak && weak->statusMenu_) weak->statusMenu_->refresh();
    };
    // The probe may block on the network; a tick does not wait for the previous one. A tick that
    // comes while a probe runs gets what the bridge's own refusal to overlap would give it (no
    // probe, then the refresh), so the one probe thread never builds up a backlog.
    static std::atomic<bool> probing{false};
    if (probing.exchange(true)) {
        mainExecutor().post(refresh);
        return;
    }
    // Without the USB link the probe's outcome is known without a network call, and the check
    // cannot block: it is made here, sparing the idle tray two thread hops every 5 seconds.
    if (PiBridge::shared().probeWithoutNetwork()) {
        probing = false;
        refresh();
        return;
    }
    // One thread for every probe of the program's life (never destroyed: a probe that is still
    // waiting on the network must not hold up the exit); an idle tray makes no threads.
    static auto* const queue = new SerialQueue();
    queue->async([refresh] {
        PiBridge::shared().probe();
        probing = false;
        mainExecutor().post(refresh);
    });
}

void AppDelegate::openHome() {
    if (!ownsPort_ || acceptanceMode()) return;
    // A build made without the web application's address has only a placeholder that leads nowhere.
    if (isPlaceholderOrigin(webAppOrigin())) {
        std::fprintf(stderr,
                     "Ferrowave: not opening the web application: this build's address for it, %s, is a placeholder "
                     "(build with -DFERROWAVE_WEB_ORIGIN=https://...)\n",
                     webAppOrigin().c_str());
        return;
    }
    // Headless platforms cannot open URLs themselves; the desktop's opener still can.
    if (!QDesktopServices::openUrl(home_)) QProcess::startDetached(QStringLiteral("xdg-open"), {home_.toString()});
}

}  // namespace ferrowave
