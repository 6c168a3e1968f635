#include "app/capture/CaptureHelperSetup.h"

#include <string_view>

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
        case Status::enabled: return readyText;
    }
    return "Setting up…";
}

std::string CaptureHelperSetup::registrationError(const std::string& domain, int code, const std::string& description) {
    return "Recording helper setup failed (" + domain + " " + std::to_string(code) + "): " + description;
}

namespace {
constexpr const char* kTryAgain = "Ferrowave needs a one-time approval to record Wi-Fi: click Set Up to try again.";
}

std::string CaptureHelperSetup::approvalCancelled() { return std::string("The approval was cancelled. ") + kTryAgain; }

std::string CaptureHelperSetup::approvalFailed(const std::string& registrationError) {
    // The program's own words seldom end a sentence.
    const bool ended =
        !registrationError.empty() && std::string_view(".!?").find(registrationError.back()) != std::string_view::npos;
    return registrationError + (ended ? " " : ". ") + kTryAgain;
}

std::string CaptureHelperSetup::rootCommand(const std::string& command) { return "Run this command as root: " + command; }

std::string CaptureHelperSetup::removed() {
    return "The recording helper is off. Ferrowave needs a one-time approval to record Wi-Fi: click Set Up to turn it "
           "on.";
}

std::string CaptureHelperSetup::notApproved(const std::string& command) {
    return "The recording helper is not turned on yet. An administrator must approve it once: with Set Up in the "
           "recording window, or by running this command as root: " +
           command;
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
