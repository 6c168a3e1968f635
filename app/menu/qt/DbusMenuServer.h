#pragma once
// The status menu as StatusNotifier panels draw it: served over D-Bus by the com.canonical.dbusmenu
// protocol (version 3) from the program's own menu, rather than by Qt's export. Qt 6.4 exports an
// item's text with its first "&" turned into dbusmenu's mnemonic mark and every "_" left as it
// is, which no text can make draw every name right (a panel draws each "__" of a label that
// marks a mnemonic as a mark of its own on Xfce). Here every label is the item's title with each
// "_" doubled (dbusmenuLabel), "&" is itself and no mnemonic is ever marked; no keys are shown,
// since the panel's menu cannot act on them.
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QVariantMap>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QAction;
class QMenu;

namespace ferrowave {

class DbusMenuServer : public QDBusVirtualObject {
public:
    // `menu`'s items (and those of its submenus, which it must never gain or lose) are served;
    // `title` gives an item's title; `aboutToShow` brings the menu up to date when a panel is
    // about to draw it.
    DbusMenuServer(QMenu* menu, std::function<std::string(const QAction*)> title, std::function<void()> aboutToShow);

    // Serves the menu at `path` on `connection`; false if something else is there already.
    bool serve(QDBusConnection connection, const QString& path);
    // Tells the panels what changed since the last call: a shown or hidden item changes the
    // layout (LayoutUpdated), a new label, enabled or checked state the item's properties
    // (ItemsPropertiesUpdated). Call after each change of the menu.
    void sync();

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    struct Node {
        QAction* action = nullptr;  // none for the root
        std::vector<int> children;
    };
    void add(int parent, QMenu* menu);
    QVariantMap properties(int id) const;
    QVariant layout(int id, int depth, const QStringList& names) const;
    void emitSignal(const QString& name, const QVariantList& arguments);
    void click(int id);

    std::vector<Node> nodes_;  // by id; 0 is the root
    std::function<std::string(const QAction*)> title_;
    std::function<void()> aboutToShow_;
    std::vector<QVariantMap> sent_;  // the properties as the panels last learnt them
    uint revision_ = 1;
    QDBusConnection connection_{QString()};
    QString path_;
};

}  // namespace ferrowave
