#pragma once
// The rules that turn the recording helper's registration into a decision and a line of text
// for the recording window and the status menu. Pure functions.
#include <optional>
#include <string>

#include "shared/capture-core/HelperSetupTexts.h"

namespace ferrowave {

// What the recording window shows of the helper's set-up: the line, whether recording can start,
// and whether "Set Up…" is offered. The button follows the set-up state, never the wording.
struct HelperLine {
    enum class SetUp {
        hidden,
        offered,
        underWay,  // an approval is being asked for: shown, not clickable
    };
    std::string text;
    bool ready = false;
    SetUp setUp = SetUp::hidden;
    // A text to read (a refused removal) that stays in place of the ready line or the Wi-Fi hint.
    bool notice = false;
    // "Remove recording helper" is offered while not ready; a copy that is not the installed
    // program removes nothing.
    bool removable = true;
    bool operator==(const HelperLine&) const = default;
};

struct CaptureHelperSetup {
    // The helper's approval status, in this order.
    enum class Status { notRegistered, notFound, requiresApproval, enabled };

    // The socket unit as systemd reads it, beside the status.
    enum class Unit {
        present,
        missing,  // systemd does not find the unit file: the installation is damaged
        masked,   // an administrator masked it: nothing can enable it until it is unmasked
    };

    // Everything the line is made from; the controller gathers it.
    struct Inputs {
        Status status = Status::notFound;
        Unit unit = Unit::present;
        // Enabled and listening; an enabled unit whose start was refused or failed is not.
        bool active = true;
        bool bundlePresent = true;
        bool moveRequired = false;
        // A Set Up under way, and what the last one ended in (kept until the helper is ready or
        // the person acts again).
        bool approvalUnderWay = false;
        std::optional<std::string> setupOutcome;
        // The person removed a helper that was not enabled.
        bool removed = false;
        // The last failed registration of a refresh.
        std::optional<std::string> registrationError;
        // A refused removal of an enabled helper.
        std::optional<std::string> removalRefused;
    };

    // True exactly when the helper's files are installed and it is not registered yet.
    static bool shouldRegister(Status status, bool bundlePresent);
    // The line's text where only these are known: an installed unit that listens when enabled,
    // and no Set Up or removal of the person's own.
    static std::string text(Status status, bool bundlePresent, bool moveRequired,
                            const std::optional<std::string>& error);
    // The window's whole helper line; its text is also the menu's setup text.
    static HelperLine line(const Inputs& in);
    // "Recording helper setup failed (<domain> <code>): <description>".
    static std::string registrationError(const std::string& domain, int code, const std::string& description);

    static constexpr const char* readyText = "Ready to record.";
    // Waiting for an administrator's approval.
    static constexpr const char* approvalText =
        "Ferrowave needs a one-time approval to record Wi-Fi. Click Set Up, then confirm with an "
        "administrator's password.";
    // pkexec is asking for the password.
    static constexpr const char* approvalUnderWayText =
        "Waiting for an administrator's password to turn on the recording helper\u2026";
    static constexpr const char* maskedText =
        "The recording helper is masked. An administrator must unmask it first (as root: systemctl unmask "
        "ferrowave-capture-helper.socket); then click Set Up.";
    static constexpr const char* notRunningText =
        "The recording helper is turned on but not running. Click Set Up to start it with an administrator's "
        "password.";
    // What Set Up ended in, shown until the helper is enabled; Set Up stays on offer after each.
    static std::string approvalNotGiven();
    static std::string approvalFailed(const std::string& registrationError);
    // No password prompt can be shown in this session: the command an administrator runs instead.
    static std::string rootCommand(const std::string& command);
    // polkit refuses this session the approval without asking anyone (no seat: a remote desktop,
    // ssh -X): the command, and that an administrator must run it.
    static std::string approvalRefusedHere(const std::string& command);
    // The user removed a helper that was not enabled: nothing is registered until Set Up.
    static std::string removed();
    // An enabled helper's removal was refused: an administrator removes it.
    static std::string removalRefused(const std::string& description, const std::string& removeCommand);
    // A recording cannot start while the helper is not enabled.
    static std::string notApproved(const std::string& command);
    // The helper that answers is another version than this program, also after a new connection.
    static constexpr const char* versionMismatchText =
        "The recording helper that is running is another version than this Ferrowave. An administrator must "
        "restart it (as root: systemctl restart ferrowave-capture-helper.service), then try again.";
};

const char* toString(CaptureHelperSetup::Status status);

}  // namespace ferrowave
