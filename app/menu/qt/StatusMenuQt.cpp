#include "app/menu/qt/StatusMenuQt.h"

#include <QApplication>
#include <thread>

#include "platform/executor/MainExecutor.h"

namespace ferrowave {

StatusMenuQt::StatusMenuQt(bool scannerRunning, std::function<Json()> scan) : model_(scannerRunning, std::move(scan)) {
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
    QAction* quit = menu_.addAction(QStringLiteral("Quit Ferrowave"));
    QObject::connect(quit, &QAction::triggered, [] { QApplication::quit(); });
    QObject::connect(&menu_, &QMenu::aboutToShow, [this] { refresh(); });
    refresh();
}

void StatusMenuQt::refresh() {
    scannerItem_->setText(QString::fromStdString(model_.scannerLine()));
    scanItem_->setText(scanning_ ? QStringLiteral("Scanning…") : QStringLiteral("Scan now"));
    scanItem_->setEnabled(!scanning_);
}

}  // namespace ferrowave
