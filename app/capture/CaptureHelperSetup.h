#pragma once
// The rules that turn the recording helper's registration into a decision and a line of text
// for the recording window and the status menu. Pure functions.
#include <optional>
#include <string>

#include "shared/capture-core/HelperSetupTexts.h"

namespace ferrowave {

struct CaptureHelperSetup {
    // The helper's approval status, in this order.
    enum class Status { notRegistered, notFound, requiresApproval, enabled };

    // True exactly when the helper's files are installed and it is not registered yet.
    static bool shouldRegister(Status status, bool bundlePresent);
    // The one-line setup text; the first rule that applies wins.
    static std::string text(Status status, bool bundlePresent, bool moveRequired,
                            const std::optional<std::string>& error);
    // "Recording helper setup failed (<domain> <code>): <description>".
    static std::string registrationError(const std::string& domain, int code, const std::string& description);

    static constexpr const char* approvalText =
        "Ferrowave needs a one-time approval to record Wi-Fi. Click Set Up, then confirm with an "
        "administrator's password.";
};

const char* toString(CaptureHelperSetup::Status status);

}  // namespace ferrowave
