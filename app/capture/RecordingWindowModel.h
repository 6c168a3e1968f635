#pragma once
// Everything the recording window shows, and every rule that decides it, without a toolkit: the
// pickers and the choices behind them, the Start/Stop button, the helper line, the rendering of
// a capture status and of a capture summary. The Qt window copies this state onto its widgets
// after each call and forwards the user's actions here or to the controller.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/CaptureHelperSetup.h"
#include "common/Json.h"
#include "platform/wifi/WiFi.h"
#include "shared/capture-core/CaptureCore.h"

namespace ferrowave {

// One band/channel/width combination the radio supports and the capture core accepts.
struct ChannelChoice {
    std::string band;  // "2.4", "5" or "6"
    std::int64_t channel = 0;
    std::int64_t width = 0;  // MHz
    bool operator==(const ChannelChoice&) const = default;
};

struct RecordingDuration {
    const char* item;
    int seconds;
};
inline constexpr RecordingDuration kRecordingDurations[] = {
    {"10 s", 10}, {"15 s", 15}, {"30 s", 30}, {"1 min", 60}, {"2 min", 120}, {"5 min", 300}, {"10 min", 600},
};

// A pop-up button's items and its selection (-1: none).
struct PickerState {
    std::vector<std::string> items;
    int selected = -1;
    std::optional<std::string> selectedTitle() const;
    // Selects the item with this title when there is one; false otherwise (selection unchanged).
    bool select(const std::string& title);
};

struct ButtonState {
    std::string title;
    bool visible = true;
    bool enabled = true;
};

class RecordingWindowModel {
public:
    // What the window asks the controller and the radio; read at the moment a rule needs it.
    struct Context {
        std::function<bool()> radioBusy;
        // The helper is enabled and listening, and this is the program it serves.
        std::function<bool()> helperReady;
        std::function<bool()> wifiOn;
        // The capture file the controller keeps under an id, once finalised.
        std::function<std::optional<std::string>(const std::string&)> fileForID;
    };

    static constexpr const char* title = "Record on this computer";
    static constexpr const char* warningText =
        "Wi-Fi disconnects while recording. Your computer should rejoin when recording finishes.";
    static constexpr int groupLimit = 8;

    explicit RecordingWindowModel(Context context);

    // Pickers.
    void loadChoices(const std::optional<wifi::InterfaceState>& radio);
    void updateChannels(std::optional<std::int64_t> preferred);
    void updateWidths();
    std::string selectedBand() const;
    int selectedDuration() const;
    void bandChanged();
    void channelChanged() { updateWidths(); }

    // Start button and helper line.
    void refreshStartButton();
    void refreshHelper(const HelperLine& line);
    // A message of its own (no settings program): left for the user to read.
    void setStatus(const std::string& text) {
        status = text;
        statusShowsSetup_ = false;
    }
    // The request Start hands to the controller; nothing when the pickers give no number.
    std::optional<CaptureRequest> startRequest() const;

    // Status display and summary.
    void update(const Json& captureStatus);
    void renderSummary();
    void toggleAllNetworks();

    static std::string confirmationText(const std::string& origin, const CaptureRequest& request);
    static std::string statusLine(const Json& captureStatus, const std::string& current);
    // The summary's lines; nothing when the summary carries no frame count.
    static std::optional<std::string> summaryText(const Json& summary, bool showAll);

    // The window's state, one field per control.
    PickerState band, channel, width, duration;
    ButtonState startStop{"Start"};
    ButtonState setupButton{"Set Up\u2026"};
    ButtonState removeButton{"Remove recording helper"};
    ButtonState finderButton{"Show in Folder", false};
    ButtonState settingsButton{"Open Wi-Fi Settings", false};
    ButtonState reconnectButton{"Reconnect", false};
    ButtonState showAllButton{"Show all", false};
    std::string status = "Setting up\u2026";
    std::string setupText;
    bool setupVisible = true;
    std::string result;
    double progressMax = 30;
    double progressValue = 0;

    std::vector<ChannelChoice> choices;
    std::optional<Json> latestSummary;
    bool showsAllNetworks = false;
    std::optional<std::string> currentFile;
    std::string captureState = "idle";

private:
    bool startAllowed(bool ready) const;
    Context context_;
    // The status line holds a set-up text (or the first "Setting up…"), which the helper line
    // may replace; a recording's own texts it leaves alone.
    bool statusShowsSetup_ = true;
};

// The desktop's network settings: the program and its arguments, or nothing where no known
// settings program is installed. `desktop` is XDG_CURRENT_DESKTOP; `present` says whether an
// absolute path is an executable file.
std::optional<std::vector<std::string>> wifiSettingsCommand(const std::string& desktop,
                                                           const std::function<bool(const std::string&)>& present);
// The same for this session's desktop and the programs installed here.
std::optional<std::vector<std::string>> installedWiFiSettingsCommand();

}  // namespace ferrowave
