/*
 * Publishes a Qt menu over D-Bus using the dbusmenu protocol, so that a desktop panel can draw it
 * and click its items. The constructor flattens the QMenu tree once into nodes_, where an id is an
 * index, and records every node's properties in sent_ as the baseline. handleMessage answers panel
 * calls from that table, and sync compares fresh properties against sent_ and emits change signals
 * only after serve has succeeded. Clicks are queued back to the event loop so the reply goes out
 * first. The set of ids is fixed at construction; later changes reach panels only as property
 * changes of existing actions.
 */
#include "app/menu/qt/DbusMenuServer.h"

#include <QAction>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QMenu>
#include <QPointer>

#include "app/menu/MenuModel.h"

namespace ferrowave::dbusmenu {

// The protocol's structures: an item's properties (ia{sv}), the names of properties an item no
// longer has (ias), and a node of the layout with its children, each in a variant ((ia{sv}av)).
struct ItemProperties {
    int id = 0;
    QVariantMap properties;
};
struct ItemPropertyNames {
    int id = 0;
    QStringList names;
};
// Each entry in children is already a QVariant holding a LayoutNode, which the writer wraps in one
// D-Bus variant per child.
struct LayoutNode {
    int id = 0;
    QVariantMap properties;
    QVariantList children;  // LayoutNode each
};

// Each writer has a matching reader because qDBusRegisterMetaType needs streaming in both
// directions.
QDBusArgument& operator<<(QDBusArgument& out, const ItemProperties& item) {
    out.beginStructure();
    out << item.id << item.properties;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, ItemProperties& item) {
    in.beginStructure();
    in >> item.id >> item.properties;
    in.endStructure();
    return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const ItemPropertyNames& item) {
    out.beginStructure();
    out << item.id << item.names;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, ItemPropertyNames& item) {
    in.beginStructure();
    in >> item.id >> item.names;
    in.endStructure();
    return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const LayoutNode& node) {
    out.beginStructure();
    out << node.id << node.properties;
    // Children go out as an array of variants, and each carries its own (ia{sv}av) inside. A leaf
    // still gets an empty av array.
    out.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const QVariant& child : node.children) out << QDBusVariant(child);
    out.endArray();
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, LayoutNode& node) {
    in.beginStructure();
    in >> node.id >> node.properties;
    in.beginArray();
    // The list is cleared first, so reading into a reused node does not append to old children.
    node.children.clear();
    while (!in.atEnd()) {
        QDBusVariant child;
        in >> child;
        node.children << child.variant();
    }
    in.endArray();
    in.endStructure();
    return in;
}

}  // namespace ferrowave::dbusmenu

// Q_DECLARE_METATYPE must sit at global scope. It lets these types travel inside QVariant, which
// the replies and the layout children rely on.
Q_DECLARE_METATYPE(ferrowave::dbusmenu::ItemProperties)
Q_DECLARE_METATYPE(ferrowave::dbusmenu::ItemPropertyNames)
Q_DECLARE_METATYPE(ferrowave::dbusmenu::LayoutNode)

namespace ferrowave {

namespace {

using namespace dbusmenu;

const QString kInterface = QStringLiteral("com.canonical.dbusmenu");

// The menu's own properties as the protocol has them: version 3, drawn left to right, in its
// normal state, with icons from the desktop's theme alone.
QVariantMap menuProperties() {
    // 3u is unsigned so that it marshals as the "u" type the introspection declares; IconThemePath
    // is an empty "as".
    return {{QStringLiteral("Version"), 3u},
            {QStringLiteral("TextDirection"), QStringLiteral("ltr")},
            {QStringLiteral("Status"), QStringLiteral("normal")},
            {QStringLiteral("IconThemePath"), QStringList()}};
}

// The properties a panel asked for (all where it named none).
QVariantMap only(const QVariantMap& all, const QStringList& names) {
    // For example, names {"label", "x"} on an item with label and enabled give just label; unknown
    // names are dropped without error.
    if (names.isEmpty()) return all;
    QVariantMap some;
    for (const QString& name : names)
        if (all.contains(name)) some[name] = all[name];
    return some;
}

}  // namespace

DbusMenuServer::DbusMenuServer(QMenu* menu, std::function<std::string(const QAction*)> title,
                               std::function<void()> aboutToShow)
    : title_(std::move(title)), aboutToShow_(std::move(aboutToShow)) {
    // The structs and the lists used in replies are registered before any message is marshalled.
    // LayoutNode needs no list form because its children travel as variants.
    qDBusRegisterMetaType<ItemProperties>();
    qDBusRegisterMetaType<QList<ItemProperties>>();
    qDBusRegisterMetaType<ItemPropertyNames>();
    qDBusRegisterMetaType<QList<ItemPropertyNames>>();
    qDBusRegisterMetaType<LayoutNode>();
    // Entry 0 is the root: it has no action, and add hangs the top-level items under it.
    nodes_.push_back({});
    add(0, menu);
    // This baseline lets the first sync report only real changes, not every item.
    for (std::size_t id = 0; id < nodes_.size(); ++id) sent_.push_back(properties(static_cast<int>(id)));
}

// Assigns ids in depth-first pre-order. For example, a menu [A, B with submenu C, D] gives A=1,
// B=2, C=3 and D=4.
void DbusMenuServer::add(int parent, QMenu* menu) {
    for (QAction* action : menu->actions()) {
        const int id = static_cast<int>(nodes_.size());
        nodes_.push_back({action, {}});
        // The parent is reached by index after push_back rather than through a held reference,
        // because push_back may reallocate nodes_.
        nodes_[parent].children.push_back(id);
        if (action->menu()) add(id, action->menu());
    }
}

bool DbusMenuServer::serve(QDBusConnection connection, const QString& path) {
    // SingleNode makes this object answer only the exact path. On failure, path_ stays empty, so
    // sync keeps sent_ current but signals nothing.
    if (!connection.registerVirtualObject(path, this, QDBusConnection::SingleNode)) return false;
    connection_ = connection;
    path_ = path;
    return true;
}

QVariantMap DbusMenuServer::properties(int id) const {
    const Node& node = nodes_[id];
    QVariantMap p;
    // Any node with children, the root included, is marked as opening a submenu.
    if (!node.children.empty()) p[QStringLiteral("children-display")] = QStringLiteral("submenu");
    if (!node.action) return p;
    const QAction* action = node.action;
    // A hidden item stays in the layout with visible false instead of being left out.
    p[QStringLiteral("visible")] = action->isVisible();
    if (action->isSeparator()) {
        p[QStringLiteral("type")] = QStringLiteral("separator");
        return p;
    }
    p[QStringLiteral("label")] = QString::fromStdString(dbusmenuLabel(title_(action)));
    p[QStringLiteral("enabled")] = action->isEnabled();
    if (action->isCheckable()) {
        p[QStringLiteral("toggle-type")] = QStringLiteral("checkmark");
        // toggle-state is 1 when checked and 0 when not.
        p[QStringLiteral("toggle-state")] = action->isChecked() ? 1 : 0;
    }
    return p;
}

QVariant DbusMenuServer::layout(int id, int depth, const QStringList& names) const {
    LayoutNode node{id, only(properties(id), names), {}};
    // Depth 0 returns the node alone, a positive depth counts levels down, and a negative depth
    // passes down unchanged and means the whole subtree. For example, depth 1 from the root gives
    // the top-level items without their submenus' items.
    if (depth != 0)
        for (int child : nodes_[id].children) node.children << layout(child, depth < 0 ? depth : depth - 1, names);
    return QVariant::fromValue(node);
}

void DbusMenuServer::sync() {
    bool layoutChanged = false;
    QList<ItemProperties> changed;
    // The scan starts at 1 because the root's properties depend only on its children, which never
    // change after construction.
    for (std::size_t id = 1; id < nodes_.size(); ++id) {
        QVariantMap now = properties(static_cast<int>(id));
        if (now == sent_[id]) continue;
        // An item shown or hidden is a change of what the menu holds, which panels take from
        // the layout.
        if (now.value(QStringLiteral("visible")) != sent_[id].value(QStringLiteral("visible"))) layoutChanged = true;
        changed << ItemProperties{static_cast<int>(id), now};
        // Only items that differ get a new snapshot and an entry in the signal.
        sent_[id] = std::move(now);
    }
    // Before serve, sent_ still advances and revision_ stays put, so nothing pending is replayed
    // after a later serve.
    if (path_.isEmpty()) return;
    // LayoutUpdated carries the new revision and parent 0, telling panels to refetch from the
    // root; it goes out before the property update.
    if (layoutChanged) emitSignal(QStringLiteral("LayoutUpdated"), {++revision_, 0});
    if (!changed.isEmpty())
        emitSignal(QStringLiteral("ItemsPropertiesUpdated"),
                   {QVariant::fromValue(changed), QVariant::fromValue(QList<ItemPropertyNames>())});
}

void DbusMenuServer::emitSignal(const QString& name, const QVariantList& arguments) {
    QDBusMessage signal = QDBusMessage::createSignal(path_, kInterface, name);
    signal.setArguments(arguments);
    connection_.send(signal);
}

void DbusMenuServer::click(int id) {
    // After the answer has gone out: the item's work may take a while or quit the program.
    QPointer<QAction> action = nodes_[id].action;
    QMetaObject::invokeMethod(
        this,
        [action] {
            // As a click in the program's own menu, which acts only on an item that is there and
            // enabled.
            if (action && action->isVisible() && action->isEnabled() && !action->menu()) action->trigger();
        },
        Qt::QueuedConnection);
}

bool DbusMenuServer::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    // Each method is matched on both member and signature. A known name with an unexpected
    // signature falls through to return false, leaving the message unhandled here.
    const QString member = message.member(), signature = message.signature();
    const QVariantList args = message.arguments();
    // The check rejects negative ids and ids past the table, which would otherwise index nodes_
    // out of range.
    const auto known = [this](int id) { return id >= 0 && static_cast<std::size_t>(id) < nodes_.size(); };
    const auto invalid = [&](const QString& why) {
        return message.createErrorReply(QDBusError::InvalidArgs, why);
    };
    QDBusMessage reply;
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
        const QVariantMap all = menuProperties();
        if (member == QLatin1String("Get") && signature == QLatin1String("ss")) {
            // Get answers only for the dbusmenu interface; any other interface name reads as "no
            // such property".
            const QVariant value = args.at(0).toString() == kInterface ? all.value(args.at(1).toString()) : QVariant();
            reply = value.isValid() ? message.createReply(QVariant::fromValue(QDBusVariant(value)))
                                    : invalid(QStringLiteral("no such property"));
        } else if (member == QLatin1String("GetAll") && signature == QLatin1String("s")) {
            // GetAll for another interface returns an empty map rather than an error.
            reply = message.createReply(args.at(0).toString() == kInterface ? all : QVariantMap());
        } else if (member == QLatin1String("Set")) {
            // Set is refused whatever its arguments.
            reply = message.createErrorReply(QDBusError::PropertyReadOnly, QStringLiteral("the menu's properties are read-only"));
        } else {
            return false;
        }
    } else if (message.interface().isEmpty() || message.interface() == kInterface) {
        if (member == QLatin1String("GetLayout") && signature == QLatin1String("iias")) {
            const int parent = args.at(0).toInt();
            // The reply carries two values, the current revision and the tree; an unknown parent
            // gets InvalidArgs instead.
            reply = known(parent) ? message.createReply({revision_, layout(parent, args.at(1).toInt(), args.at(2).toStringList())})
                                  : invalid(QStringLiteral("no such item"));
        } else if (member == QLatin1String("GetGroupProperties") && signature == QLatin1String("aias")) {
            QList<int> ids = qdbus_cast<QList<int>>(args.at(0));
            // An empty id list asks for every item, the root included.
            if (ids.isEmpty())
                for (std::size_t id = 0; id < nodes_.size(); ++id) ids << static_cast<int>(id);
            QList<ItemProperties> found;
            for (int id : ids)
                if (known(id)) found << ItemProperties{id, only(properties(id), args.at(1).toStringList())};
            reply = message.createReply(QVariant::fromValue(found));
        } else if (member == QLatin1String("GetProperty") && signature == QLatin1String("is")) {
            const int id = args.at(0).toInt();
            // A known item that lacks the property gets the same InvalidArgs reply as an unknown
            // item.
            const QVariant value = known(id) ? properties(id).value(args.at(1).toString()) : QVariant();
            reply = value.isValid() ? message.createReply(QVariant::fromValue(QDBusVariant(value)))
                                    : invalid(QStringLiteral("no such item or property"));
        } else if (member == QLatin1String("Event") && signature == QLatin1String("isvu")) {
            const int id = args.at(0).toInt();
            if (!known(id)) {
                reply = invalid(QStringLiteral("no such item"));
            } else {
                reply = message.createReply();
                // Only "clicked" acts. Other events are acknowledged and ignored, and click queues
                // its work so this reply is sent first.
                if (args.at(1).toString() == QLatin1String("clicked")) click(id);
            }
        } else if (member == QLatin1String("EventGroup") && signature == QLatin1String("a(isvu)")) {
            const QDBusArgument events = args.at(0).value<QDBusArgument>();
            QList<int> unknown;
            events.beginArray();
            while (!events.atEnd()) {
                int id = 0;
                QString event;
                QDBusVariant data;
                uint timestamp = 0;
                events.beginStructure();
                // data and timestamp are read only to step past them in each (isvu) entry.
                events >> id >> event >> data >> timestamp;
                events.endStructure();
                if (!known(id))
                    unknown << id;
                else if (event == QLatin1String("clicked"))
                    click(id);
            }
            events.endArray();
            // Valid events are still handled, and the reply lists just the ids that were unknown.
            reply = message.createReply(QVariant::fromValue(unknown));
        } else if (member == QLatin1String("AboutToShow") && signature == QLatin1String("i")) {
            // The menu is brought up to date now, and any change is announced before the answer.
            aboutToShow_();
            // needUpdate is false because any change has already been signalled.
            reply = message.createReply(false);
        } else if (member == QLatin1String("AboutToShowGroup") && signature == QLatin1String("ai")) {
            // aboutToShow_ runs once for the whole group whatever ids are named; both returned
            // lists are empty, so no id is reported as needing an update or as unknown.
            aboutToShow_();
            reply = message.createReply({QVariant::fromValue(QList<int>()), QVariant::fromValue(QList<int>())});
        } else {
            return false;
        }
    } else {
        return false;
    }
    // Every handled branch leaves a reply here, and all of them share this one send.
    connection.send(reply);
    return true;
}

// The path is ignored because the object is registered as a single node; the XML describes only
// the dbusmenu interface that handleMessage dispatches.
QString DbusMenuServer::introspect(const QString&) const {
    return QStringLiteral(R"xml(<interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
    <arg type="i" name="parentId" direction="in"/>
    <arg type="i" name="recursionDepth" direction="in"/>
    <arg type="as" name="propertyNames" direction="in"/>
    <arg type="u" name="revision" direction="out"/>
    <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
    <arg type="ai" name="ids" direction="in"/>
    <arg type="as" name="propertyNames" direction="in"/>
    <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
    <arg type="i" name="id" direction="in"/>
    <arg type="s" name="name" direction="in"/>
    <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
    <arg type="i" name="id" direction="in"/>
    <arg type="s" name="eventId" direction="in"/>
    <arg type="v" name="data" direction="in"/>
    <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
    <arg type="a(isvu)" name="events" direction="in"/>
    <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
    <arg type="i" name="id" direction="in"/>
    <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
    <arg type="ai" name="ids" direction="in"/>
    <arg type="ai" name="updatesNeeded" direction="out"/>
    <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
    <arg type="a(ia{sv})" name="updatedProps" direction="out"/>
    <arg type="a(ias)" name="removedProps" direction="out"/>
  </signal>
  <signal name="LayoutUpdated">
    <arg type="u" name="revision" direction="out"/>
    <arg type="i" name="parent" direction="out"/>
  </signal>
  <signal name="ItemActivationRequested">
    <arg type="i" name="id" direction="out"/>
    <arg type="u" name="timestamp" direction="out"/>
  </signal>
</interface>
)xml");
}

}  // namespace ferrowave
