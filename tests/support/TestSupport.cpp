/*
 * Test helpers for the test suite, covering scratch files and directories, scoped environment and
 * home overrides, loopback TCP clients, a raw HTTP response parser, a child process runner, packet
 * counting on an interface, and a private account database. ChildProcess forks a program with a
 * merged environment and sends its output to files in its own TempDir, and wait() caches the exit
 * status that signal(), signalGroup() and the destructor then check. sendRaw connects through
 * connectLoopback, writes the request, reads until a deadline or close, and hands the bytes to
 * parseRawResponse. addGroupForThisTest must run before a child is started if that child is to see
 * the changed /etc files.
 */
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/paths/Paths.h"

extern char** environ;

namespace ferrowave::test {
namespace fs = std::filesystem;
using namespace std::chrono;

fs::path sourceDir() { return FERROWAVE_SOURCE_DIR; }
fs::path binDir() { return FERROWAVE_BIN_DIR; }
fs::path fixture(const fs::path& relative) { return fs::path(FERROWAVE_FIXTURES_DIR) / relative; }

// Reads the whole file as bytes and throws if it cannot be opened, unlike fileLines, which returns
// an empty list for a missing file.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates any missing parent directories first, then truncates. The stream is checked only after
// the write, so a failed open and a failed write both throw.
void writeFile(const fs::path& p, std::string_view contents) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::vector<std::string> fileLines(const fs::path& p) {
    std::vector<std::string> lines;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Parses INI-style unit files by whole lines. `section` must include the brackets, as in
// "[Service]", because the header line is compared verbatim. Keys and values are not trimmed, and
// a later duplicate key overwrites an earlier one.
std::map<std::string, std::string> unitFileSettings(const fs::path& unit, const std::string& section) {
    std::map<std::string, std::string> out;
    std::string current;
    for (const auto& line : fileLines(unit)) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            current = line;
            continue;
        }
        const auto eq = line.find('=');
        if (current == section && eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Copies the four scripts from tests/peers/debian12 into `dir` with mode 0755, then writes each of
// the three strings into its own file with a trailing newline for the scripts to read.
void installDebianStandIns(const fs::path& dir, const std::string& state, const std::string& answer,
                           const std::string& polkit) {
    fs::create_directories(dir);
    for (const char* name : {"systemctl", "pkexec", "pkcheck", "ferrowave-register-helper"}) {
        fs::copy_file(sourceDir() / "tests/peers/debian12" / name, dir / name, fs::copy_options::overwrite_existing);
        fs::permissions(dir / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    }
    writeFile(dir / "state", state + "\n");
    writeFile(dir / "answer", answer + "\n");
    writeFile(dir / "polkit", polkit + "\n");
}

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the string's buffer is handed over
    // writable and then kept as the path.
    std::string tmpl = (fs::temp_directory_path() / "ferrowave-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
}

// A null `value` unsets the variable. The prior value, if any, is saved in old_ so the destructor
// can restore it or unset the variable again.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

// Passes the temporary directory to paths::overrideHome for the object's lifetime, and
// std::nullopt when destroyed.
TempHome::TempHome() { paths::overrideHome(dir_.path()); }
TempHome::~TempHome() { paths::overrideHome(std::nullopt); }

// `source` goes into the address unconverted, so the caller supplies it in network byte order. The
// connect result is returned through `rc` rather than checked, so a caller passing SOCK_NONBLOCK
// in `flags` can inspect errno and EINPROGRESS itself.
int connectFromLoopback(std::uint32_t source, std::uint16_t port, int flags, int& rc) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = source;
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    return fd;
}

int connectLoopback(std::uint16_t port, milliseconds timeout) {
    // The socket starts non-blocking so the connect can be bounded by `timeout`. It is switched
    // back to blocking before it is returned.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A loopback connect may finish at once with rc 0. Otherwise the connect is pending, and the
    // socket's pending error after POLLOUT tells success from refusal.
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
        }
    }
    // A poll timeout or failure leaves rc at its negative connect result, so this path also covers
    // the timed-out case.
    if (rc < 0) {
        ::close(fd);
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::uint16_t freeLoopbackPort() {
    // Binding to port 0 makes the kernel choose a free port. getsockname reads it back, and then
    // the socket is closed so the port can be used by the caller.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The name is matched case-insensitively. When a header repeats, the value of the last occurrence
// is returned.
std::optional<std::string> RawResponse::header(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            found = v;
    return found;
}

// Uses the same case-insensitive match as header(), so tests can check for duplicates. For
// example, two lines "Set-Cookie" and "set-cookie" count as 2.
int RawResponse::headerCount(std::string_view name) const {
    int n = 0;
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            ++n;
    return n;
}

RawResponse parseRawResponse(std::string raw) {
    RawResponse r;
    r.raw = std::move(raw);
    // An empty read means the peer closed without sending anything, which is reported through
    // closedWithoutAnswer.
    if (r.raw.empty()) {
        r.closedWithoutAnswer = true;
        return r;
    }
    // Without a blank line, the whole input is treated as head and body stays empty.
    auto headEnd = r.raw.find("\r\n\r\n");
    std::string head = r.raw.substr(0, headEnd);
    if (headEnd != std::string::npos) r.body = r.raw.substr(headEnd + 4);
    std::size_t pos = 0;
    bool first = true;
    // The loop takes the last line even without a trailing CRLF because eol falls back to
    // head.size(). pos then passes the end by 2, which ends the loop.
    while (pos <= head.size()) {
        auto eol = head.find("\r\n", pos);
        if (eol == std::string::npos) eol = head.size();
        std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        if (first) {
            r.statusLine = line;
            // The status code is read at fixed columns 9 to 11. For "HTTP/1.1 200 OK", substr(9,
            // 3) is "200". A shorter line leaves status at its default.
            if (line.size() >= 12) r.status = std::atoi(line.substr(9, 3).c_str());
            first = false;
            continue;
        }
        auto colon = line.find(':');
        // Lines without a colon are skipped rather than rejected, and only one leading space is
        // stripped from the value.
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    return r;
}

RawResponse sendRaw(std::uint16_t port, std::string_view request, milliseconds timeout) {
    int fd = connectLoopback(port);
    if (fd < 0) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    std::size_t off = 0;
    // A short send advances `off` and retries with the remainder until the whole request is
    // written or send fails. MSG_NOSIGNAL turns a write to a closed peer into an error instead of
    // SIGPIPE.
    while (off < request.size()) {
        ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may close early on a request it refuses
        off += static_cast<std::size_t>(n);
    }
    std::string raw;
    // `timeout` bounds the whole read, not each recv. Reading stops at the deadline, on a poll
    // timeout, or when the peer closes or recv fails.
    auto deadline = steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parseRawResponse(std::move(raw));
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> extraEnv) {
    std::vector<std::string> envStrings;
    // Inherited variables whose names appear in extraEnv are dropped, so each name occurs once in
    // the child's environment and the extraEnv value is the one it sees.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos && extraEnv.count(entry.substr(0, eq))) continue;
        envStrings.push_back(std::move(entry));
    }
    for (const auto& [k, v] : extraEnv) envStrings.push_back(k + "=" + v);
    // All pointers are built before fork, so the child only calls open, dup2, setpgid and execve
    // on memory already prepared.
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    std::string out = (logs_.path() / "stdout").string(), err = (logs_.path() / "stderr").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // In the child, stdin comes from /dev/null and stdout and stderr go to the log files. execve
    // does not search PATH, so argv[0] must be a path. Exit code 127 means the exec failed.
    if (pid_ == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::setpgid(0, 0);
        ::execve(args[0], args.data(), envp.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // An unreaped child is killed along with its group and then reaped here, so a failed test
    // leaves no stray processes.
    if (!status_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

// A zero timeout makes wait() do a single non-blocking waitpid.
bool ChildProcess::running() { return !wait(milliseconds(0)).has_value(); }

// Polls waitpid every 10 ms until `timeout` runs out. Once reaped, the status is cached and
// returned on every later call.
std::optional<int> ChildProcess::wait(milliseconds timeout) {
    if (status_) return status_;
    auto deadline = steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A signal death is reported as 128 plus the signal number, so a SIGKILL (9) gives
            // 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

void ChildProcess::signal(int sig) {
    // After the child is reaped, its pid may belong to another process, so signals are sent only
    // while status_ is empty.
    if (!status_) ::kill(pid_, sig);
}

void ChildProcess::signalGroup(int sig) {
    // Not yet waited for, the child holds its process group's number, so no other group has it.
    if (!status_) ::kill(-pid_, sig);
}

namespace {
// The child creates its log files itself, so they may not exist yet.
std::string readIfThere(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) ? readFile(p) : std::string();
}
}  // namespace

std::string ChildProcess::output() const { return readIfThere(logs_.path() / "stdout"); }
std::string ChildProcess::errors() const { return readIfThere(logs_.path() / "stderr"); }

// Fields are calendar values, with 1-based months and full years. tm_isdst of -1 lets mktime
// decide whether daylight saving applies at that local time.
system_clock::time_point localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm));
}

std::vector<std::string> ferrowaveCommand(std::uint16_t port, std::uint16_t relayPort,
                                          const std::vector<std::string>& extraArgs) {
    // binDir()/Ferrowave is used as a path, as execve in ChildProcess requires. Extra arguments
    // follow the two port options.
    std::vector<std::string> argv{(binDir() / "Ferrowave").string(), "--port", std::to_string(port), "--relay-port",
                                  std::to_string(relayPort)};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    return argv;
}

std::map<std::string, std::string> ferrowaveEnvironment(const fs::path& home, std::map<std::string, std::string> extra) {
    // emplace does not replace existing keys, so a value the caller already put in `extra` wins
    // over these defaults.
    extra.emplace("FERROWAVE_HOME", home.string());
    extra.emplace("QT_QPA_PLATFORM", "offscreen");
    extra.emplace("VRN_BUILD8_ACCEPTANCE", "1");
    return extra;
}

// Retries a 200 ms connect attempt with 50 ms pauses until the deadline, and succeeds on the first
// accepted connection.
bool waitForPort(std::uint16_t port, milliseconds timeout) {
    auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
        int fd = connectLoopback(port, milliseconds(200));
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
}

std::unique_ptr<ChildProcess> startReplayHelper(const std::filesystem::path& dir, const std::filesystem::path& socket,
                                               const std::filesystem::path& client, std::vector<std::string> launcher) {
    // `launcher` is a command prefix such as the one asUser builds, so the helper can run under
    // another identity. The helper's own arguments follow it.
    launcher.insert(launcher.end(),
                    {(binDir() / "FerrowaveCaptureHelper").string(), "--socket", socket.string(), "--client-executable",
                     client.string(), "--simulated-radio", "wlan0", "--replay",
                     fixture("helper/aircrack-ng_test1.pcap").string(), "--replay-frames-per-pass", "20", "--sys-class-net",
                     (dir / "sys").string(), "--idle-exit-ms", "120000"});
    auto helper = std::make_unique<ChildProcess>(
        launcher, std::map<std::string, std::string>{{"FERROWAVE_SYSTEM_ROOT", (dir / "system").string()}});
    // Waits up to 250 times 20 ms, which is 5 s, for the socket file to appear. The helper is
    // returned either way, so callers still see a socket that never came up.
    for (int i = 0; i < 250 && !std::filesystem::is_socket(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return helper;
}

std::vector<std::string> asUser(uid_t uid, const std::vector<gid_t>& groups) {
    // The group id is set to the same number as the user id. No groups means every supplementary
    // group is cleared. Otherwise they are joined with commas, so {20, 27} becomes "--groups
    // 20,27".
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid", std::to_string(uid), "--regid", std::to_string(uid)};
    if (groups.empty()) {
        argv.push_back("--clear-groups");
    } else {
        std::string list;
        for (gid_t g : groups) list += (list.empty() ? "" : ",") + std::to_string(g);
        argv.insert(argv.end(), {"--groups", list});
    }
    return argv;
}

OutgoingIPv4::OutgoingIPv4(const std::string& interface) {
    const unsigned index = ::if_nametoindex(interface.c_str());
    if (index == 0) throw std::runtime_error("no interface " + interface);
    // Protocol 0 until bound: the socket sees nothing of other interfaces in between.
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("packet socket: ") + std::strerror(errno));
    // 4 << 20 is 4 MiB of receive buffer, so frames collected between count() calls are not
    // dropped.
    const int buffer = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    // Frames a host sends reach only sockets of every protocol; the IPv4 ones are picked below.
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(index);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd_);
        throw std::runtime_error("binding a packet socket to " + interface + ": " + why);
    }
}

OutgoingIPv4::~OutgoingIPv4() { ::close(fd_); }

// Drains the non-blocking socket until recvfrom fails, which happens once it is empty. Frames
// accumulate in frames_ across calls, while described_ and the returned count are rebuilt each
// time from everything collected.
std::size_t OutgoingIPv4::count(const std::vector<std::string>& except) {
    unsigned char frame[65536];
    for (;;) {
        sockaddr_ll from{};
        socklen_t fromSize = sizeof from;
        // MSG_TRUNC makes n the real frame length even when it exceeds the buffer, so oversized
        // frames can be recognised and skipped below.
        const ssize_t n = ::recvfrom(fd_, frame, sizeof frame, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (n < 0) break;
        if (from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP) || n < 20 ||
            static_cast<std::size_t>(n) > sizeof frame)
            continue;
        // IHL counts 32-bit words, so a first byte of 0x45 gives a 20-byte header. Bytes 2 and 3
        // hold the datagram's total length.
        const std::size_t headerSize = (frame[0] & 0x0f) * 4u;
        const std::size_t total = (std::size_t{frame[2]} << 8) | frame[3];
        const bool firstFragment = ((frame[6] & 0x1f) | frame[7]) == 0;
        // Only a first fragment carries the TCP header. For TCP, segments with no payload are left
        // out unless they open a connection, so pure ACKs, FINs and RSTs are not counted.
        if (frame[9] == IPPROTO_TCP && firstFragment && total >= headerSize + 20 && static_cast<std::size_t>(n) >= headerSize + 20) {
            const unsigned char* tcp = frame + headerSize;
            // The TCP data offset is also in 32-bit words. With total 40, a 20-byte IP header and
            // tcp[12] of 0x50, the payload is 0.
            const std::size_t payload = total - headerSize - (tcp[12] >> 4) * 4u;
            const bool opening = (tcp[13] & 0x02) != 0 && (tcp[13] & 0x10) == 0;  // SYN without ACK
            if (!opening && payload == 0) continue;
        }
        std::uint32_t to;
        // Bytes 16 to 19 of the IPv4 header are the destination address, kept in network order to
        // compare with the parsed `except` list.
        std::memcpy(&to, frame + 16, sizeof to);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, frame + 16, text, sizeof text);
        std::string seen = std::string(text) + " protocol " + std::to_string(frame[9]);
        if (frame[9] == IPPROTO_TCP || frame[9] == IPPROTO_UDP)
            seen += " port " + std::to_string((frame[headerSize + 2] << 8) | frame[headerSize + 3]);
        frames_.push_back({to, seen});
    }
    tpacket_stats drops{};
    socklen_t dropsSize = sizeof drops;
    // Any drop since the socket was opened makes the count untrustworthy, so it throws rather than
    // return a low number.
    if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &drops, &dropsSize) == 0 && drops.tp_drops != 0)
        throw std::runtime_error("the packet socket dropped frames: the count would be short");
    std::vector<std::uint32_t> left;
    for (const auto& address : except) {
        in_addr a{};
        if (::inet_pton(AF_INET, address.c_str(), &a) != 1) throw std::runtime_error("not an IPv4 address: " + address);
        left.push_back(a.s_addr);
    }
    described_.clear();
    std::size_t n = 0;
    for (const auto& [to, seen] : frames_) {
        if (std::find(left.begin(), left.end(), to) != left.end()) continue;
        ++n;
        described_ += (described_.empty() ? "" : "; ") + seen;
    }
    return n;
}

namespace {

// The lines of a colon-separated account file (/etc/group, /etc/passwd) without those whose
// field `field` is one of `values`; lines that do not have that field stay as they are.
std::string withoutEntries(const std::string& file, std::size_t field, const std::vector<std::string>& values) {
    // `field` is zero-based: in "netdev:x:108:", field 0 is "netdev" and field 2 is "108". Each
    // kept line gets a newline, including a last line that had none.
    std::istringstream in(file);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        std::size_t begin = 0;
        // Each pass moves begin just past the next colon. Running out of colons leaves begin at
        // npos, which keeps the line.
        for (std::size_t i = 0; i < field && begin != std::string::npos; ++i) {
            begin = line.find(':', begin);
            if (begin != std::string::npos) ++begin;
        }
        if (begin != std::string::npos) {
            const std::string value = line.substr(begin, line.find(':', begin) - begin);
            if (std::find(values.begin(), values.end(), value) != values.end()) continue;
        }
        kept += line + "\n";
    }
    return kept;
}

// Lays `contents` over `target` in this process's mount namespace, kept in `file`.
std::string layOver(const fs::path& target, const fs::path& file, const std::string& contents) {
    writeFile(file, contents);
    // The file is made 0644 so processes running under other users, such as those started through
    // asUser, can still read it.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // A bind mount of a file over a file replaces what is seen at `target` only within the current
    // mount namespace. An empty return means success.
    if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "bind mount over " + target.string() + ": " + std::strerror(errno);
    return "";
}

}  // namespace

std::string addGroupForThisTest(const std::string& name, gid_t gid, const fs::path& scratch) {
    // A new mount namespace keeps the overlays away from the rest of the machine. Making "/"
    // recursively private stops the bind mounts from propagating back through shared mounts.
    // Processes forked afterwards inherit this view.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("mount: ") + std::strerror(errno);
    // The machine may have a group of that name already (NetworkManager's package makes netdev)
    // or another group with that number: the database answers with the first line it finds, so
    // both go, and the group is the test's alone. No account of the machine keeps it as its own
    // group either.
    const std::string number = std::to_string(gid);
    // Inner filter removes lines named `name`, outer removes lines with that number, then one line
    // "name:x:gid:" with no members is appended.
    std::string why = layOver("/etc/group", scratch / "group",
                              withoutEntries(withoutEntries(readFile("/etc/group"), 0, {name}), 2, {number}) + name +
                                  ":x:" + number + ":\n");
    // Field 3 of a passwd line is the primary group, so accounts whose primary group has this
    // number are removed.
    if (why.empty()) why = layOver("/etc/passwd", scratch / "passwd", withoutEntries(readFile("/etc/passwd"), 3, {number}));
    if (!why.empty()) return why;
    // A name service cache would answer from the machine's own files: its socket is hidden.
    std::error_code ec;
    // A 4 KiB tmpfs mounted over the directory hides the cache socket, so lookups fall back to the
    // overlaid files. The mount is skipped when the directory does not exist.
    if (fs::is_directory("/run/nscd", ec) && ::mount("tmpfs", "/run/nscd", "tmpfs", 0, "size=4k") != 0)
        return std::string("hiding the name service cache: ") + std::strerror(errno);
    return "";
}

}  // namespace ferrowave::test
