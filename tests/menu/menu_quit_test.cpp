// The tray menu's "Quit Ferrowave" goes through the application's one quit path, which waits while
// a recording holds the radio.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>
#include <cstdlib>

#include "app/menu/QuitRequest.h"
#include "app/menu/qt/StatusMenuQt.h"

namespace ferrowave {
namespace {

QApplication& application() {
    static int argc = 1;
    static char name[] = "menu_quit_test";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: at exit Qt's own statics (the keyboard device a key event made) may be
    // gone before it.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

QAction* actionNamed(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    return nullptr;
}

// A capture controller as far as a quit goes: busy or not, and the termination it was asked for.
struct FakeRadio {
    bool busy = false;
    int terminationsBegun = 0;
    std::function<void()> whenFree;

    QuitRequest::Radio radio() {
        return {[this] { return busy; },
                [this](std::function<void()> done) {
                    ++terminationsBegun;
                    whenFree = std::move(done);
                }};
    }
};

TEST(MenuQuit, QuitFromTheMenuWaitsWhileARecordingHoldsTheRadio) {
    QApplication& app = application();
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "recording" : "idle");
        FakeRadio radio{busy};
        int terminated = 0;
        QuitRequest quit(radio.radio(), [&] { ++terminated; });
        StatusMenuQt menu(true, 7099, [] { return Json::object(); }, [&] { quit.request(); });
        QAction* item = actionNamed(menu.menu(), QStringLiteral("Quit Ferrowave"));
        ASSERT_NE(item, nullptr);

        // Clicked twice inside the running event loop; a quit of the toolkit's own would end the
        // loop with 0 before the loop's own end with 42 is reached.
        QTimer::singleShot(0, [&] {
            item->trigger();
            item->trigger();
            QTimer::singleShot(0, [] { QCoreApplication::exit(42); });
        });
        EXPECT_EQ(app.exec(), 42);

        if (busy) {
            EXPECT_EQ(radio.terminationsBegun, 1);
            EXPECT_EQ(terminated, 0);
            ASSERT_TRUE(radio.whenFree);
            radio.whenFree();  // the recording has ended and Wi-Fi is back
        } else {
            EXPECT_EQ(radio.terminationsBegun, 0);
        }
        EXPECT_EQ(terminated, 1);
    }
}

// A popup menu is no window that Qt's shortcuts reach: the "Q" drawn beside "Quit Ferrowave", and
// Ctrl+Q, the quit key of Linux desktops, are taken by the open menu itself, also while one of its
// submenus is open, and no other key quits.
TEST(MenuQuit, TheShownKeyQuitsWhileTheMenuIsOpen) {
    application();
    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool inSubmenu;
        int quits;
    } cases[] = {
        {"q", Qt::Key_Q, Qt::NoModifier, false, 1},
        {"q in a submenu", Qt::Key_Q, Qt::NoModifier, true, 1},
        {"another letter", Qt::Key_W, Qt::NoModifier, false, 0},
        {"q with Alt", Qt::Key_Q, Qt::AltModifier, false, 0},
        {"Ctrl+Q", Qt::Key_Q, Qt::ControlModifier, false, 1},
        {"Ctrl+Q in a submenu", Qt::Key_Q, Qt::ControlModifier, true, 1},
        {"Ctrl+W", Qt::Key_W, Qt::ControlModifier, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int quits = 0;
        StatusMenuQt menu(true, 7099, [] { return Json::object(); }, [&] { ++quits; });
        QAction* quit = actionNamed(menu.menu(), QStringLiteral("Quit Ferrowave"));
        ASSERT_NE(quit, nullptr);
        EXPECT_EQ(quit->shortcut().toString(), QStringLiteral("Q"));
        menu.menu()->popup(QPoint(0, 0));
        QMenu* open = menu.menu();
        if (c.inSubmenu) {
            open = menu.item("tessalyItem")->menu();
            ASSERT_NE(open, nullptr);
            open->popup(QPoint(10, 10));
        }
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, QKeySequence(c.key).toString().toLower());
        QApplication::sendEvent(open, &press);
        EXPECT_EQ(quits, c.quits);
        // A key that quits closes the menu as a click on the item does.
        EXPECT_EQ(menu.menu()->isVisible(), c.quits == 0);
        menu.menu()->hide();
    }
}

// Either key quits through the same path as the item: during a recording the program waits for
// the radio before it ends.
TEST(MenuQuit, TheQuitKeysWaitWhileARecordingHoldsTheRadio) {
    application();
    for (Qt::KeyboardModifiers modifiers : {Qt::KeyboardModifiers(Qt::NoModifier), Qt::KeyboardModifiers(Qt::ControlModifier)}) {
        SCOPED_TRACE(modifiers == Qt::NoModifier ? "q" : "Ctrl+Q");
        FakeRadio radio{true};
        int terminated = 0;
        QuitRequest quit(radio.radio(), [&] { ++terminated; });
        StatusMenuQt menu(true, 7099, [] { return Json::object(); }, [&] { quit.request(); });
        menu.menu()->popup(QPoint(0, 0));
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Q, modifiers, QStringLiteral("q"));
        QApplication::sendEvent(menu.menu(), &press);
        EXPECT_EQ(radio.terminationsBegun, 1);
        EXPECT_EQ(terminated, 0);
        ASSERT_TRUE(radio.whenFree);
        radio.whenFree();
        EXPECT_EQ(terminated, 1);
    }
}

}  // namespace
}  // namespace ferrowave
