#pragma once
#include <QMenu>
#include <QPointer>
#include <memory>

#include "app/menu/StatusMenu.h"

namespace ferrowave {

// The menu of the tray icon, drawn with Qt from the StatusMenu's lines.
class StatusMenuQt {
public:
    // `quit` runs for "Quit Ferrowave": the application's one quit path, never the toolkit's own.
    StatusMenuQt(bool scannerRunning, std::uint16_t port, std::function<Json()> scan, std::function<void()> quit);
    QMenu* menu() { return &menu_; }
    // Recomputes every line from the current state. Main thread only.
    void refresh();
    void refreshRemoteNote() { refresh(); }

private:
    StatusMenu model_;
    QMenu menu_;
    QAction* scannerItem_ = nullptr;
    QAction* scanItem_ = nullptr;
    bool scanning_ = false;
};

}  // namespace ferrowave
