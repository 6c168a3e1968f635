// A StatusNotifier watcher and host on the session bus, as a panel of a StatusNotifier desktop
// (Xfce's status tray, KDE Plasma, or GNOME with its AppIndicator extension) plays them, for the
// desktop test:
//   status_notifier_host READY_FILE [left | right [LABEL]]
// It owns org.kde.StatusNotifierWatcher, takes the items that register with it and creates
// READY_FILE once it answers. It clicks each item that registers once, with the left button
// unless told otherwise, as soon as the file READY_FILE.click exists (the user clicks once the
// icon shows what they came for). For a left click the host calls the item's Activate with the
// click's place on the screen. For a right click it does what Plasma's StatusNotifierItemSource
// does: it reads the item's Menu property; an item that names a menu there (any path but "" and
// Qt's "/NO_DBUSMENU") gets that menu drawn by the host, so the host tells the item it is about
// to show it (com.canonical.dbusmenu's AboutToShow), reads its layout with GetLayout and prints
// the visible items as dbusmenu hosts draw them, each with its label, whether its label marks a
// mnemonic (a "_" not doubled) and whether it shows a key. While the menu is open it draws it
// again each time the item says it changed (LayoutUpdated, ItemsPropertiesUpdated). Given LABEL,
// it clicks the item drawn so (the Event "clicked") once the file READY_FILE.choose exists. An
// item without a menu is asked to show its own with ContextMenu. It prints one line for each step
// on standard output.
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
#include <QJsonObject>
#include <QTimer>
#include <cstdio>

#include "tests/menu/DbusmenuLabel.h"

namespace {

bool rightClicks = false;
QString clickLabel;  // the item of the drawn menu to click, if any
QString clickFile;   // there once the user clicks
QString chooseFile;  // there once the user chooses LABEL in the drawn menu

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

// One (ia{sv}av) node of a GetLayout answer and the nodes below it: the items a host draws, in
// order, each with its id, its label as drawn and whether a key is shown beside it.
void readLayout(const QDBusArgument& node, QJsonArray& items) {
    int id = 0;
    QVariantMap properties;
    node.beginStructure();
    node >> id >> properties;
    if (id != 0 && properties.value(QStringLiteral("type")).toString() != QLatin1String("separator") &&
        properties.value(QStringLiteral("visible"), true).toBool()) {
        const std::string label = properties.value(QStringLiteral("label")).toString().toStdString();
        items.append(QJsonObject{{QStringLiteral("id"), id},
                                 {QStringLiteral("label"), QString::fromStdString(ferrowave::test::dbusmenuDrawn(label))},
                                 {QStringLiteral("mnemonic"), ferrowave::test::dbusmenuMarksMnemonic(label)},
                                 {QStringLiteral("shortcut"), properties.contains(QStringLiteral("shortcut"))}});
    }
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        readLayout(child.variant().value<QDBusArgument>(), items);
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

// The item's menu as the host draws it while it is open.
class OpenMenu : public QObject {
    Q_OBJECT

public:
    OpenMenu(QString service, QString menu) : service_(std::move(service)), menu_(std::move(menu)) {
        if (clickLabel.isEmpty()) return;
        auto* wait = new QTimer(this);
        connect(wait, &QTimer::timeout, this, [this, wait] {
            if (!QFile::exists(chooseFile)) return;
            wait->stop();
            choose();
        });
        wait->start(100);
    }

    void draw() {
        const QDBusMessage layout = call(service_, menu_, dbusmenu_, QStringLiteral("GetLayout"), {0, -1, QStringList()});
        if (layout.type() == QDBusMessage::ErrorMessage || layout.arguments().size() != 2) {
            say(QStringLiteral("layout unreadable ") + layout.errorMessage());
            return;
        }
        items_ = QJsonArray();
        readLayout(layout.arguments().at(1).value<QDBusArgument>(), items_);
        say(QStringLiteral("layout ") + QString::fromUtf8(QJsonDocument(items_).toJson(QJsonDocument::Compact)));
    }

public Q_SLOTS:
    void updated(const QDBusMessage& signal) {
        say(QStringLiteral("updated ") + signal.member());
        draw();
    }

private:
    void choose() {
        for (const auto& item : items_) {
            if (item.toObject().value(QStringLiteral("label")).toString() != clickLabel) continue;
            const int id = item.toObject().value(QStringLiteral("id")).toInt();
            const QDBusMessage answer = call(service_, menu_, dbusmenu_, QStringLiteral("Event"),
                                             {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
            say(QStringLiteral("clicked %1 ").arg(id) +
                (answer.type() == QDBusMessage::ErrorMessage ? answer.errorMessage() : QStringLiteral("ok")));
            return;
        }
        say(QStringLiteral("no item ") + clickLabel);
    }

    const QString service_, menu_;
    const QString dbusmenu_ = QStringLiteral("com.canonical.dbusmenu");
    QJsonArray items_;
};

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
    const QString dbusmenu = QStringLiteral("com.canonical.dbusmenu");
    call(service, menu, dbusmenu, QStringLiteral("AboutToShow"), {0});
    auto* open = new OpenMenu(service, menu);
    QDBusConnection::sessionBus().connect(service, menu, dbusmenu, QStringLiteral("LayoutUpdated"), open,
                                          SLOT(updated(QDBusMessage)));
    QDBusConnection::sessionBus().connect(service, menu, dbusmenu, QStringLiteral("ItemsPropertiesUpdated"), open,
                                          SLOT(updated(QDBusMessage)));
    open->draw();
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
        auto* wait = new QTimer(this);
        connect(wait, &QTimer::timeout, this, [wait, service] {
            if (!QFile::exists(clickFile)) return;
            wait->deleteLater();
            rightClicks ? rightClick(service) : leftClick(service);
        });
        wait->start(100);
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
    const QStringList args = app.arguments();
    const QString click = args.size() >= 3 ? args.at(2) : QStringLiteral("left");
    if (args.size() < 2 || args.size() > 4 || (click != QLatin1String("left") && click != QLatin1String("right")) ||
        (args.size() == 4 && click != QLatin1String("right"))) {
        std::fprintf(stderr, "usage: status_notifier_host READY_FILE [left | right [LABEL]]\n");
        return 2;
    }
    rightClicks = click == QLatin1String("right");
    clickLabel = args.size() == 4 ? args.at(3) : QString();
    clickFile = args.at(1) + QStringLiteral(".click");
    chooseFile = args.at(1) + QStringLiteral(".choose");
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
    QFile ready(args.at(1));
    if (!ready.open(QIODevice::WriteOnly)) return 1;
    ready.close();
    return app.exec();
}

#include "status_notifier_host.moc"
