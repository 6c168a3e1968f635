// A StatusNotifier watcher and host on the session bus, as a panel of a StatusNotifier desktop
// (KDE Plasma, or GNOME with its AppIndicator extension) plays them, for the desktop test:
//   status_notifier_host READY_FILE
// It owns org.kde.StatusNotifierWatcher, takes the items that register with it, creates
// READY_FILE once it answers, and clicks each item that registers once with the left button: the
// host calls the item's Activate with the click's place on the screen, as those panels do. It
// prints one line for each step on standard output.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <cstdio>

namespace {

// The watcher's interface as the StatusNotifierItem protocol names it (KDE's
// org.kde.StatusNotifierWatcher.xml, which Qt's own tray speaks to): RegisterStatusNotifierItem
// and RegisterStatusNotifierHost answer nothing, and the three properties tell who is there.
class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    QStringList items() const { return items_; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service) {
        items_ << service;
        std::printf("registered %s\n", qPrintable(service));
        std::fflush(stdout);
        Q_EMIT StatusNotifierItemRegistered(service);
        // The user clicks the new icon a moment after it shows.
        QTimer::singleShot(1000, this, [service] {
            QDBusMessage click = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                                                QStringLiteral("org.kde.StatusNotifierItem"),
                                                                QStringLiteral("Activate"));
            click << 500 << 300;
            const QDBusMessage answer = QDBusConnection::sessionBus().call(click, QDBus::Block, 10000);
            std::printf("activated %s\n", answer.type() == QDBusMessage::ErrorMessage ? qPrintable(answer.errorMessage())
                                                                                       : "ok");
            std::fflush(stdout);
        });
    }
    void RegisterStatusNotifierHost(const QString&) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    QStringList items_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: status_notifier_host READY_FILE\n");
        return 2;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    Watcher watcher;
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                QDBusConnection::ExportAllSignals) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        std::fprintf(stderr, "status_notifier_host: cannot take the watcher's name: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    QFile ready(QString::fromLocal8Bit(argv[1]));
    if (!ready.open(QIODevice::WriteOnly)) return 1;
    ready.close();
    return app.exec();
}

#include "status_notifier_host.moc"
