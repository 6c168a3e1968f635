#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <map>

#include "app/menu/qt/StatusMenuQt.h"

namespace ferrowave {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The action waits for the dialog's answer, but the dialog is modal to no window of the program:
// an application-modal one would keep the tray's menu shut, and with it Quit, until it is closed.
int ask(QDialog& dialog) {
    dialog.setWindowModality(Qt::WindowModal);
    return dialog.exec();
}

class QtMenuPlatform final : public MenuPlatform {
    // The dialogs that the menu's items open and that are still up, by title. The menu stays
    // usable while one is up, so its item can be chosen again: that brings the open dialog to the
    // front rather than opening a second one over it.
    std::map<std::string, QPointer<QDialog>> open_;

    bool raiseOpen(const std::string& title) {
        auto found = open_.find(title);
        if (found == open_.end() || !found->second || !found->second->isVisible()) return false;
        found->second->raise();
        found->second->activateWindow();
        return true;
    }
    // Runs `dialog` as the one open dialog of that title.
    int askOnce(const std::string& title, QDialog& dialog) {
        open_[title] = &dialog;
        return ask(dialog);
    }

public:
    void alert(const std::string& message, const std::string& informative) override {
        QMessageBox box;
        box.setText(q(message));
        box.setInformativeText(q(informative));
        ask(box);
    }

    std::optional<std::string> askCode(const std::string& message, const std::string& informative,
                                       const std::string& placeholder, int width) override {
        // The prompt already up gives its answer when it closes.
        if (raiseOpen(message)) return std::nullopt;
        CodePrompt prompt = makeCodePrompt(message, informative, placeholder, width);
        if (askOnce(message, *prompt.dialog) != QDialog::Accepted) return std::nullopt;
        return prompt.field->text().toStdString();
    }

    bool confirm(const std::string& message, const std::string& informative, const std::string& accept,
                 const std::string& reject) override {
        QMessageBox box;
        box.setText(q(message));
        box.setInformativeText(q(informative));
        QPushButton* first = box.addButton(q(accept), QMessageBox::AcceptRole);
        box.addButton(q(reject), QMessageBox::RejectRole);
        ask(box);
        return box.clickedButton() == first;
    }

    void about(const std::string& name, const std::string& version, const std::string& build,
               const std::string& credits) override {
        const std::string title = "About " + name;
        if (raiseOpen(title)) return;
        QString text = q(name);
        if (!version.empty()) text += QStringLiteral(" ") + q(version);
        if (!build.empty()) text += QStringLiteral(" (") + q(build) + QStringLiteral(")");
        QMessageBox box;
        box.setWindowTitle(q(title));
        box.setText(text);
        box.setInformativeText(q(credits));
        box.raise();
        box.activateWindow();
        askOnce(title, box);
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

CodePrompt makeCodePrompt(const std::string& message, const std::string& informative, const std::string& placeholder,
                          int width) {
    CodePrompt prompt;
    prompt.dialog = std::make_unique<QDialog>();
    QDialog* dialog = prompt.dialog.get();
    dialog->setWindowTitle(q(message));
    auto* layout = new QVBoxLayout(dialog);
    auto* heading = new QLabel(q(message));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    auto* text = new QLabel(q(informative));
    text->setWordWrap(true);
    prompt.field = new QLineEdit;
    prompt.field->setObjectName(QStringLiteral("codeField"));
    prompt.field->setPlaceholderText(q(placeholder));
    prompt.field->setFixedSize(width, 24);
    auto* buttons = new QDialogButtonBox;
    prompt.pair = buttons->addButton(QStringLiteral("Pair"), QDialogButtonBox::AcceptRole);
    prompt.cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    prompt.pair->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(heading);
    layout->addWidget(text);
    layout->addWidget(prompt.field);
    layout->addWidget(buttons);
    // Given before the dialog shows, the focus lands in the field as soon as it does.
    prompt.field->setFocus();
    return prompt;
}

std::shared_ptr<MenuPlatform> makeQtMenuPlatform() { return std::make_shared<QtMenuPlatform>(); }

}  // namespace ferrowave
