#include "app/capture/CaptureController.h"

namespace ferrowave {

CaptureController& CaptureController::shared() {
    static CaptureController instance;
    return instance;
}

bool CaptureController::isRadioBusy() { return false; }

Json CaptureController::captureStatus() { return status_; }

std::pair<int, Json> CaptureController::requestWebCapture(const CaptureRequest&, const std::string&) {
    return {409, Json{{"error", "Recording is not available on this computer yet."}}};
}

Json CaptureController::stopCapture() { return status_; }

std::optional<std::filesystem::path> CaptureController::fileForID(const std::string&) { return std::nullopt; }

void CaptureController::beginTermination(std::function<void()> completion) {
    if (completion) completion();
}

}  // namespace ferrowave
