#include "app/menu/qt/StatusMenuQt.h"

#include <thread>

#include "platform/executor/MainExecutor.h"

namespace ferrowave {

StatusMenuQt::StatusMenuQt(bool scannerRunning, std::uint16_t port, std::function<Json()> scan, std::function<void()> quit)
    : model_(scannerRunning, port, std::move(scan)) {
    scannerItem_ = menu_.addAction(QString());
    scannerItem_->setEnabled(false);
    menu_.addSeparator();
    scanItem_ = menu_.addAction(QStringLiteral("Scan now"));
    QObject::connect(scanItem_, &QAction::triggered, [this] {
        if (scanning_) return;
        scanning_ = true;
        refresh();
        // The scan blocks for as long as the radio takes, so it runs off the main thread.
        std::thread([this] {
            model_.scanNow();
            mainExecutor().post([this] {
                scanning_ = false;
                refresh();
            });
        }).detach();
    });
    menu_.addSeparator();
    QAction* quitItem = menu_.addAction(QStringLiteral("Quit Ferrowave"));
    QObject::connect(quitItem, &QAction::triggered, [quit = std::move(quit)] { quit(); });
    QObject::connect(&menu_, &QMenu::aboutToShow, [this] { refresh(); });
    refresh();
}

void StatusMenuQt::refresh() {
    scannerItem_->setText(QString::fromStdString(model_.scannerLine()));
    scanItem_->setText(scanning_ ? QStringLiteral("Scanning…") : QStringLiteral("Scan now"));
    scanItem_->setEnabled(!scanning_);
}

}  // namespace ferrowave
