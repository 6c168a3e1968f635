// The rendezvous reader: the file's strict checks, and the real reader starting a stub ssh
// program as a child process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "app/pi/PiCredentialReader.h"
#include "common/Json.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;

// Builds a rendezvous document as compact JSON with protocol, token and host "wlanpi". A null port
// leaves the key out, which is how the "port missing" row is written. The default protocol is the
// version the table below accepts.
std::string rendezvous(const Json& port, const std::string& token, const std::string& protocol = "vrn-wlanpi-rendezvous/1") {
    Json j{{"protocol", protocol}, {"token", token}, {"host", "wlanpi"}};
    if (!port.is_null()) j["port"] = port;
    return j.dump();
}

// k32 is the shortest accepted token, since 31 characters is refused, and k256 is the longest,
// since 257 is refused. k256 mixes upper-case letters, digits, underscore and hyphen, all
// accepted, while the plus and equals rows show that those two characters are refused.
const std::string k32(32, 'a');
const std::string k256 = std::string(128, 'Z') + std::string(64, '9') + std::string(32, '_') + std::string(32, '-');

// Each row pairs an input with the token parseRendezvous must return, or nullopt where it must
// refuse. Only the integer port 7098 passes: "7098", 7098.0, 7099, -7098 and a missing port are
// all refused. The rows also cover token length and alphabet, protocol version, a non-object top
// level, truncation and bytes that are not UTF-8.
TEST(Rendezvous, Checks) {
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> token;
    } rows[] = {
        {"32 characters", rendezvous(7098, k32), k32},
        {"256 characters", rendezvous(7098, k256), k256},
        {"257 characters", rendezvous(7098, k256 + "a"), std::nullopt},
        {"31 characters", rendezvous(7098, std::string(31, 'a')), std::nullopt},
        {"plus sign", rendezvous(7098, k32 + "+"), std::nullopt},
        {"equals sign", rendezvous(7098, k32 + "="), std::nullopt},
        {"port as text", rendezvous("7098", k32), std::nullopt},
        {"port missing", rendezvous(nullptr, k32), std::nullopt},
        {"port as a fraction", R"({"protocol":"vrn-wlanpi-rendezvous/1","port":7098.0,"token":")" + k32 + "\"}", std::nullopt},
        {"other port", rendezvous(7099, k32), std::nullopt},
        {"negative port", rendezvous(-7098, k32), std::nullopt},
        {"other protocol", rendezvous(7098, k32, "vrn-wlanpi-rendezvous/2"), std::nullopt},
        {"token not text", R"({"protocol":"vrn-wlanpi-rendezvous/1","port":7098,"token":12345678901234567890123456789012})",
         std::nullopt},
        {"array", "[" + rendezvous(7098, k32) + "]", std::nullopt},
        {"truncated", rendezvous(7098, k32).substr(0, 40), std::nullopt},
        {"not UTF-8", R"({"protocol":"vrn-wlanpi-rendezvous/1","port":7098,"token":")" + k32 + "\",\"x\":\"\xff\"}",
         std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& row : rows) {
        // SCOPED_TRACE tags any failure with the row's name, so one failing row among many can be
        // identified.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parseRendezvous(row.text), row.token);
    }
    // The bound is 8192 bytes, whitespace included.
    std::string body = rendezvous(7098, k32);
    // Pads the document with spaces to exactly 8192 bytes: for a body of N bytes, 8192 - N spaces
    // are appended. This size is accepted, and one more space makes 8193 bytes and is refused. The
    // body must stay under 8192 bytes, or the unsigned subtraction wraps.
    const std::string exact = body + std::string(8192 - body.size(), ' ');
    EXPECT_EQ(parseRendezvous(exact), k32);
    EXPECT_EQ(parseRendezvous(exact + " "), std::nullopt);
    // Deep nesting is refused, not recursed into.
    EXPECT_EQ(parseRendezvous(std::string(4000, '[') + std::string(4000, ']')), std::nullopt);
}

// Points the reader at a shell stub standing in for ssh, steered through three process-wide
// environment variables. They give the log the stub records its arguments in, the file it prints
// as the remote output, and a mode ("print", "fail" or "hang" here). Each test gets fresh
// temporary folders, one for the log and output and one as the home where keys are looked for.
class StubSsh : public ::testing::Test {
protected:
    void SetUp() override {
        // The log and output live in dir_, apart from home_, so key files that tests write under
        // home_/.ssh never mix with them.
        log_ = dir_.path() / "ssh.log";
        output_ = dir_.path() / "rendezvous.json";
        ::setenv("STUB_SSH_LOG", log_.c_str(), 1);
        ::setenv("STUB_SSH_OUTPUT", output_.c_str(), 1);
        ::setenv("STUB_SSH_MODE", "print", 1);
        // Every test starts with a valid rendezvous for k32 as the stub's output, so any run of
        // the stub yields k32 unless a test rewrites the file.
        test::writeFile(output_, rendezvous(7098, k32));
    }
    // The variables belong to the whole process, so they are cleared after each test and later
    // tests see no stub settings.
    void TearDown() override {
        ::unsetenv("STUB_SSH_LOG");
        ::unsetenv("STUB_SSH_OUTPUT");
        ::unsetenv("STUB_SSH_MODE");
    }
    // A reader whose USB link to every host is "usb9" (or that has no link at all).
    SSHPiCredentialReader reader(std::int64_t timeoutMs = 5000, bool linked = true) {
        // home is where the reader looks for .ssh keys, and timeoutMs bounds each run. route maps
        // a host to the interface to bind: "usb9" for every host when linked, and nullopt
        // otherwise.
        SSHPiCredentialReader::Settings s;
        s.program = (test::sourceDir() / "tests/peers/stub_ssh.sh").string();
        s.home = home_.path();
        s.timeoutMs = timeoutMs;
        s.route = [linked](const std::string&) { return linked ? std::optional<std::string>("usb9") : std::nullopt; };
        return SSHPiCredentialReader(s);
    }
    // The argument lists of every start, in order.
    std::vector<std::vector<std::string>> starts() {
        // Each start is logged as one argument per line followed by a "--" line; for example
        // "a\nb\n--\nc\n--\n" gives {{a,b},{c}}. Lines after the last "--" are dropped, and a
        // missing log means the stub never ran.
        std::vector<std::vector<std::string>> out;
        if (!std::filesystem::exists(log_)) return out;
        std::vector<std::string> current;
        std::istringstream in(test::readFile(log_));
        std::string line;
        while (std::getline(in, line)) {
            if (line == "--") {
                out.push_back(current);
                current.clear();
            } else {
                current.push_back(line);
            }
        }
        return out;
    }

    test::TempDir dir_, home_;
    std::filesystem::path log_, output_;
};

// Loopback, a neighbouring address, an option-shaped string, a user@host form and the empty string
// all get nullopt without starting the stub. The two Pi addresses then add exactly two starts.
TEST_F(StubSsh, OnlyThePiHostsAreAsked) {
    auto r = reader();
    for (const std::string host : {"127.0.0.1", "198.18.42.2", "-oProxyCommand=sh", "wlanpi@198.18.42.1", ""})
        EXPECT_EQ(r.token(host), std::nullopt) << host;
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ(r.token("198.18.42.1"), k32);
    EXPECT_EQ(r.token("169.254.42.1"), k32);
    EXPECT_EQ(starts().size(), 2u);
}

// ssh goes only over the USB link: with none, nothing is run, not even for the Pi's own hosts,
// and the live reader asks the live link (none here, on loopback).
TEST_F(StubSsh, NoLinkNoSsh) {
    // With route giving nullopt, even the Pi's own addresses are refused and the stub is never
    // started.
    auto unlinked = reader(5000, false);
    EXPECT_EQ(unlinked.token("198.18.42.1"), std::nullopt);
    EXPECT_EQ(unlinked.token("169.254.42.1"), std::nullopt);
    // No route is set here, so the reader looks up the live link. The empty sysfs folder named by
    // FERROWAVE_SYS_CLASS_NET has no interfaces, so no link is found.
    SSHPiCredentialReader::Settings s;
    s.program = (test::sourceDir() / "tests/peers/stub_ssh.sh").string();
    s.home = home_.path();
    test::TempDir sys;  // a sysfs tree without any interface
    test::ScopedEnv setting("FERROWAVE_SYS_CLASS_NET", sys.path().c_str());
    EXPECT_EQ(SSHPiCredentialReader(s).token("198.18.42.1"), std::nullopt);
    EXPECT_TRUE(starts().empty());
}

// The fixed options expected at the front of every start, in this order.
TEST_F(StubSsh, Arguments) {
    const std::vector<std::string> options{
        "-o", "BatchMode=yes",        "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=3",
        "-o", "ConnectionAttempts=1", "-o", "ServerAliveInterval=2",     "-o", "ServerAliveCountMax=1"};
    // The remote command tries the system-wide file first and falls back to the one under the
    // user's home.
    const std::string remote = "cat /var/lib/vrn-walkora/rendezvous.json 2>/dev/null || cat ~/.vrn-wlanpi/rendezvous.json";
    auto r = reader();
    EXPECT_EQ(r.token("198.18.42.1"), k32);
    // Key files appear between calls, so the home folder is checked on every call. The first start
    // gets no -i, the second one key and the third two.
    test::writeFile(home_.path() / ".ssh/vrn_wlanpi", "key");
    EXPECT_EQ(r.token("198.18.42.1"), k32);
    test::writeFile(home_.path() / ".ssh/vrn_walkora_ed25519", "key");
    EXPECT_EQ(r.token("169.254.42.1"), k32);

    // Builds the expected argument list: options, then "-i" and a path per key in the order given,
    // then the bound interface, user@host and the remote command. The third start shows
    // vrn_walkora_ed25519 passed before vrn_wlanpi.
    auto expected = [&](std::vector<std::string> keys, const std::string& host) {
        std::vector<std::string> args = options;
        for (const auto& k : keys) {
            args.push_back("-i");
            args.push_back((home_.path() / ".ssh" / k).string());
        }
        args.push_back("-B");  // bound to the USB link's interface
        args.push_back("usb9");
        args.push_back("wlanpi@" + host);
        args.push_back(remote);
        return args;
    };
    const auto seen = starts();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], expected({}, "198.18.42.1"));
    EXPECT_EQ(seen[1], expected({"vrn_wlanpi"}, "198.18.42.1"));
    EXPECT_EQ(seen[2], expected({"vrn_walkora_ed25519", "vrn_wlanpi"}, "169.254.42.1"));
}

// A failing run is refused even when its output is valid. Output is accepted up to 8192 bytes,
// trailing newlines included, and output that is empty or larger is refused.
TEST_F(StubSsh, OutputAndExit) {
    const std::string valid = rendezvous(7098, k32);
    const struct {
        const char* name;
        const char* mode;
        std::string output;
        std::optional<std::string> token;
    } rows[] = {
        {"exit 255 with a valid file", "fail", valid, std::nullopt},
        {"exactly 8192 bytes", "print", valid + std::string(8192 - valid.size(), '\n'), k32},
        {"8193 bytes", "print", valid + std::string(8193 - valid.size(), '\n'), std::nullopt},
        {"a megabyte", "print", std::string(1 << 20, ' '), std::nullopt},
        {"nothing", "print", "", std::nullopt},
    };
    auto r = reader();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ::setenv("STUB_SSH_MODE", row.mode, 1);
        // The mode and the output file are both replaced for each row, while the same reader is
        // reused.
        test::writeFile(output_, row.output);
        EXPECT_EQ(r.token("198.18.42.1"), row.token);
    }
}

TEST_F(StubSsh, AHungSshIsEndedByTheTimeBound) {
    ::setenv("STUB_SSH_MODE", "hang", 1);
    // The bound is 1000 ms, but the check below allows 10 seconds, so the test shows the hung stub
    // is ended rather than the exact moment it stops.
    auto r = reader(1000);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(r.token("198.18.42.1"), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The program path names nothing, so starting it fails and token() still returns nullopt.
TEST_F(StubSsh, MissingProgram) {
    SSHPiCredentialReader::Settings s;
    s.program = (dir_.path() / "no-ssh-here").string();
    EXPECT_EQ(SSHPiCredentialReader(s).token("198.18.42.1"), std::nullopt);
}

}  // namespace
}  // namespace ferrowave
