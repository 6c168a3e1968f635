// The Debian package as a user gets it: CPack builds it from this build tree, dpkg installs it
// into a temporary root (an overlay over this Debian 12 machine, so its package database decides
// whether the dependencies are met, with the source and build trees hidden so nothing installed
// can fall back on them), and the root is judged with the real tools: dpkg's file list,
// systemd-analyze verify, desktop-file-validate, the installed programs started in the root,
// dpkg removing the package again with no systemd running, and the maintainer scripts' calls
// of systemctl on an upgrade where it runs.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/process/Process.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kPrefix = FERROWAVE_INSTALL_PREFIX;
const fs::path kApp = FERROWAVE_INSTALLED_APP;
const fs::path kHelper = FERROWAVE_INSTALLED_HELPER;
const fs::path kSystemUnits = kPrefix / "lib/systemd/system";

// A system tool by name, as a shell would find it; a program given by path is taken as it is.
std::string tool(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    return findExecutable({"/usr/bin/" + name, "/usr/sbin/" + name, "/bin/" + name, "/sbin/" + name}).value_or(name);
}

ProcessResult run(const std::string& program, const std::vector<std::string>& args, std::int64_t timeoutMs = 60000) {
    ProcessOptions o;
    o.timeoutMs = timeoutMs;
    o.separateErrorOutput = true;
    return runProcess(tool(program), args, o);
}

std::string describe(const ProcessResult& r) { return "exit " + std::to_string(r.exitCode) + "\n" + r.output + r.errorOutput; }

// A path inside the root as the programs in it see it.
fs::path inside(const fs::path& root, const fs::path& absolute) { return root / absolute.relative_path(); }

// Whether any mount of this process lies at or below `dir`.
bool hasMountsBelow(const fs::path& dir) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string prefix = dir.string();
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, source, target;
        fields >> id >> parent >> device >> source >> target;
        if (target == prefix || target.rfind(prefix + "/", 0) == 0) return true;
    }
    return false;
}

// A Unix socket bound at `path` (a user manager's private socket, as the scripts look for one);
// -1 when it cannot be made.
int bindSocket(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof address.sun_path) return -1;
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class InstalledPackage : public ::testing::Test {
protected:
    // The root holds the machine's own /dev and /sys: its folder may only be removed once
    // nothing is mounted below it any more, else removing it would reach into the machine.
    void TearDown() override {
        if (dir.empty()) return;
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        if (hasMountsBelow(dir)) {
            ADD_FAILURE() << "mounts left below " << dir << ": it stays";
            return;
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void mountOrFail(const char* source, const fs::path& target, const char* type, unsigned long flags,
                     const std::string& data = {}) {
        fs::create_directories(target);
        ASSERT_EQ(::mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()), 0)
            << target << ": " << std::strerror(errno);
        mounts.push_back(target);
    }

    void SetUp() override {
        char name[] = "/tmp/ferrowave-package-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
        // The package, built as a developer builds it.
        auto cpack = run(FERROWAVE_CPACK, {"--config", (fs::path(FERROWAVE_BINARY_DIR) / "CPackConfig.cmake").string(), "-B",
                                   (dir / "package").string()},
                         400000);
        ASSERT_TRUE(cpack.ok()) << describe(cpack);
        for (const auto& e : fs::directory_iterator(dir / "package"))
            if (e.path().extension() == ".deb") deb = e.path();
        ASSERT_FALSE(deb.empty());

        // The root: this machine seen through an overlay whose changes live in memory, in a
        // mount namespace of this test process alone, so nothing reaches the real system.
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        const fs::path layer = dir / "layer";
        mountOrFail("tmpfs", layer, "tmpfs", 0, "size=2g");
        fs::create_directories(layer / "upper");
        fs::create_directories(layer / "work");
        root = dir / "root";
        mountOrFail("overlay", root, "overlay", 0,
                    "lowerdir=/,upperdir=" + (layer / "upper").string() + ",workdir=" + (layer / "work").string());
        mountOrFail("/proc", root / "proc", nullptr, MS_BIND | MS_REC);
        mountOrFail("/dev", root / "dev", nullptr, MS_BIND | MS_REC);
        mountOrFail("/sys", root / "sys", nullptr, MS_BIND | MS_REC);
        // No systemd runs in the root, and neither the sources nor the build are there.
        mountOrFail("tmpfs", root / "run", "tmpfs", 0);
        mountOrFail("tmpfs", root / "tmp", "tmpfs", 0);
        const fs::path source = FERROWAVE_SOURCE_DIR, build = FERROWAVE_BINARY_DIR;
        mountOrFail("tmpfs", inside(root, source), "tmpfs", MS_RDONLY);
        // A build tree inside the sources is hidden with them.
        if (build.lexically_relative(source).string().rfind("..", 0) == 0)
            mountOrFail("tmpfs", inside(root, build), "tmpfs", MS_RDONLY);
        ASSERT_FALSE(fs::exists(inside(root, fs::path(FERROWAVE_BINARY_DIR) / "CMakeCache.txt")));

        fs::copy_file(deb, root / "tmp" / deb.filename());
        auto installed = inRoot("dpkg", {"-i", "/tmp/" + deb.filename().string()});
        ASSERT_TRUE(installed.ok()) << describe(installed);
    }

    ProcessResult inRoot(const std::string& program, std::vector<std::string> args, std::int64_t timeoutMs = 60000) {
        args.insert(args.begin(), {root.string(), program});
        return run("chroot", args, timeoutMs);
    }

    fs::path dir;
    std::vector<fs::path> mounts;
    fs::path deb;
    fs::path root;
};

TEST_F(InstalledPackage, FilesUnitsAndDesktopEntriesCheckAndRemovalDisablesTheUnits) {
    // The dependencies are the packages of the linked libraries, found by dpkg-shlibdeps.
    auto depends = run("dpkg-deb", {"--field", deb.string(), "Depends"});
    ASSERT_TRUE(depends.ok()) << describe(depends);
    for (const char* package : {"libqt6widgets6", "libnl-genl-3-200", "libpcap0.8", "libcurl4", "libsystemd0", "libc6",
                                "iproute2", "iputils-ping", "systemd", "libicu"})
        EXPECT_NE(depends.output.find(package), std::string::npos) << package << " in " << depends.output;
    // Each package named once, whether dpkg-shlibdeps found it or the build names it.
    std::map<std::string, int> named;
    std::istringstream list(depends.output);
    for (std::string entry; std::getline(list, entry, ',');) {
        const auto start = entry.find_first_not_of(" \n");
        if (start == std::string::npos) continue;
        ++named[entry.substr(start, entry.find_first_of(" (\n", start) - start)];
    }
    for (const auto& [package, times] : named) EXPECT_EQ(times, 1) << package << " in " << depends.output;
    // What the programs run for optional features: pairing over SSH, opening links, the
    // WLAN Pi's token in a Secret Service keyring, the helper's registration.
    auto recommends = run("dpkg-deb", {"--field", deb.string(), "Recommends"});
    ASSERT_TRUE(recommends.ok()) << describe(recommends);
    for (const char* package : {"openssh-client", "xdg-utils", "gnome-keyring", "pkexec"})
        EXPECT_NE(recommends.output.find(package), std::string::npos) << package << " in " << recommends.output;

    // Every file where the programs and the system look for it, and dpkg knows them all.
    const fs::path files[] = {
        kApp,
        kHelper,
        kPrefix / "libexec/ferrowave/ferrowave-register-helper",
        kPrefix / "share/ferrowave/oui.csv",
        kPrefix / "share/ferrowave/demo-environment.json",
        kPrefix / "share/ferrowave/MenuBarIcon.png",  // the tray icon
        kSystemUnits / "ferrowave-capture-helper.socket",
        kSystemUnits / "ferrowave-capture-helper.service",
        kPrefix / "share/applications/com.quillfen.Ferrowave.desktop",
        kPrefix / "share/polkit-1/actions/com.quillfen.ferrowave.policy",
        // Debian's place for them whatever the prefix.
        "/usr/share/doc/ferrowave/copyright",
        "/usr/share/doc/ferrowave/changelog.Debian.gz",
    };
    auto listed = inRoot("dpkg", {"-L", "ferrowave"});
    ASSERT_TRUE(listed.ok()) << describe(listed);
    for (const auto& f : files) {
        EXPECT_TRUE(fs::is_regular_file(inside(root, f))) << f;
        EXPECT_NE(listed.output.find(f.string() + "\n"), std::string::npos) << f;
    }
    for (const auto& program : {kApp, kHelper, kPrefix / "libexec/ferrowave/ferrowave-register-helper"}) {
        struct stat st {};
        ASSERT_EQ(::stat(inside(root, program).c_str(), &st), 0) << program;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << program;
    }
    EXPECT_EQ(fs::file_size(inside(root, kPrefix / "share/ferrowave/oui.csv")), fs::file_size("/usr/share/ieee-data/oui.csv"));

    // Every unit the package holds, as systemd reads it in the root (its programs must exist
    // there): system units by the system manager, user units by a user's.
    std::vector<std::string> systemUnits, userUnits;
    std::istringstream paths(listed.output);
    for (std::string line; std::getline(paths, line);) {
        const fs::path p = line;
        if (!p.has_extension() || p.extension() == ".conf") continue;
        if (p.parent_path() == kSystemUnits) systemUnits.push_back(line);
        if (p.parent_path() == kPrefix / "lib/systemd/user") userUnits.push_back(line);
    }
    EXPECT_GE(systemUnits.size(), 2u);
    std::vector<std::string> verifySystem{"verify", "--man=no"};
    verifySystem.insert(verifySystem.end(), systemUnits.begin(), systemUnits.end());
    auto verify = inRoot("systemd-analyze", verifySystem);
    EXPECT_TRUE(verify.ok()) << describe(verify);
    EXPECT_EQ(verify.errorOutput, "");
    if (!userUnits.empty()) {
        fs::create_directories(root / "tmp/runtime");
        fs::permissions(root / "tmp/runtime", fs::perms::owner_all);
        std::vector<std::string> verifyUser{"XDG_RUNTIME_DIR=/tmp/runtime", "systemd-analyze", "--user", "verify", "--man=no"};
        verifyUser.insert(verifyUser.end(), userUnits.begin(), userUnits.end());
        auto verified = inRoot("env", verifyUser);
        EXPECT_TRUE(verified.ok()) << describe(verified);
        EXPECT_EQ(verified.errorOutput, "");
    }
    const std::string service = test::readFile(inside(root, kSystemUnits / "ferrowave-capture-helper.service"));
    EXPECT_NE(service.find("ExecStart=" + kHelper.string() + "\n"), std::string::npos) << service;
    // The helper runs as root, confined by its unit to what recording needs: systemd rates the
    // exposure 3.0 or lower.
    auto security = inRoot("systemd-analyze", {"security", "--offline=true", "--no-pager",
                                               (kSystemUnits / "ferrowave-capture-helper.service").string()});
    const std::string rating = security.output + security.errorOutput;
    const auto at = rating.find("Overall exposure level for ferrowave-capture-helper.service: ");
    ASSERT_NE(at, std::string::npos) << describe(security);
    const double exposure = std::strtod(rating.c_str() + rating.find(": ", at) + 2, nullptr);
    EXPECT_GT(exposure, 0.0) << rating;
    EXPECT_LE(exposure, 3.0) << rating;
    // Its socket is root's and the group's alone, and the package made sure the group exists.
    const std::string socketUnit = test::readFile(inside(root, kSystemUnits / "ferrowave-capture-helper.socket"));
    EXPECT_NE(socketUnit.find("\nSocketMode=0660\n"), std::string::npos) << socketUnit;
    EXPECT_NE(socketUnit.find("\nSocketGroup=" FERROWAVE_HELPER_GROUP "\n"), std::string::npos) << socketUnit;
    auto group = inRoot("getent", {"group", FERROWAVE_HELPER_GROUP});
    EXPECT_TRUE(group.ok()) << describe(group);

    // The desktop entry and its autostart form.
    const fs::path desktop = kPrefix / "share/applications/com.quillfen.Ferrowave.desktop";
    auto listedAutostart = listed.output.find("/xdg/autostart/com.quillfen.Ferrowave.desktop\n");
    ASSERT_NE(listedAutostart, std::string::npos) << listed.output;
    const auto lineStart = listed.output.rfind('\n', listedAutostart) + 1;
    const fs::path autostart = listed.output.substr(lineStart, listedAutostart - lineStart) + "/xdg/autostart/com.quillfen.Ferrowave.desktop";
    for (const auto& entry : {desktop, autostart}) {
        auto valid = run("desktop-file-validate", {inside(root, entry).string()});
        EXPECT_TRUE(valid.ok()) << entry << "\n" << describe(valid);
        EXPECT_EQ(valid.output + valid.errorOutput, "") << entry;
        const std::string text = test::readFile(inside(root, entry));
        EXPECT_NE(text.find("\nExec=" + kApp.string() + "\n"), std::string::npos) << text;
    }
    EXPECT_NE(test::readFile(inside(root, autostart)).find("X-GNOME-Autostart-enabled=true"), std::string::npos);
    // Below /etc the autostart entry is the administrator's: a conffile, whose change (hiding it)
    // survives the package being installed again.
    auto conffiles = inRoot("dpkg-query", {"-W", "-f=${Conffiles}", "ferrowave"});
    ASSERT_TRUE(conffiles.ok()) << describe(conffiles);
    if (autostart.string().rfind("/etc/", 0) == 0) {
        EXPECT_NE(conffiles.output.find(" " + autostart.string() + " "), std::string::npos) << conffiles.output;
        std::ofstream(inside(root, autostart), std::ios::app) << "Hidden=true\n";
        auto again = inRoot("dpkg", {"--force-confold", "-i", "/tmp/" + deb.filename().string()});
        ASSERT_TRUE(again.ok()) << describe(again);
        EXPECT_NE(test::readFile(inside(root, autostart)).find("Hidden=true\n"), std::string::npos);
    } else {
        EXPECT_EQ(conffiles.output, "");  // conffiles live below /etc only
    }

    // The polkit action names the installed registration program, which refuses anything but
    // its two words.
    const std::string policy = test::readFile(inside(root, kPrefix / "share/polkit-1/actions/com.quillfen.ferrowave.policy"));
    EXPECT_NE(policy.find(">" + (kPrefix / "libexec/ferrowave/ferrowave-register-helper").string() + "<"), std::string::npos) << policy;
    // Read as polkit reads it: the action whose program pkexec may run is this one, with a message
    // of its own for the person asked ("Set Up" runs exactly this program through pkexec).
    auto parsed = run("python3", {"-c",
                                  "import sys, xml.etree.ElementTree as t\n"
                                  "for a in t.parse(sys.argv[1]).getroot().iter('action'):\n"
                                  "    path = [n.text for n in a.iter('annotate') if n.get('key') == 'org.freedesktop.policykit.exec.path']\n"
                                  "    print(a.get('id'), path, bool((a.findtext('message') or '').strip()))\n",
                                  inside(root, kPrefix / "share/polkit-1/actions/com.quillfen.ferrowave.policy").string()});
    EXPECT_TRUE(parsed.ok()) << describe(parsed);
    EXPECT_EQ(parsed.output, "com.quillfen.ferrowave.register-capture-helper ['" +
                                 (kPrefix / "libexec/ferrowave/ferrowave-register-helper").string() + "'] True\n")
        << describe(parsed);
    for (const char* word : {"", "start", "enable;reboot", "enable extra.socket"}) {
        auto refused = inRoot((kPrefix / "libexec/ferrowave/ferrowave-register-helper").string(), {word});
        EXPECT_EQ(refused.exitCode, 2) << word << describe(refused);
    }

    // Registered by the installed program in a root where systemd does not run: the socket is
    // enabled for the next boot, the program says so and succeeds; disabled and enabled again
    // the same way.
    const std::string registerProgram = (kPrefix / "libexec/ferrowave/ferrowave-register-helper").string();
    const fs::path link = root / "etc/systemd/system/sockets.target.wants/ferrowave-capture-helper.socket";
    auto enabled = inRoot(registerProgram, {"enable"});
    EXPECT_EQ(enabled.exitCode, 0) << describe(enabled);
    EXPECT_NE(enabled.output.find("starts at the next boot"), std::string::npos) << describe(enabled);
    EXPECT_TRUE(fs::is_symlink(link));
    auto disabled = inRoot(registerProgram, {"disable"});
    EXPECT_EQ(disabled.exitCode, 0) << describe(disabled);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    enabled = inRoot(registerProgram, {"enable"});
    ASSERT_EQ(enabled.exitCode, 0) << describe(enabled);
    ASSERT_TRUE(fs::is_symlink(link));
    auto removed = inRoot("dpkg", {"-r", "ferrowave"});
    ASSERT_TRUE(removed.ok()) << describe(removed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    for (const auto& f : files) EXPECT_FALSE(fs::exists(inside(root, f))) << f;
    // dpkg keeps the removal script until a purge; the purge runs it again and forgets the package.
    auto state = inRoot("dpkg-query", {"-W", "-f=${Status}", "ferrowave"});
    EXPECT_EQ(state.output, "deinstall ok config-files") << describe(state);
    // The helper's state folder, as systemd made it for the helper, with its crash marker.
    fs::create_directories(root / "var/lib/ferrowave");
    test::writeFile(root / "var/lib/ferrowave/capture-active", "{}");
    auto purged = inRoot("dpkg", {"--purge", "ferrowave"});
    ASSERT_TRUE(purged.ok()) << describe(purged);
    EXPECT_FALSE(fs::exists(root / "var/lib/ferrowave"));
    state = inRoot("dpkg-query", {"-W", "-f=${Status}", "ferrowave"});
    EXPECT_NE(state.errorOutput.find("no packages found matching ferrowave"), std::string::npos) << describe(state);
}

// An upgrade (the package installed again over itself) restarts a running helper where systemd
// runs, so that no helper of the old program stays in memory; not where policy-rc.d forbids
// touching services (a chroot, a container being built), and not on a first installation.
TEST_F(InstalledPackage, AnUpgradeRestartsARunningHelperWhereServicesMayBeTouched) {
    // systemd as the maintainer scripts meet it: its runtime folder says it runs, and systemctl
    // notes every call it gets.
    fs::create_directories(root / "run/systemd/system");
    const fs::path log = root / "tmp/systemctl.log";
    const auto script = [](const fs::path& file, const std::string& text) {
        fs::remove(file);
        test::writeFile(file, "#!/bin/sh\n" + text);
        fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    };
    script(root / "usr/bin/systemctl", "echo \"$*\" >> /tmp/systemctl.log\n");
    const std::string restart = "try-restart ferrowave-capture-helper.service\n";
    // A user manager runs (root's, whose name every machine knows): it reads the sensor agent's
    // units again too.
    const fs::path manager = root / "run/user/0/systemd/private";
    fs::create_directories(manager.parent_path());
    const int listener = bindSocket(manager);
    ASSERT_GE(listener, 0) << manager << ": " << std::strerror(errno);
    const std::string userReload = "--user --machine=root@ daemon-reload\n";
    const struct {
        const char* name;
        int policy;  // policy-rc.d's answer: 0 allows, 101 forbids
        bool upgrade;
        bool restarted;
    } cases[] = {
        {"upgrade", 0, true, true},
        {"upgrade where policy-rc.d forbids services", 101, true, false},
        {"first installation", 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(root / "usr/sbin/policy-rc.d", "exit " + std::to_string(c.policy) + "\n");
        if (!c.upgrade) {
            auto purged = inRoot("dpkg", {"--purge", "ferrowave"});
            ASSERT_TRUE(purged.ok()) << describe(purged);
        }
        std::error_code ec;
        fs::remove(log, ec);
        auto installed = inRoot("dpkg", {"-i", "/tmp/" + deb.filename().string()});
        ASSERT_TRUE(installed.ok()) << describe(installed);
        const std::string calls = fs::exists(log) ? test::readFile(log) : "";
        EXPECT_NE(calls.find("daemon-reload\n"), std::string::npos) << calls;
        EXPECT_EQ(calls.find(restart) != std::string::npos, c.restarted) << calls;
        EXPECT_NE(calls.find(userReload), std::string::npos) << calls;
    }
    ::close(listener);
}

// A user manager that does not answer (stopped) holds the package's scripts up by their short
// time-out at most, once per call, and the scripts say so on standard error and succeed. The
// stand-in answers as systemd 252's systemctl does against a stopped user manager: nothing for
// minutes (90 s on its private socket as measured here, 3 min through --machine as reported),
// then "Reload daemon failed: Transport endpoint is not connected" and exit 1.
TEST_F(InstalledPackage, AUserManagerThatDoesNotAnswerHoldsTheScriptsUpByTheTimeOutAtMost) {
    fs::create_directories(root / "run/systemd/system");
    fs::remove(root / "usr/bin/systemctl");
    test::writeFile(root / "usr/bin/systemctl",
                    "#!/bin/sh\n"
                    "echo \"$*\" >> /tmp/systemctl.log\n"
                    "case \" $* \" in\n"
                    "    *\" --user \"*) sleep 180; echo \"Reload daemon failed: Transport endpoint is not connected\" >&2; exit 1 ;;\n"
                    "esac\n");
    fs::permissions(root / "usr/bin/systemctl", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path manager = root / "run/user/0/systemd/private";
    fs::create_directories(manager.parent_path());
    const int listener = bindSocket(manager);
    ASSERT_GE(listener, 0) << manager << ": " << std::strerror(errno);
    const struct {
        std::string script, word, call;
    } runs[] = {{"postinst", "configure", "daemon-reload"}, {"prerm", "remove", "disable --now ferrowave-tessaly-sensor"}};
    for (const auto& [script, word, call] : runs) {
        SCOPED_TRACE(script);
        const auto began = std::chrono::steady_clock::now();
        auto ran = inRoot("/var/lib/dpkg/info/ferrowave." + script, {word}, 240000);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(ran.ok()) << describe(ran);
        // The time-out is 10 s, and 2 more for a call that ignores its end; the rest is room for
        // a loaded machine, far below the stand-in's 180 s.
        EXPECT_LT(took, 60s) << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
        EXPECT_NE(ran.errorOutput.find("ferrowave: the user manager of root did not answer \"systemctl --user " + call),
                  std::string::npos)
            << describe(ran);
        EXPECT_NE(test::readFile(root / "tmp/systemctl.log").find("--user --machine=root@ " + call), std::string::npos);
    }
    ::close(listener);
}

// Debian's own judge of packages: no error at all, and the programs built with Debian's
// hardening (stack protector, fortified functions, read-only relocations bound at start, PIE).
TEST_F(InstalledPackage, LintianFindsNoErrorAndNoMissingHardening) {
    const auto lintian = findExecutable({"/usr/bin/lintian"});
    ASSERT_TRUE(lintian) << "lintian is not installed (bash scripts/setup.sh --packages-only installs it)";
    std::vector<std::string> args{"--fail-on", "error", "--display-info", "--tag-display-limit", "0"};
    // A package for another prefix than /usr is a developer's: its files lie below /usr/local,
    // which Debian keeps for the administrator, and that alone is not judged here.
    if (kPrefix != "/usr") args.insert(args.end(), {"--suppress-tags", "dir-in-usr-local,file-in-usr-local"});
    args.push_back(deb.string());
    ProcessOptions o;
    o.timeoutMs = 400000;  // lintian unpacks and reads every file; slow on a loaded machine
    o.separateErrorOutput = true;
    auto judged = runProcess(*lintian, args, o);
    EXPECT_TRUE(judged.ok()) << describe(judged);
    std::istringstream lines(judged.output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
        EXPECT_EQ(line.find(" hardening-"), std::string::npos) << line;
    }
    // The helper runs as root: its hardening is read once more from the installed file itself.
    const std::string helper = inside(root, kHelper).string();
    auto header = run("readelf", {"--file-header", "--program-headers", "--dynamic", "--dyn-syms", "--wide", helper});
    ASSERT_TRUE(header.ok()) << describe(header);
    EXPECT_NE(header.output.find("DYN (Position-Independent Executable file)"), std::string::npos) << "not PIE";
    EXPECT_NE(header.output.find("GNU_RELRO"), std::string::npos) << "no read-only relocations";
    EXPECT_NE(header.output.find("BIND_NOW"), std::string::npos) << "not bound at start";
    EXPECT_NE(header.output.find("__stack_chk_fail"), std::string::npos) << "no stack protector";
    EXPECT_NE(header.output.find("_chk@"), std::string::npos) << "no fortified functions";
}

TEST_F(InstalledPackage, InstalledProgramsStartWithoutWiFiAndRefuseARecording) {
    // The installed application, from its installed place, with a home of its own.
    fs::create_directories(root / "tmp/home");
    const auto port = test::freeLoopbackPort();
    const auto relayPort = test::freeLoopbackPort();
    auto environment = test::ferrowaveEnvironment("/tmp/home");
    test::ChildProcess app({tool("chroot"), root.string(), kApp.string(), "--port", std::to_string(port), "--relay-port",
                            std::to_string(relayPort)},
                           environment);
    ASSERT_TRUE(test::waitForPort(port, 30s)) << app.errors();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    auto health = test::sendRaw(port, "GET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(health.status, 200) << health.raw;
    EXPECT_EQ(health.body, R"({"bridge":"ok"})");
    // This machine has no nl80211: the scan says there is no Wi-Fi interface.
    auto scan = test::sendRaw(port, "GET /scan HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(scan.status, 200) << scan.raw;
    EXPECT_NE(scan.body.find(R"("note":"No Wi-Fi interface is available.")"), std::string::npos) << scan.raw;
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(30s), 0) << app.errors();

    // The installed helper on a socket of the test's, with a client of the test's in the root
    // that requires the installed helper program as its peer.
    const fs::path clientTool = "/tmp/capture_client_tool";
    fs::copy_file(test::binDir() / "capture_client_tool", inside(root, clientTool));
    test::ChildProcess helper({tool("chroot"), root.string(), kHelper.string(), "--socket", "/tmp/helper.sock",
                               "--client-executable", clientTool.string(), "--idle-exit-ms", "60000"});
    for (int i = 0; i < 250 && !fs::exists(root / "tmp/helper.sock"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(root / "tmp/helper.sock")) << helper.errors();
    auto client = inRoot(clientTool.string(), {"--socket", "/tmp/helper.sock", "--helper-executable", kHelper.string(), "version",
                                         "start:/tmp/capture.pcap:2:36:1:10", "status"});
    ASSERT_TRUE(client.ok()) << describe(client);
    EXPECT_NE(client.output.find("version "), std::string::npos) << client.output;
    EXPECT_NE(client.output.find("start \"invalidRequest\"\n"), std::string::npos) << client.output;
    // The client made the file it handed over; the helper wrote nothing into it.
    EXPECT_EQ(fs::file_size(root / "tmp/capture.pcap"), 0u);
    helper.signal(SIGTERM);
    EXPECT_TRUE(helper.wait(30s)) << helper.errors();
}

}  // namespace
}  // namespace ferrowave
