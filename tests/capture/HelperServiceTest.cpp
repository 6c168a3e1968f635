// The capture log written from many threads, and the helper's registration through systemctl, with systemctl played by a script that keeps the
// unit's state in a file and answers as systemd does (exit status 4 and "Access denied" when the
// caller lacks the rights).
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/capture/CaptureLog.h"
#include "app/capture/HelperService.h"
#include "platform/paths/Paths.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::test {
namespace {

namespace fs = std::filesystem;
using S = CaptureHelperSetup::Status;

// State file: "<LoadState> <UnitFileState> <enable allowed: yes|no>".
const char* kScript = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
read load file allowed < "$dir/state"
case "$*" in
  *" show "*) printf 'LoadState=%s\nUnitFileState=%s\n' "$load" "$file";;
  *" enable "*)
    if [ "$allowed" = no ]; then echo "Failed to enable unit: Access denied" >&2; exit 4; fi
    echo "$load enabled $allowed" > "$dir/state";;
  *" disable "*) echo "$load disabled $allowed" > "$dir/state";;
esac
exit 0
)";

TEST(SystemdHelperService, MapsTheSocketUnitAndRegistersWithoutAskingForAPassword) {
    struct Case {
        const char* state;
        S before;
        bool registers;
        S after;
    };
    const std::vector<Case> cases = {
        {"not-found inactive yes", S::notFound, false, S::notFound},
        {"loaded disabled yes", S::notRegistered, true, S::enabled},
        {"loaded disabled no", S::notRegistered, false, S::requiresApproval},
        {"loaded enabled yes", S::enabled, true, S::enabled},
        {"masked masked yes", S::notFound, false, S::notFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        TempDir dir;
        writeFile(dir.path() / "systemctl", kScript);
        fs::permissions(dir.path() / "systemctl", fs::perms::owner_all);
        writeFile(dir.path() / "state", std::string(c.state) + "\n");
        auto service = makeSystemdHelperService(dir.path() / "systemctl", "ferrowave-capture-helper.socket");
        EXPECT_EQ(service->status(), c.before);
        auto error = service->registerService();
        if (std::string(c.state).rfind("loaded", 0) == 0) {
            EXPECT_EQ(!error, c.registers) << (error ? error->description : "");
        }
        EXPECT_EQ(service->status(), c.after);
        if (c.after == S::requiresApproval) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain, "systemctl");
            EXPECT_EQ(error->code, 4);
            EXPECT_EQ(error->description, "Failed to enable unit: Access denied");
        }
        // Every call says it must not ask for a password, and names the unit as one argument.
        for (const auto& line : [&] {
                 std::vector<std::string> v;
                 std::istringstream in(readFile(dir.path() / "calls"));
                 for (std::string l; std::getline(in, l);) v.push_back(l);
                 return v;
             }()) {
            EXPECT_EQ(line.rfind("--no-ask-password ", 0), 0u) << line;
            EXPECT_NE(line.find("ferrowave-capture-helper.socket"), std::string::npos) << line;
        }
    }
}

TEST(SystemdHelperService, RemovalDisablesAndAMissingSystemctlIsNotFound) {
    TempDir dir;
    writeFile(dir.path() / "systemctl", kScript);
    fs::permissions(dir.path() / "systemctl", fs::perms::owner_all);
    writeFile(dir.path() / "state", "loaded enabled yes\n");
    auto service = makeSystemdHelperService(dir.path() / "systemctl");
    EXPECT_EQ(service->status(), S::enabled);
    EXPECT_FALSE(service->unregisterService());
    EXPECT_EQ(service->status(), S::notRegistered);

    auto missing = makeSystemdHelperService(dir.path() / "no-such-systemctl");
    EXPECT_EQ(missing->status(), S::notFound);
    auto error = missing->registerService();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "systemctl could not be started.");
}

// "Set Up": the package's registration program, run by pkexec (which polkit lets run it under
// the package's own action), never systemctl itself; what the program says reaches the user.
// pkexec is played by a script that notes its arguments and either runs them or answers as
// pkexec does when the person declines (126) or no agent can ask (127).
TEST(SystemdHelperService, SetUpRunsTheRegistrationProgramThroughPkexec) {
    const struct {
        const char* name;
        const char* pkexecAnswer;  // "run", or the status pkexec ends with by itself
        int programStatus;
        std::optional<std::optional<int>> outcome;  // nothing: no agent; else nothing or the error's code
        const char* description;
    } cases[] = {
        {"approved", "run", 0, std::optional<int>{}, ""},
        {"socket cannot start", "run", 1, std::optional<int>{1},
         "ferrowave-register-helper: ferrowave-capture-helper.socket could not be started; the registration is unchanged"},
        {"declined", "126", 0, std::optional<int>{126}, "Not authorized"},
        {"no agent", "127", 0, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path pkexec = dir.path() / "pkexec", program = dir.path() / "ferrowave-register-helper";
        writeFile(pkexec, "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/pkexec-calls\"\n" +
                              (std::string(c.pkexecAnswer) == "run"
                                   ? std::string("exec \"$@\"\n")
                                   : "echo 'Not authorized' >&2; exit " + std::string(c.pkexecAnswer) + "\n"));
        writeFile(program, "#!/bin/sh\n" +
                               (c.programStatus == 0 ? std::string()
                                                     : "echo '" + std::string(c.description) + "' >&2\n") +
                               "exit " + std::to_string(c.programStatus) + "\n");
        writeFile(dir.path() / "systemctl", kScript);
        writeFile(dir.path() / "state", "loaded disabled no\n");
        for (const auto& p : {pkexec, program, dir.path() / "systemctl"}) fs::permissions(p, fs::perms::owner_all);
        auto service = makeSystemdHelperService(dir.path() / "systemctl", "ferrowave-capture-helper.socket", program, pkexec);

        const auto outcome = service->registerWithApproval();
        EXPECT_EQ(readFile(dir.path() / "pkexec-calls"), program.string() + " enable\n");
        EXPECT_FALSE(fs::exists(dir.path() / "calls")) << "systemctl itself was run: " << readFile(dir.path() / "calls");
        ASSERT_EQ(outcome.has_value(), c.outcome.has_value());
        EXPECT_EQ(service->setupCommand(), program.string() + " enable");
        if (!outcome) continue;
        ASSERT_EQ(outcome->has_value(), c.outcome->has_value());
        if (!*outcome) continue;
        EXPECT_EQ((*outcome)->domain, "pkexec");
        EXPECT_EQ((*outcome)->code, **c.outcome);
        EXPECT_EQ((*outcome)->description, c.description);
    }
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
