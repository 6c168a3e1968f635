// A StatusNotifier watcher and host on the session bus, as a panel of a StatusNotifier desktop
// (KDE Plasma, or GNOME with its AppIndicator extension) plays them, for the desktop test:
//   status_notifier_host READY_FILE [left|right]
// It owns org.kde.StatusNotifierWatcher, takes the items that register with it, creates
// READY_FILE once it answers, and clicks each item that registers once, with the left button
// unless told otherwise. For a left click the host calls the item's Activate with the click's
// place on the screen. For a right click it does what Plasma's StatusNotifierItemSource does:
// it reads the item's Menu property; an item that names a menu there (any path but "" and Qt's
// "/NO_DBUSMENU") gets that menu drawn by the host, so the host reads its layout with
// com.canonical.dbusmenu's GetLayout and prints the labels as dbusmenu hosts draw them; an item
// without one is asked to show its own with ContextMenu. It prints one line for each step on
// standard output.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <cstdio>

namespace {

bool rightClicks = false;

void say(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

QDBusMessage call(const QString& service, const QString& path, const QString& interface, const QString& method,
                  const QVariantList& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message, QDBus::Block, 10000);
}

// A label as dbusmenu hosts draw it: "__" is one "_", a single "_" marks the next character as
// the mnemonic and is not drawn, every other character (an "&" too) is itself.
QString drawnLabel(const QString& label) {
    QString out;
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (label[i] == QLatin1Char('_') && i + 1 < label.size()) ++i;
        out += label[i];
    }
    return out;
}

// One (ia{sv}av) node of a GetLayout answer and the nodes below it, the drawn labels in order.
void readLayout(const QDBusArgument& node, QJsonArray& labels) {
    int id = 0;
    QVariantMap properties;
    node.beginStructure();
    node >> id >> properties;
    if (id != 0 && properties.value(QStringLiteral("type")).toString() != QLatin1String("separator"))
        labels.append(drawnLabel(properties.value(QStringLiteral("label")).toString()));
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        readLayout(child.variant().value<QDBusArgument>(), labels);
    }
    node.endArray();
    node.endStructure();
}

void leftClick(const QString& service) {
    const QDBusMessage answer = call(service, QStringLiteral("/StatusNotifierItem"),
                                     QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"), {500, 300});
    say(QStringLiteral("activated ") +
        (answer.type() == QDBusMessage::ErrorMessage ? answer.errorMessage() : QStringLiteral("ok")));
}

void rightClick(const QString& service) {
    const QDBusMessage property =
        call(service, QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.freedesktop.DBus.Properties"),
             QStringLiteral("Get"), {QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Menu")});
    if (property.type() == QDBusMessage::ErrorMessage || property.arguments().isEmpty()) {
        say(QStringLiteral("menu unreadable ") + property.errorMessage());
        return;
    }
    const QString menu =
        property.arguments().at(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
    say(QStringLiteral("menu ") + menu);
    if (menu.isEmpty() || menu == QLatin1String("/NO_DBUSMENU")) {
        const QDBusMessage answer =
            call(service, QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.kde.StatusNotifierItem"),
                 QStringLiteral("ContextMenu"), {500, 300});
        say(QStringLiteral("context-menu ") +
            (answer.type() == QDBusMessage::ErrorMessage ? answer.errorMessage() : QStringLiteral("ok")));
        return;
    }
    const QDBusMessage layout = call(service, menu, QStringLiteral("com.canonical.dbusmenu"),
                                     QStringLiteral("GetLayout"), {0, -1, QStringList()});
    if (layout.type() == QDBusMessage::ErrorMessage || layout.arguments().size() != 2) {
        say(QStringLiteral("layout unreadable ") + layout.errorMessage());
        return;
    }
    QJsonArray labels;
    readLayout(layout.arguments().at(1).value<QDBusArgument>(), labels);
    say(QStringLiteral("layout ") + QString::fromUtf8(QJsonDocument(labels).toJson(QJsonDocument::Compact)));
}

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
        QTimer::singleShot(1000, this, [service] { rightClicks ? rightClick(service) : leftClick(service); });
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
    const QString click = argc == 3 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("left");
    if (argc < 2 || argc > 3 || (click != QLatin1String("left") && click != QLatin1String("right"))) {
        std::fprintf(stderr, "usage: status_notifier_host READY_FILE [left|right]\n");
        return 2;
    }
    rightClicks = click == QLatin1String("right");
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
