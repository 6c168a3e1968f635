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

    static constexpr const char* readyText = "Ready to record.";
    // Waiting for an administrator's approval. The window offers Set Up exactly for texts that
    // speak of the one-time approval.
    static constexpr const char* approvalText =
        "Ferrowave needs a one-time approval to record Wi-Fi. Click Set Up, then confirm with an "
        "administrator's password.";
    // What Set Up ended in, shown until the helper is enabled; all but the root command keep Set
    // Up on offer.
    static std::string approvalCancelled();
    static std::string approvalFailed(const std::string& registrationError);
    // No password prompt can be shown in this session: the command an administrator runs instead.
    static std::string rootCommand(const std::string& command);
    // The user removed a helper that was not enabled: nothing is registered until Set Up.
    static std::string removed();
    // A recording cannot start while the helper is not enabled.
    static std::string notApproved(const std::string& command);
    // The helper that answers is another version than this program, also after a new connection.
    static constexpr const char* versionMismatchText =
        "The recording helper that is running is another version than this Ferrowave. An administrator must "
        "restart it (as root: systemctl restart ferrowave-capture-helper.service), then try again.";
};

const char* toString(CaptureHelperSetup::Status status);

}  // namespace ferrowave
