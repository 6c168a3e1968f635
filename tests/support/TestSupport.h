#pragma once
// Shared pieces of the test suites: a temporary home, raw loopback HTTP clients and real child
// processes. Everything here talks only to 127.0.0.1.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ferrowave::test {

std::filesystem::path sourceDir();
std::filesystem::path binDir();
std::filesystem::path fixture(const std::filesystem::path& relative);
std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, std::string_view contents);

// The lines of a file, without their ends; none for a file that is not there (a stand-in that
// was never called has written no calls).
std::vector<std::string> fileLines(const std::filesystem::path& p);

// The settings of one section ("[Service]", "[Timer]") of a systemd unit file: name -> last value.
std::map<std::string, std::string> unitFileSettings(const std::filesystem::path& unit, const std::string& section);

// Copies into `dir` the stand-ins that answer as Debian 12's systemctl (systemd 252), pkexec and
// pkcheck (polkit 122) and the package's registration program do (tests/peers/debian12), with
// the helper's unit in `state` ("<LoadState> <UnitFileState> <root|ask|deny>"), pkexec's answer in
// `answer` and polkit's verdict for the session, as pkcheck tells it, in `polkit` ("yes", "ask",
// "no", "none"). Each notes its calls in a file beside it.
void installDebianStandIns(const std::filesystem::path& dir, const std::string& state,
                           const std::string& answer = "approve", const std::string& polkit = "ask");

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullptr, removes) an environment variable for the object's life.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points the paths module's home at a temporary folder for the object's life.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
};

// A connected TCP socket to 127.0.0.1:port, or -1.
int connectLoopback(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(2));
// A socket bound to the loopback address `source` (in network byte order; spreading many short
// connections over 127.0.0.x keeps one address's ephemeral ports from running out) on which
// connect() to 127.0.0.1:port has been called with the socket flags `flags`; `rc` is its result.
int connectFromLoopback(std::uint32_t source, std::uint16_t port, int flags, int& rc);
// A port that was free a moment ago.
std::uint16_t freeLoopbackPort();

struct RawResponse {
    bool closedWithoutAnswer = false;  // the server closed the connection and sent nothing
    std::string raw;                   // everything received until the server closed
    int status = 0;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
    int headerCount(std::string_view name) const;
};

// Sends raw bytes, half-closes nothing, reads until the server closes (or the time-out).
RawResponse sendRaw(std::uint16_t port, std::string_view request,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
RawResponse parseRawResponse(std::string raw);

// A real child process with its standard output and error captured to files.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> extraEnv = {});
    ~ChildProcess();  // SIGKILL and reap when still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the exit; the exit status (or 128 + signal), nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int sig);
    // To the child and everything it started, as long as the child has not been waited for:
    // a wrapper (dbus-run-session, a shell) may end at a signal without passing it on.
    void signalGroup(int sig);
    std::string output() const;  // stdout so far
    std::string errors() const;  // stderr so far

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    TempDir logs_;
};

// A moment given in the machine's local time (mktime decides daylight saving).
std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute, int second);

// The Ferrowave program on the given loopback ports, with any further arguments.
std::vector<std::string> ferrowaveCommand(std::uint16_t port, std::uint16_t relayPort,
                                          const std::vector<std::string>& extraArgs = {});
// Its environment for a test: a home of its own, offscreen Qt and no browser; `extra` adds or
// replaces variables.
std::map<std::string, std::string> ferrowaveEnvironment(const std::filesystem::path& home,
                                                        std::map<std::string, std::string> extra = {});

// Waits until 127.0.0.1:port accepts a connection.
bool waitForPort(std::uint16_t port, std::chrono::milliseconds timeout);

// The capture helper of this build on its replay source and a simulated radio "wlan0", serving
// `socket` for the program `client` (the Ferrowave of this build); its system root and sysfs stand-in live under `dir`.
// Returns once the socket exists (the caller checks it). `launcher` runs before it (it ends by
// running its arguments).
std::unique_ptr<ChildProcess> startReplayHelper(const std::filesystem::path& dir, const std::filesystem::path& socket,
                                               const std::filesystem::path& client = binDir() / "Ferrowave",
                                               std::vector<std::string> launcher = {});

// The IPv4 frames this network namespace sends out of one interface from the watch's start: what
// programs send, never the kernel's own ARP or IPv6 router solicitations and listener reports.
// Only frames a program causes count: a TCP segment that merely acknowledges, closes or resets a
// connection the peer ended does not, a connection attempt or any data does.
class OutgoingIPv4 {
public:
    explicit OutgoingIPv4(const std::string& interface);
    ~OutgoingIPv4();
    OutgoingIPv4(const OutgoingIPv4&) = delete;
    OutgoingIPv4& operator=(const OutgoingIPv4&) = delete;
    // Such frames sent since the start, leaving out those to the dotted addresses in `except`.
    std::size_t count(const std::vector<std::string>& except = {});
    // The frames the last count counted: destination, protocol and port.
    const std::string& counted() const { return described_; }

private:
    int fd_ = -1;
    std::vector<std::pair<std::uint32_t, std::string>> frames_;  // destination (network order), description
    std::string described_;
};

// What an ordinary account does is tested as one: these uids and gid belong to no account of the
// machine (the suite runs as root).
inline constexpr uid_t kMemberUid = 47101;
inline constexpr uid_t kOutsiderUid = 47102;
inline constexpr gid_t kHelperGroupGid = 47100;
// The command prefix that runs a program as `uid` (its gid the same number) holding exactly
// `groups` as its supplementary groups.
std::vector<std::string> asUser(uid_t uid, const std::vector<gid_t>& groups = {});
// Gives this test process, and every child it starts from now on, a mount namespace of its own in
// which the group database holds the group `name` with `gid` and nobody in it, whether or not the
// machine has a group of that name or number (the machine's database is untouched). `scratch`
// keeps the files laid over /etc/group and /etc/passwd. Empty when it worked, else why not.
std::string addGroupForThisTest(const std::string& name, gid_t gid, const std::filesystem::path& scratch);

}  // namespace ferrowave::test
