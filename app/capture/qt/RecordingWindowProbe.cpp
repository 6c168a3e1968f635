// The test setting FERROWAVE_TEST_WINDOW_PROBE: a Unix socket on which a test drives the real
// recording window of the real program and reads it back through Qt's object tree. One command
// a line, one JSON answer a line:
//   open            shows the window as the menu would
//   dump <png>      answers the window's named widgets and saves a screenshot of the screen
//   click <name>    presses the named button of the window or of its confirmation
//   close           closes the window as its close button would
// Nothing listens unless the setting is given; it is announced on standard error.
#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <cstdio>
#include <cstdlib>

#include "app/capture/qt/RecordingWindow.h"

namespace ferrowave {

namespace {

// The longest command line read at once; a connection that holds more than this without a complete
// line is aborted.
constexpr qint64 kMaxCommandBytes = 4096;

std::string s(const QString& text) { return text.toStdString(); }

// Every widget reports its class, visibility and enabled state; buttons and labels add their text,
// labels add whether the mouse can select it, combo boxes add their items and current text, and
// progress bars add their value and maximum.
Json describe(QWidget* w) {
    Json out{{"class", w->metaObject()->className()}, {"visible", w->isVisible()}, {"enabled", w->isEnabled()}};
    if (auto* b = qobject_cast<QAbstractButton*>(w)) out["text"] = s(b->text());
    if (auto* l = qobject_cast<QLabel*>(w)) {
        out["text"] = s(l->text());
        out["selectable"] = (l->textInteractionFlags() & Qt::TextSelectableByMouse) != 0;
    }
    if (auto* c = qobject_cast<QComboBox*>(w)) {
        Json items = Json::array();
        for (int i = 0; i < c->count(); ++i) items.push_back(s(c->itemText(i)));
        out["items"] = items;
        out["text"] = s(c->currentText());
    }
    if (auto* p = qobject_cast<QProgressBar*>(w)) {
        out["value"] = p->value();
        out["maximum"] = p->maximum();
    }
    return out;
}

// findChildren searches all descendants, not only direct children. Unnamed widgets and Qt's own
// qt_-prefixed ones are left out; when two widgets share a name, the one found later replaces the
// earlier.
Json named(QWidget* root) {
    Json out = Json::object();
    for (QWidget* w : root->findChildren<QWidget*>())
        if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_"))) out[s(w->objectName())] = describe(w);
    return out;
}

// The repaints and processEvents bring the widgets up to date before they are read and the screen
// is grabbed.
Json dump(RecordingWindow& window, const QString& png) {
    QWidget* frame = window.widget();
    frame->repaint();
    if (QMessageBox* sheet = window.sheet()) sheet->repaint();
    QCoreApplication::processEvents();
    Json out{{"title", s(frame->windowTitle())},
             {"visible", frame->isVisible()},
             {"helperTimer", window.helperTimerRunning()},
             {"widgets", named(frame)},
             {"sheet", nullptr}};
    // A confirmation is reported only while it is visible; otherwise sheet stays null.
    if (QMessageBox* sheet = window.sheet(); sheet != nullptr && sheet->isVisible()) {
        out["sheet"] = Json{{"text", s(sheet->text())},
                            {"informativeText", s(sheet->informativeText())},
                            {"windowModal", sheet->windowModality() == Qt::WindowModal},
                            {"parentIsWindow", sheet->parentWidget() == frame},
                            {"widgets", named(sheet)}};
    }
    bool saved = false;
    // Grabbing window 0 captures the whole primary screen, so the window and its confirmation both
    // show when they are on it. screenshot is false when there is no screen or the save fails.
    if (QScreen* screen = QGuiApplication::primaryScreen()) saved = screen->grabWindow(0).save(png, "PNG");
    out["screenshot"] = saved;
    return out;
}

Json run(RecordingWindow& window, CaptureController& controller, const QString& line) {
    // The command is the text before the first space and the argument is everything after it:
    // "dump /tmp/a b.png" gives command "dump" and argument "/tmp/a b.png".
    const QString command = line.section(QLatin1Char(' '), 0, 0);
    const QString argument = line.section(QLatin1Char(' '), 1);
    if (command == QLatin1String("open")) {
        controller.showWindow();
        return Json{{"ok", true}};
    }
    // dump and click with no argument fall through to "unknown command".
    if (command == QLatin1String("dump") && !argument.isEmpty()) return dump(window, argument);
    if (command == QLatin1String("close")) {
        window.widget()->close();
        return Json{{"ok", true}};
    }
    if (command == QLatin1String("click") && !argument.isEmpty()) {
        // The window's buttons are searched first, then the confirmation's; a hidden or disabled
        // button is refused, as a person could not press it.
        QAbstractButton* button = window.widget()->findChild<QAbstractButton*>(argument);
        if (button == nullptr && window.sheet() != nullptr) button = window.sheet()->findChild<QAbstractButton*>(argument);
        if (button == nullptr || !button->isVisible() || !button->isEnabled())
            return Json{{"ok", false}, {"error", "no such visible, enabled button"}};
        button->click();
        return Json{{"ok", true}};
    }
    return Json{{"ok", false}, {"error", "unknown command"}};
}

// The server lives as long as the application object. UserAccessOption limits the socket to the
// current user. The weak pointer keeps the probe from holding the window alive; once the window is
// gone, every command answers "no window". The controller is captured by reference and must
// outlive the server.
void startProbe(const std::shared_ptr<RecordingWindow>& window, CaptureController& controller, const QString& path) {
    auto* server = new QLocalServer(QCoreApplication::instance());
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        std::fprintf(stderr, "Ferrowave: the window probe cannot listen on %s\n", path.toLocal8Bit().constData());
        return;
    }
    std::fprintf(stderr, "Ferrowave: test setting: window probe on %s\n", path.toLocal8Bit().constData());
    std::weak_ptr<RecordingWindow> weak = window;
    QObject::connect(server, &QLocalServer::newConnection, server, [server, weak, &controller] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            // Each connection deletes its socket when it disconnects.
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, weak, &controller] {
                while (socket->canReadLine()) {
                    const QString line = QString::fromUtf8(socket->readLine(kMaxCommandBytes)).trimmed();
                    auto w = weak.lock();
                    Json answer = w ? run(*w, controller, line) : Json{{"ok", false}, {"error", "no window"}};
                    socket->write(QByteArray::fromStdString(answer.dump() + "\n"));
                }
                // After all complete lines are answered, a partial line longer than the limit ends
                // the connection.
                if (!socket->canReadLine() && socket->bytesAvailable() > kMaxCommandBytes) socket->abort();
            });
        }
    });
}

}  // namespace

void installRecordingWindow(CaptureController& controller) {
    auto window = std::make_shared<RecordingWindow>(controller);
    controller.setWindow(window);
    const char* probe = std::getenv("FERROWAVE_TEST_WINDOW_PROBE");
    // The probe starts only when the variable is set and not empty.
    if (probe != nullptr && *probe != '\0') startProbe(window, controller, QString::fromLocal8Bit(probe));
}

}  // namespace ferrowave
