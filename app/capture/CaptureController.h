#pragma once
// The application's owner of Wi-Fi recordings, as the bridge and the start-up see it. Until the
// recording machinery is joined, the controller is idle, never holds the radio and refuses
// recordings with a clear message.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/Json.h"
#include "shared/capture-core/CaptureCore.h"

namespace ferrowave {

class CaptureController {
public:
    static CaptureController& shared();

    // True while a recording starts, runs or restores Wi-Fi.
    bool isRadioBusy();
    // A copy of the status dictionary.
    Json captureStatus();
    // A web request for a recording: an HTTP status code and the answer's body.
    std::pair<int, Json> requestWebCapture(const CaptureRequest& request, const std::string& origin);
    Json stopCapture();
    std::optional<std::filesystem::path> fileForID(const std::string& id);
    // Defers a quit until the radio is free; calls completion on the main thread.
    void beginTermination(std::function<void()> completion);

private:
    CaptureController() = default;
    Json status_ = Json{{"state", "idle"}};
};

}  // namespace ferrowave
