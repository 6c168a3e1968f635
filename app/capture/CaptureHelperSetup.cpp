#include "app/capture/CaptureHelperSetup.h"

namespace ferrowave {

using Status = CaptureHelperSetup::Status;

bool CaptureHelperSetup::shouldRegister(Status status, bool bundlePresent) {
    return bundlePresent && (status == Status::notRegistered || status == Status::notFound);
}

std::string CaptureHelperSetup::text(Status status, bool bundlePresent, bool moveRequired,
                                     const std::optional<std::string>& error) {
    if (moveRequired) return HelperSetupTexts::notInstalled;
    if (!bundlePresent) return HelperSetupTexts::damaged;
    if (error) return *error;
    switch (status) {
        case Status::notRegistered:
        case Status::notFound: return "Setting up…";
        case Status::requiresApproval: return approvalText;
        case Status::enabled: return "Ready to record.";
    }
    return "Setting up…";
}

std::string CaptureHelperSetup::registrationError(const std::string& domain, int code, const std::string& description) {
    return "Recording helper setup failed (" + domain + " " + std::to_string(code) + "): " + description;
}

const char* toString(Status status) {
    switch (status) {
        case Status::notRegistered: return "notRegistered";
        case Status::notFound: return "notFound";
        case Status::requiresApproval: return "requiresApproval";
        case Status::enabled: return "enabled";
    }
    return "notFound";
}

}  // namespace ferrowave
