#include "app/capture/CaptureHelperSetup.h"

#include <string_view>

namespace ferrowave {

using Status = CaptureHelperSetup::Status;
using SetUp = HelperLine::SetUp;

bool CaptureHelperSetup::shouldRegister(Status status, bool bundlePresent) {
    return bundlePresent && (status == Status::notRegistered || status == Status::notFound);
}

std::string CaptureHelperSetup::text(Status status, bool bundlePresent, bool moveRequired,
                                     const std::optional<std::string>& error) {
    Inputs in;
    in.status = status;
    in.bundlePresent = bundlePresent;
    in.moveRequired = moveRequired;
    in.registrationError = error;
    return line(in).text;
}

HelperLine CaptureHelperSetup::line(const Inputs& in) {
    // A program that is not the installed one, or an installation without the helper's program
    // or its unit, can set nothing up: the unit's state does not matter then.
    if (in.moveRequired) return {HelperSetupTexts::notInstalled, false, SetUp::hidden, false, false};
    if (!in.bundlePresent || in.unit == Unit::missing) return {HelperSetupTexts::damaged};
    if (in.unit == Unit::masked) return {maskedText};
    if (in.approvalUnderWay) return {approvalUnderWayText, false, SetUp::underWay};
    const bool ready = in.status == Status::enabled && in.active;
    // Only an administrator can remove an enabled helper: that stays readable while it is enabled.
    if (in.removalRefused && in.status == Status::enabled)
        return {*in.removalRefused, ready, ready ? SetUp::hidden : SetUp::offered, true};
    if (ready) return {readyText, true};
    // What the person's own last step ended in stays until they act again or the helper is ready.
    if (in.setupOutcome) return {*in.setupOutcome, false, SetUp::offered};
    if (in.removed) return {removed(), false, SetUp::offered};
    // Enabled, but its start was refused or it stopped: what to do says more than how the last
    // attempt failed, which the capture log keeps. Set Up's registration program starts it.
    if (in.status == Status::enabled) return {notRunningText, false, SetUp::offered};
    if (in.registrationError) return {*in.registrationError};
    if (in.status == Status::requiresApproval) return {approvalText, false, SetUp::offered};
    return {"Setting up…"};
}

std::string CaptureHelperSetup::registrationError(const std::string& domain, int code, const std::string& description) {
    return "Recording helper setup failed (" + domain + " " + std::to_string(code) + "): " + description;
}

namespace {
constexpr const char* kTryAgain = "Ferrowave needs a one-time approval to record Wi-Fi: click Set Up to try again.";

// A program's own words seldom end a sentence; the next sentence needs one ended.
std::string ended(const std::string& words) {
    const bool done = !words.empty() && std::string_view(".!?").find(words.back()) != std::string_view::npos;
    return words + (done ? " " : ". ");
}
}  // namespace

std::string CaptureHelperSetup::approvalNotGiven() { return std::string("The approval was not given. ") + kTryAgain; }

std::string CaptureHelperSetup::approvalFailed(const std::string& registrationError) {
    return ended(registrationError) + kTryAgain;
}

std::string CaptureHelperSetup::rootCommand(const std::string& command) { return "Run this command as root: " + command; }

std::string CaptureHelperSetup::approvalRefusedHere(const std::string& command) {
    return "An approval cannot be given in this session. An administrator must run this command as root: " + command;
}

std::string CaptureHelperSetup::removed() {
    return "The recording helper is off. Ferrowave needs a one-time approval to record Wi-Fi: click Set Up to turn it "
           "on.";
}

std::string CaptureHelperSetup::removalRefused(const std::string& description, const std::string& removeCommand) {
    return "Could not remove recording helper: " + ended(description) + "An administrator removes it (as root: " +
           removeCommand + ").";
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
