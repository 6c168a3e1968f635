/*
 * Builds the Qt widgets of the recording window once, then fills the pickers, buttons, labels and
 * bar from RecordingWindowModel each time render runs. Each user action goes either to the model
 * (picker changes, the show-all toggle), followed by a render, or straight to the
 * CaptureController. The controller's notifications (update, refreshHelper, setStatus) also pass
 * into the model and then render, so apart from the fixed texts set in build, widget contents come
 * only from render. A two-second timer, started by show and stopped when the frame closes, asks
 * the controller to refresh the helper. A confirmation is a window-modal message box held in
 * sheet_, one at a time.
 */
#include "app/capture/qt/RecordingWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

namespace ferrowave {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Copies title, visibility and enabled state from the model's ButtonState on every render.
void apply(QPushButton* button, const ButtonState& state) {
    button->setText(q(state.title));
    button->setVisible(state.visible);
    button->setEnabled(state.enabled);
}

// The items are replaced only when their texts differ from the model's list; an equal list only
// has its current index set. The blocker silences the box's signals while it is cleared, refilled
// and reselected.
void apply(QComboBox* box, const PickerState& state) {
    QSignalBlocker block(box);
    QStringList items;
    for (const auto& i : state.items) items << q(i);
    bool same = box->count() == items.size();
    for (int i = 0; same && i < box->count(); ++i) same = box->itemText(i) == items[i];
    if (!same) {
        box->clear();
        box->addItems(items);
    }
    box->setCurrentIndex(state.selected);
}

// False when there is no Wi-Fi client, when it reports no interface state, or when the interface's
// power is off.
bool wifiOn() {
    auto client = wifi::currentWiFi();
    auto state = client ? client->interfaceState() : std::nullopt;
    return state && state->powerOn;
}

}  // namespace

// The top-level widget; its close is the window's close notification.
class RecordingWindow::Frame final : public QWidget {
public:
    // Set by RecordingWindow's constructor; while empty, the frame closes without telling anyone.
    std::function<void()> onClose;

protected:
    // The notice runs before the base handling, so the helper timer stops on any close: the title
    // bar's button or widget()->close().
    void closeEvent(QCloseEvent* event) override {
        if (onClose) onClose();
        QWidget::closeEvent(event);
    }
};

// The model's four callbacks read the controller and the Wi-Fi state only when the model calls
// them, not here. They capture the controller by reference, so it must outlive the model. The last
// one turns a capture ID into its file's path as text, or nullopt when the controller has no file
// for it.
RecordingWindow::RecordingWindow(CaptureController& controller)
    : controller_(controller),
      model_({[&controller] { return controller.isRadioBusy(); },
              [&controller] { return controller.helperReady(); },
              [] { return wifiOn(); },
              [&controller](const std::string& id) -> std::optional<std::string> {
                  auto file = controller.fileForID(id);
                  if (!file) return std::nullopt;
                  return file->string();
              }}) {
    // The frame has no parent; this object deletes it in the destructor, and with it every widget
    // that build makes as its child.
    window_ = new Frame;
    window_->setObjectName(QStringLiteral("recordingWindow"));
    window_->setWindowTitle(QString::fromUtf8(RecordingWindowModel::title));
    window_->resize(640, 560);
    window_->setMinimumSize(640, 520);
    window_->onClose = [this] { windowWillClose(); };
    // build must come before render, because render writes through widget pointers that stay null
    // until build sets them.
    build();
    auto client = wifi::currentWiFi();
    // With no Wi-Fi client the model loads its choices from nullopt.
    model_.loadChoices(client ? client->interfaceState() : std::nullopt);
    render();
}

RecordingWindow::~RecordingWindow() {
    // The controller may outlive the application object; widgets cannot be deleted without it.
    if (QCoreApplication::instance() != nullptr) delete window_;
}

QWidget* RecordingWindow::widget() const { return window_; }

// sheet_ is a QPointer, so this reads null once the confirmation has closed and deleted itself.
QMessageBox* RecordingWindow::sheet() const { return sheet_; }

void RecordingWindow::build() {
    auto label = [this](const char* text) { return new QLabel(QString::fromUtf8(text), window_); };
    auto named = [](auto* widget, const char* name) {
        widget->setObjectName(QString::fromUtf8(name));
        return widget;
    };
    // These object names are the keys by which the window probe's dump reports widgets and its
    // click finds buttons.
    band_ = named(new QComboBox(window_), "band");
    channel_ = named(new QComboBox(window_), "channel");
    width_ = named(new QComboBox(window_), "width");
    duration_ = named(new QComboBox(window_), "duration");
    startStop_ = named(new QPushButton(window_), "startStop");
    progress_ = named(new QProgressBar(window_), "progress");
    status_ = named(new QLabel(window_), "status");
    warning_ = named(new QLabel(QString::fromUtf8(RecordingWindowModel::warningText), window_), "warning");
    setup_ = named(new QLabel(window_), "setup");
    setupButton_ = named(new QPushButton(window_), "setupButton");
    removeButton_ = named(new QPushButton(window_), "removeButton");
    finderButton_ = named(new QPushButton(window_), "finderButton");
    settingsButton_ = named(new QPushButton(window_), "settingsButton");
    result_ = named(new QLabel(window_), "result");
    reconnectButton_ = named(new QPushButton(window_), "reconnectButton");
    showAllButton_ = named(new QPushButton(window_), "showAllButton");

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    grid->setColumnMinimumWidth(0, 75);
    grid->setColumnStretch(1, 1);
    const std::pair<const char*, QComboBox*> rows[] = {
        {"Band", band_}, {"Channel", channel_}, {"Width", width_}, {"Duration", duration_}};
    // Row r holds its label in column 0 and its picker, left-aligned, in column 1, which takes the
    // spare width.
    for (int r = 0; r < 4; ++r) {
        grid->addWidget(label(rows[r].first), r, 0);
        grid->addWidget(rows[r].second, r, 1, Qt::AlignLeft);
    }

    warning_->setWordWrap(true);
    warning_->setForegroundRole(QPalette::PlaceholderText);
    status_->setWordWrap(true);
    // The commands it gives to run as root are copied from it, not retyped.
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    status_->setTextFormat(Qt::PlainText);
    setup_->setWordWrap(true);
    result_->setWordWrap(true);
    result_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    result_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    result_->setContentsMargins(4, 4, 4, 0);
    progress_->setTextVisible(false);
    // With word wrap, a resizable inner widget and no horizontal scroll bar, a long result grows
    // downward and scrolls once the area reaches 280 pixels.
    auto* resultArea = new QScrollArea(window_);
    resultArea->setObjectName(QStringLiteral("resultArea"));
    resultArea->setWidget(result_);
    resultArea->setWidgetResizable(true);
    resultArea->setFrameShape(QFrame::NoFrame);
    resultArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    resultArea->setMinimumHeight(60);
    resultArea->setMaximumHeight(280);

    auto* setupRow = new QHBoxLayout;
    setupRow->setSpacing(8);
    setupRow->addWidget(setupButton_);
    setupRow->addWidget(removeButton_);
    setupRow->addStretch();

    auto* column = new QVBoxLayout;
    column->setSpacing(12);
    column->addLayout(grid);
    column->addWidget(warning_);
    column->addWidget(progress_);
    column->addWidget(status_);
    column->addWidget(resultArea, 1);
    column->addWidget(showAllButton_, 0, Qt::AlignLeft);
    column->addWidget(setup_);
    column->addLayout(setupRow);

    reconnectButton_->setMaximumWidth(230);
    auto row = [](QWidget* a, QWidget* b) {
        auto* r = new QHBoxLayout;
        r->setSpacing(8);
        r->addWidget(a);
        r->addWidget(b);
        r->addStretch();
        return r;
    };
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(8);
    buttons->addLayout(row(startStop_, finderButton_));
    buttons->addLayout(row(reconnectButton_, settingsButton_));

    // Passing window_ installs this layout on the frame; the nested layouts added below belong to
    // it.
    auto* outer = new QVBoxLayout(window_);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(12);
    outer->addLayout(column, 1);
    outer->addLayout(buttons);

    // As the default button, Start/Stop is the one that Enter presses.
    startStop_->setDefault(true);
    startStop_->setAutoDefault(true);

    // Actions; each leaves the decision to the model or the controller and shows the outcome.
    QObject::connect(band_, QOverload<int>::of(&QComboBox::activated), window_, [this](int i) {
        model_.band.selected = i;
        model_.bandChanged();
        render();
    });
    QObject::connect(channel_, QOverload<int>::of(&QComboBox::activated), window_, [this](int i) {
        model_.channel.selected = i;
        model_.channelChanged();
        render();
    });
    QObject::connect(width_, QOverload<int>::of(&QComboBox::activated), window_,
                     [this](int i) { model_.width.selected = i; });
    QObject::connect(duration_, QOverload<int>::of(&QComboBox::activated), window_,
                     [this](int i) { model_.duration.selected = i; });
    QObject::connect(startStop_, &QPushButton::clicked, window_, [this] { startOrStop(); });
    QObject::connect(showAllButton_, &QPushButton::clicked, window_, [this] {
        model_.toggleAllNetworks();
        render();
    });
    QObject::connect(reconnectButton_, &QPushButton::clicked, window_, [this] { controller_.reconnectWiFi(); });
    QObject::connect(setupButton_, &QPushButton::clicked, window_, [this] { controller_.openSetup(); });
    QObject::connect(removeButton_, &QPushButton::clicked, window_, [this] { controller_.removeHelper(); });
    QObject::connect(finderButton_, &QPushButton::clicked, window_, [this] { showFinder(); });
    QObject::connect(settingsButton_, &QPushButton::clicked, window_, [this] { openSettings(); });

    // Created stopped; show starts it and closing the frame stops it.
    helperTimer_ = new QTimer(window_);
    helperTimer_->setInterval(2000);
    QObject::connect(helperTimer_, &QTimer::timeout, window_, [this] { controller_.refreshHelper(); });
}

// Called after every change to the model; it writes each widget from the model's current state.
void RecordingWindow::render() {
    apply(band_, model_.band);
    apply(channel_, model_.channel);
    apply(width_, model_.width);
    apply(duration_, model_.duration);
    apply(startStop_, model_.startStop);
    apply(setupButton_, model_.setupButton);
    apply(removeButton_, model_.removeButton);
    apply(finderButton_, model_.finderButton);
    apply(settingsButton_, model_.settingsButton);
    apply(reconnectButton_, model_.reconnectButton);
    apply(showAllButton_, model_.showAllButton);
    status_->setText(q(model_.status));
    setup_->setText(q(model_.setupText));
    setup_->setVisible(model_.setupVisible);
    result_->setText(q(model_.result));
    // A bar needs a range to draw; a zero duration shows an empty bar rather than a busy one.
    progress_->setRange(0, std::max(1, static_cast<int>(model_.progressMax)));
    // The value is capped at the maximum first: a value of 45 against a maximum of 30 shows a full
    // bar at 30.
    progress_->setValue(static_cast<int>(std::min(model_.progressValue, model_.progressMax)));
}

// Opens where the person is looking: centred on the screen that holds the pointer (the first
// screen when none does), its top-left corner kept on that screen.
void RecordingWindow::centreOnPointerScreen() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    // With no screen at all, the window keeps its position.
    if (screen == nullptr) return;
    window_->setScreen(screen);
    const QRect area = screen->availableGeometry();
    // The frame's size includes the window decorations, so the decorated window is what gets
    // centred.
    QRect frame(QPoint(0, 0), window_->frameGeometry().size());
    frame.moveCenter(area.center());
    // Only left and top are clamped; a window larger than the area runs off the right or bottom.
    // For an area of 1920 by 1080 at the origin and a 640 by 560 frame, the centre is (959, 539),
    // giving the corner (640, 260).
    window_->move(std::max(frame.left(), area.left()), std::max(frame.top(), area.top()));
}

void RecordingWindow::show() {
    // The start button is recomputed before drawing, so it reflects the radio's state at the
    // moment the window appears.
    model_.refreshStartButton();
    render();
    // Shown again while open, it only comes to the front where the person left it.
    if (!window_->isVisible()) centreOnPointerScreen();
    window_->show();
    window_->raise();
    window_->activateWindow();
    // A timer that is already running keeps its interval rather than restarting.
    if (!helperTimer_->isActive()) helperTimer_->start();
}

// Helper polling stops while the window is closed; the next show starts it again.
void RecordingWindow::windowWillClose() { helperTimer_->stop(); }

bool RecordingWindow::helperTimerRunning() const { return helperTimer_->isActive(); }

// Each controller notification below passes into the model and then redraws the whole window.
void RecordingWindow::update(const Json& status) {
    model_.update(status);
    render();
}

void RecordingWindow::refreshHelper(const HelperLine& line) {
    model_.refreshHelper(line);
    render();
}

void RecordingWindow::setStatus(const std::string& text) {
    model_.setStatus(text);
    render();
}

void RecordingWindow::showConfirmation(const std::string& origin, const CaptureRequest& request,
                                       std::function<void()> accept, std::function<void()> decline) {
    // A newer request replaces a confirmation still on screen; the old one's answer names its own
    // request, which the controller no longer awaits, so it changes nothing.
    if (sheet_) sheet_->reject();
    // Parented to the frame and window-modal, it blocks only this window. WA_DeleteOnClose deletes
    // it once it closes, which turns sheet_ null.
    auto* box = new QMessageBox(window_);
    box->setObjectName(QStringLiteral("confirmation"));
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::NoIcon);
    box->setText(QStringLiteral("Record Wi-Fi?"));
    box->setInformativeText(q(RecordingWindowModel::confirmationText(origin, request)));
    QPushButton* record = box->addButton(QStringLiteral("Record"), QMessageBox::AcceptRole);
    record->setObjectName(QStringLiteral("recordButton"));
    QPushButton* dontRecord = box->addButton(QStringLiteral("Don't Record"), QMessageBox::RejectRole);
    dontRecord->setObjectName(QStringLiteral("dontRecordButton"));
    box->setDefaultButton(record);
    box->setEscapeButton(dontRecord);
    // The flag lets accept or decline run at most once per box, whatever number of times finished
    // is emitted; it is shared because the lambda holds a copy.
    auto answered = std::make_shared<bool>(false);
    // With the box as context, the connection ends when the box is deleted.
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, record, answered, accept = std::move(accept), decline = std::move(decline)](int) {
                         if (*answered) return;
                         *answered = true;
                         // Only the Record button counts as acceptance; Escape, Don't Record, a
                         // reject from a newer request, or any other close all run decline.
                         if (box->clickedButton() == record)
                             accept();
                         else
                             decline();
                     });
    sheet_ = box;
    // open() returns at once: the bridge, the controller's timers and the helper refresh go on.
    box->open();
}

void RecordingWindow::startOrStop() {
    // The same button stops a running capture; otherwise the model builds the request, and nullopt
    // starts nothing.
    if (controller_.isRadioBusy()) {
        controller_.stopCapture();
        return;
    }
    if (auto request = model_.startRequest()) controller_.startMenuCapture(*request);
}

void RecordingWindow::showFinder() {
    // Opens the folder that holds the current file in the desktop's file manager; with no current
    // file nothing happens.
    if (!model_.currentFile) return;
    const QString folder = q(std::filesystem::path(*model_.currentFile).parent_path().string());
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void RecordingWindow::openSettings() {
    // Without a settings program, the reason is shown in the status line through setStatus, which
    // also redraws.
    if (!installedWiFiSettingsCommand()) {
        setStatus("No network settings program was found. Open your desktop's network settings to choose a network.");
        return;
    }
    controller_.openWiFiSettings();
}

}  // namespace ferrowave
