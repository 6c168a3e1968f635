#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QInputDialog>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QUrl>

#include "app/menu/qt/StatusMenuQt.h"

namespace ferrowave {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

class QtMenuPlatform final : public MenuPlatform {
public:
    void alert(const std::string& message, const std::string& informative) override {
        QMessageBox box;
        box.setText(q(message));
        box.setInformativeText(q(informative));
        box.exec();
    }

    std::optional<std::string> askCode(const std::string& message, const std::string& informative,
                                       const std::string& placeholder, int width) override {
        QMessageBox box;
        box.setText(q(message));
        box.setInformativeText(q(informative));
        QLineEdit field;
        field.setPlaceholderText(q(placeholder));
        field.setFixedSize(width, 24);
        box.layout()->addWidget(&field);
        QPushButton* pair = box.addButton(QStringLiteral("Pair"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        box.setDefaultButton(pair);
        box.exec();
        if (box.clickedButton() != pair) return std::nullopt;
        return field.text().toStdString();
    }

    bool confirm(const std::string& message, const std::string& informative, const std::string& accept,
                 const std::string& reject) override {
        QMessageBox box;
        box.setText(q(message));
        box.setInformativeText(q(informative));
        QPushButton* first = box.addButton(q(accept), QMessageBox::AcceptRole);
        box.addButton(q(reject), QMessageBox::RejectRole);
        box.exec();
        return box.clickedButton() == first;
    }

    void about(const std::string& name, const std::string& version, const std::string& build,
               const std::string& credits) override {
        QString text = q(name);
        if (!version.empty()) text += QStringLiteral(" ") + q(version);
        if (!build.empty()) text += QStringLiteral(" (") + q(build) + QStringLiteral(")");
        QMessageBox box;
        box.setWindowTitle(QStringLiteral("About Ferrowave"));
        box.setText(text);
        box.setInformativeText(q(credits));
        box.raise();
        box.activateWindow();
        box.exec();
    }

    bool open(const std::string& url) override {
        QUrl target = url.rfind("/", 0) == 0 ? QUrl::fromLocalFile(q(url)) : QUrl(q(url), QUrl::StrictMode);
        if (!target.isValid()) return false;
        if (QDesktopServices::openUrl(target)) return true;
        // Headless platforms cannot open links themselves; the desktop's opener still can. The
        // link is one argument, never a shell line.
        return QProcess::startDetached(QStringLiteral("xdg-open"), {target.toString(QUrl::FullyEncoded)});
    }

    void copy(const std::string& text) override {
        QClipboard* board = QApplication::clipboard();
        board->clear();
        board->setText(q(text));
    }
};

}  // namespace

std::shared_ptr<MenuPlatform> makeQtMenuPlatform() { return std::make_shared<QtMenuPlatform>(); }

}  // namespace ferrowave
