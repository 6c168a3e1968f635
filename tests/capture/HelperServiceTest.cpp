// The capture log written from many threads, and the helper's registration through systemctl
// and pkexec, played by stand-ins that answer as Debian 12's systemd 252 and polkit 122 do
// (tests/peers/debian12): an ordinary user's enable is refused with exit 1 "Interactive
// authentication required." or "Access denied", and exit 4 comes only from the start step of
// `enable --now`; pkexec ends with 126 when the person dismisses its prompt, and with 127 when no
// agent can ask, when an agent asked and the authentication failed, and when polkit refuses the
// session without asking anyone, which only pkcheck tells from a failed authentication.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "app/capture/CaptureLog.h"
#include "app/capture/HelperService.h"
#include "tests/capture/CaptureFakes.h"
#include "platform/paths/Paths.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::test {
namespace {

namespace fs = std::filesystem;
using S = CaptureHelperSetup::Status;
using Kind = ApprovalOutcome::Kind;

// A refusal for lack of rights, in either of systemd's words, is the wait for an administrator's
// approval and no error; every other failure stays an error, with systemctl's own "Failed to"
// line. A refused start after the enable leaves the unit enabled and not listening.
TEST(SystemdHelperService, ARefusalForRightsWaitsForApprovalAndOtherFailuresAreErrors) {
    using Unit = CaptureHelperSetup::Unit;
    struct Case {
        const char* state;
        S before;
        Unit unit;
        std::optional<std::pair<int, std::string>> error;  // the registration's error, if any
        S after;
        bool active;
    };
    const std::vector<Case> cases = {
        {"loaded disabled root", S::notRegistered, Unit::present, std::nullopt, S::enabled, true},
        {"loaded disabled ask", S::notRegistered, Unit::present, std::nullopt, S::requiresApproval, false},
        {"loaded disabled deny", S::notRegistered, Unit::present, std::nullopt, S::requiresApproval, false},
        {"loaded enabled ask", S::enabled, Unit::present, std::nullopt, S::enabled, true},
        {"loaded disabled files-only", S::notRegistered, Unit::present,
         std::pair<int, std::string>{4, "Failed to start ferrowave-capture-helper.socket: Access denied"}, S::enabled,
         false},
        {"not-found - root", S::notFound, Unit::missing,
         std::pair<int, std::string>{1, "Failed to enable unit: Unit file ferrowave-capture-helper.socket does not exist."},
         S::notFound, false},
        {"masked masked root", S::notFound, Unit::masked,
         std::pair<int, std::string>{
             1, "Failed to enable unit: Unit file /etc/systemd/system/ferrowave-capture-helper.socket is masked."},
         S::notFound, false},
        // systemd asks polkit before it looks at the unit: the refusal says nothing of the mask.
        {"masked masked ask", S::notFound, Unit::masked, std::nullopt, S::notFound, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        TempDir dir;
        installDebianStandIns(dir.path(), c.state);
        auto service = systemdServiceOnStandIns(dir.path());
        EXPECT_EQ(service->status(), c.before);
        EXPECT_EQ(service->read().unit, c.unit);
        auto error = service->registerService();
        ASSERT_EQ(error.has_value(), c.error.has_value()) << (error ? error->description : "");
        if (error) {
            EXPECT_EQ(error->domain, "systemctl");
            EXPECT_EQ(error->code, c.error->first);
            EXPECT_EQ(error->description, c.error->second);
        }
        const HelperReading after = service->read();
        EXPECT_EQ(after.status, c.after);
        EXPECT_EQ(after.unit, c.unit);
        EXPECT_EQ(after.active, c.active);
        // Every call says it must not ask for a password, and names the unit as one argument.
        for (const auto& line : fileLines(dir.path() / "calls")) {
            EXPECT_EQ(line.rfind("--no-ask-password ", 0), 0u) << line;
            EXPECT_NE(line.find("ferrowave-capture-helper.socket"), std::string::npos) << line;
        }
    }

    auto missing = makeSystemdHelperService("/nonexistent/systemctl");
    EXPECT_EQ(missing->status(), S::notFound);
    auto error = missing->registerService();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "systemctl could not be started.");
}

// Removal turns an enabled helper off; one waiting for approval has nothing to turn off, so
// systemd (which would refuse the user) is not asked and only the wait ends.
TEST(SystemdHelperService, RemovalDisablesAnEnabledHelperAndEndsAWaitWithoutAskingSystemd) {
    TempDir dir;
    installDebianStandIns(dir.path(), "loaded enabled root");
    auto service = systemdServiceOnStandIns(dir.path());
    EXPECT_EQ(service->status(), S::enabled);
    EXPECT_FALSE(service->unregisterService());
    EXPECT_EQ(service->status(), S::notRegistered);
    const auto calls = fileLines(dir.path() / "calls");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "--no-ask-password disable --now ferrowave-capture-helper.socket"),
              calls.end());

    TempDir user;
    installDebianStandIns(user.path(), "loaded disabled ask");
    auto waiting = systemdServiceOnStandIns(user.path());
    EXPECT_FALSE(waiting->registerService());
    EXPECT_EQ(waiting->status(), S::requiresApproval);
    EXPECT_FALSE(waiting->unregisterService());
    EXPECT_EQ(waiting->status(), S::notRegistered);
    for (const auto& line : fileLines(user.path() / "calls")) EXPECT_EQ(line.find("disable"), std::string::npos) << line;
}

// "Set Up": the package's registration program, run by pkexec (which polkit lets run it under
// the package's own action), never systemctl itself; how it ended reaches the caller. After
// pkexec's "Not authorized", polkit is asked about this process without asking anyone: a refusal
// outright is told apart from a failed authentication; where polkit cannot be asked, the
// authentication counts as failed.
TEST(SystemdHelperService, SetUpRunsTheRegistrationProgramThroughPkexec) {
    const struct {
        const char* name;
        const char* answer;  // what the pkexec stand-in answers
        const char* polkit;  // what the pkcheck stand-in answers ("missing": no pkcheck)
        bool socketFails;
        Kind kind;
        S after;
    } cases[] = {
        {"approved", "approve", "ask", false, Kind::approved, S::enabled},
        {"socket cannot start", "approve", "ask", true, Kind::failed, S::requiresApproval},
        {"dismissed", "dismiss", "ask", false, Kind::notGiven, S::requiresApproval},
        {"failed authentication", "refuse", "ask", false, Kind::notGiven, S::requiresApproval},
        {"refused without asking (no seat)", "refuse", "no", false, Kind::refused, S::requiresApproval},
        {"not authorized, no polkitd to ask", "refuse", "none", false, Kind::notGiven, S::requiresApproval},
        {"not authorized, no pkcheck", "refuse", "missing", false, Kind::notGiven, S::requiresApproval},
        {"no agent, no terminal", "no-agent", "ask", false, Kind::noAgent, S::requiresApproval},
        {"no agent found", "no-agent-found", "ask", false, Kind::noAgent, S::requiresApproval},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        installDebianStandIns(dir.path(), "loaded disabled ask", c.answer, c.polkit);
        if (std::string(c.polkit) == "missing") fs::remove(dir.path() / "pkcheck");
        if (c.socketFails) writeFile(dir.path() / "socket-fails", "");
        auto service = systemdServiceOnStandIns(dir.path());
        ASSERT_FALSE(service->registerService());
        ASSERT_EQ(service->status(), S::requiresApproval);

        const auto outcome = service->registerWithApproval();
        EXPECT_EQ(fileLines(dir.path() / "pkexec-calls"),
                  std::vector<std::string>{(dir.path() / "ferrowave-register-helper").string() + " enable"});
        EXPECT_EQ(outcome.kind, c.kind);
        // Only pkexec's "Not authorized" is a question for polkit; the process asked about is this one.
        const bool asked = std::string(c.answer) == "refuse" && std::string(c.polkit) != "missing";
        EXPECT_EQ(fileLines(dir.path() / "pkcheck-calls"),
                  asked ? std::vector<std::string>{"--action-id com.quillfen.ferrowave.register-capture-helper --process " +
                                                   std::to_string(::getpid())}
                        : std::vector<std::string>{});
        EXPECT_EQ(service->status(), c.after);
        EXPECT_EQ(service->setupCommand(), (dir.path() / "ferrowave-register-helper").string() + " enable");
        EXPECT_EQ(service->removeCommand(), (dir.path() / "ferrowave-register-helper").string() + " disable");
        if (c.kind != Kind::failed) {
            EXPECT_FALSE(outcome.error);
            continue;
        }
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, "ferrowave-register-helper");
        EXPECT_EQ(outcome.error->code, 1);
        EXPECT_EQ(outcome.error->description,
                  "ferrowave-register-helper: ferrowave-capture-helper.socket could not be started; the registration "
                  "is unchanged");
    }
    // Without pkexec no prompt can be shown either.
    TempDir dir;
    installDebianStandIns(dir.path(), "loaded disabled ask");
    auto service = makeSystemdHelperService(dir.path() / "systemctl", "ferrowave-capture-helper.socket",
                                            dir.path() / "ferrowave-register-helper", dir.path() / "no-such-pkexec");
    EXPECT_EQ(service->registerWithApproval().kind, Kind::noAgent);
    // Built in: the place the package installs the program at.
    EXPECT_TRUE(installedRegisterProgram().is_absolute());
    EXPECT_EQ(installedRegisterProgram().filename(), "ferrowave-register-helper");
}

}  // namespace
}  // namespace ferrowave::test

namespace ferrowave::test {
namespace {

TEST(CaptureLog, LinesStayWholeAcrossThreadsAndTheFolderComesBack) {
    TempHome home;
    const auto log = paths::logsDir() / "capture.log";
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 50; ++i) logCapture("writer " + std::to_string(t) + " message " + std::to_string(i));
        });
    for (auto& w : writers) w.join();
    std::istringstream in(readFile(log));
    int lines = 0;
    for (std::string l; std::getline(in, l); ++lines) {
        // "2026-01-02T03:04:05Z writer N message M"
        ASSERT_EQ(l.size() > 21 && l[10] == 'T' && l[19] == 'Z' && l[20] == ' ', true) << l;
        EXPECT_EQ(l.compare(21, 7, "writer "), 0) << l;
    }
    EXPECT_EQ(lines, 400);

    fs::remove_all(paths::logsDir());
    logCapture("after the folder was deleted");
    EXPECT_EQ(readFile(log).substr(21), "after the folder was deleted\n");
    EXPECT_EQ(iso8601UTC(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))), "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace ferrowave::test
