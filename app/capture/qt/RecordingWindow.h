#pragma once
// The recording window drawn with Qt Widgets. It shows RecordingWindowModel's state and forwards
// the user's actions to the model or to the capture controller; it decides nothing itself.
#include <QPointer>
#include <memory>

#include "app/capture/CaptureController.h"
#include "app/capture/RecordingWindowModel.h"

class QComboBox;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

namespace ferrowave {

class RecordingWindow final : public CaptureWindow {
public:
    explicit RecordingWindow(CaptureController& controller);
    ~RecordingWindow() override;

    void show() override;
    void update(const Json& status) override;
    void showConfirmation(const std::string& origin, const CaptureRequest& request, std::function<void()> accept,
                          std::function<void()> decline) override;
    void refreshHelper(const HelperLine& line) override;
    void setStatus(const std::string& text) override;

    QWidget* widget() const;
    // The confirmation on screen, if any.
    QMessageBox* sheet() const;
    bool helperTimerRunning() const;

private:
    class Frame;
    void build();
    void render();
    void centreOnPointerScreen();
    void windowWillClose();
    void startOrStop();
    void showFinder();
    void openSettings();

    CaptureController& controller_;
    RecordingWindowModel model_;
    Frame* window_ = nullptr;
    QComboBox* band_ = nullptr;
    QComboBox* channel_ = nullptr;
    QComboBox* width_ = nullptr;
    QComboBox* duration_ = nullptr;
    QPushButton* startStop_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* warning_ = nullptr;
    QLabel* setup_ = nullptr;
    QPushButton* setupButton_ = nullptr;
    QPushButton* removeButton_ = nullptr;
    QPushButton* finderButton_ = nullptr;
    QPushButton* settingsButton_ = nullptr;
    QLabel* result_ = nullptr;
    QPushButton* reconnectButton_ = nullptr;
    QPushButton* showAllButton_ = nullptr;
    QTimer* helperTimer_ = nullptr;
    QPointer<QMessageBox> sheet_;
};

// Creates the program's recording window and hands it to the controller. With
// FERROWAVE_TEST_WINDOW_PROBE set (a test setting), also listens on that Unix socket path for a
// test's commands: open the window, dump its widgets and a screenshot, press a button, close it.
void installRecordingWindow(CaptureController& controller);

}  // namespace ferrowave
