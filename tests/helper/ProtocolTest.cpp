// The helper protocol's codec and wire on real sockets: what is accepted, what is refused,
// descriptors crossing with SCM_RIGHTS; the peer identity read from /proc, and the client's
// judgement of the helper's socket and of its refusals.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "helper/client/CaptureClient.h"
#include "helper/client/PeerIdentity.h"
#include "helper/client/Protocol.h"
#include "helper/client/Wire.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::capture {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The start selector has eight argument parts and a final reply part, matching the eight-element
// argument arrays the start cases below send.
const std::string kStart =
    "startCaptureWithBand:channel:widthMhz:durationSec:maxBytes:previousSSID:previousBSSID:output:reply:";

// Splices the body as text rather than through encodeRequest, so refused cases can carry any
// selector or argument text; for example, request("statusWithReply:", "[]") gives
// {"selector":"statusWithReply:","arguments":[]}.
std::string request(const std::string& selector, const std::string& args) {
    return R"({"selector":")" + selector + R"(","arguments":)" + args + "}";
}

TEST(Protocol, EveryRequestSurvivesTheRoundTrip) {
    // Fields in the selector's order: band "5", channel 36, width 80, duration 600, maxBytes
    // 209715200 (200 × 1024 × 1024), a previous network name with a non-ASCII letter so multi-byte
    // UTF-8 makes the trip, and no previous BSSID.
    StartArguments start{"5", 36, 80, 600, 209715200, "Café 5G", std::nullopt};
    for (Method m : {Method::helperVersion, Method::startCapture, Method::stopCapture, Method::status,
                     Method::restoreWiFi, Method::acknowledgeRecovery}) {
        SCOPED_TRACE(selectorOf(m));
        // Only the start method gets real arguments; the others carry a default StartArguments, so
        // the equality after decoding also shows nothing was invented for them.
        Request r{m, m == Method::startCapture ? start : StartArguments{}};
        auto body = encodeRequest(r);
        // descriptorsFor(m) says how many descriptors arrive with the body; the refused cases show
        // start needs exactly one and status none.
        EXPECT_EQ(decodeRequest(body, descriptorsFor(m)), std::optional<Request>(r));
        // The selector table is checked both ways: each method's name maps back to that same
        // method.
        EXPECT_EQ(methodForSelector(selectorOf(m)), std::optional<Method>(m));
    }
}

TEST(Protocol, RequestsThatAreRefused) {
    // A start argument list that is valid except for the descriptor count; its last element names
    // descriptor 0, so it decodes only when exactly one descriptor came with it.
    const std::string goodArgs = R"(["2.4",6,20,10,1000,null,"aa",{"descriptor":0}])";
    const struct {
        const char* name;
        std::string body;
        // The number of descriptors said to have arrived with the body; several cases reuse a
        // valid body with the wrong count, so that count alone is what refuses them.
        std::size_t descriptors;
    } cases[] = {
        {"empty", "", 0},
        {"not JSON", "{\"selector\":", 0},
        {"an array", "[]", 0},
        {"unknown selector", request("rebootWithReply:", "[]"), 0},
        {"selector not text", R"({"selector":7,"arguments":[]})", 0},
        {"a third key", R"({"selector":"statusWithReply:","arguments":[],"x":1})", 0},
        {"the selector twice", R"({"selector":"statusWithReply:","selector":"restoreWiFiWithReply:","arguments":[]})", 0},
        {"a key twice inside an argument", request(kStart, R"(["2.4",6,20,10,1000,null,null,{"descriptor":0,"descriptor":0}])"), 1},
        {"arguments not an array", R"({"selector":"statusWithReply:","arguments":{}})", 0},
        {"argument to a method that takes none", request("statusWithReply:", "[1]"), 0},
        {"descriptor with a status request", request("statusWithReply:", "[]"), 1},
        {"start without its descriptor", request(kStart, goodArgs), 0},
        {"start with two descriptors", request(kStart, goodArgs), 2},
        {"start with seven arguments", request(kStart, R"(["2.4",6,20,10,1000,null,null])"), 1},
        {"channel as text", request(kStart, R"(["2.4","6",20,10,1000,null,null,{"descriptor":0}])"), 1},
        {"duration as a fraction", request(kStart, R"(["2.4",6,20,10.5,1000,null,null,{"descriptor":0}])"), 1},
        {"size beyond 64 bits signed", request(kStart, R"(["2.4",6,20,10,9223372036854775808,null,null,{"descriptor":0}])"), 1},
        {"band null", request(kStart, R"([null,6,20,10,1000,null,null,{"descriptor":0}])"), 1},
        {"network name a number", request(kStart, R"(["2.4",6,20,10,1000,5,null,{"descriptor":0}])"), 1},
        {"network name too long", request(kStart, R"(["2.4",6,20,10,1000,")" + std::string(2000, 'a') + R"(",null,{"descriptor":0}])"), 1},
        {"output not the passed descriptor", request(kStart, R"(["2.4",6,20,10,1000,null,null,{"descriptor":1}])"), 1},
        {"output a number", request(kStart, R"(["2.4",6,20,10,1000,null,null,0])"), 1},
        {"nested too deep", request("statusWithReply:", "[[[[[[]]]]]]"), 0},
        {"invalid UTF-8", request(kStart, "[\"2.4\",6,20,10,1000,\"\xff\xfe\",null,{\"descriptor\":0}]"), 1},
        {"larger than a message may be", request("statusWithReply:", "[]") + std::string(kMaxMessageBytes, ' '), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must yield no request at all, never a partly filled one.
        EXPECT_EQ(decodeRequest(c.body, c.descriptors), std::nullopt);
    }
    // The same start with its descriptor is fine, and out-of-range integers reach the helper's
    // own rules as they are.
    auto ok = decodeRequest(request(kStart, R"(["2.4",6,20,10,-1,null,"aa",{"descriptor":0}])"), 1);
    ASSERT_TRUE(ok);
    // maxBytes is signed: -1 decodes here, while 9223372036854775808, one past the signed 64-bit
    // maximum, is refused above.
    EXPECT_EQ(ok->start.maxBytes, -1);
    // The previous BSSID comes back exactly as the text given; "aa" is not judged as an address by
    // the decoder.
    EXPECT_EQ(ok->start.previousBSSID, std::optional<std::string>("aa"));
}

TEST(Protocol, Replies) {
    // A status object the decoder accepts. Each failing case below changes one thing about it (a
    // key removed, a key added, a wrong type), so every refusal is tied to that change; the null
    // values for leftNetworkBy and powerOnToRFMonMs are accepted, a number for leftNetworkBy is
    // not.
    Json status = {{"state", "idle"},      {"elapsedSec", 0},       {"frames", 0},
                   {"bytes", 0},           {"stoppedBy", ""},       {"error", ""},
                   {"powerCycled", false}, {"leftNetworkBy", nullptr}, {"captureClosedAt", 1.8e9},
                   {"powerOnToRFMonMs", nullptr}};
    const struct {
        Method method;
        Json values;
        // Whether the round trip should give the values back; values is the reply's argument
        // array, e.g. {7} for the version.
        bool accepted;
    } cases[] = {
        {Method::helperVersion, {7}, true},
        {Method::helperVersion, {"7"}, false},
        {Method::helperVersion, Json::array(), false},
        {Method::startCapture, {nullptr}, true},
        {Method::startCapture, {"busy"}, true},
        {Method::startCapture, {false}, false},
        {Method::stopCapture, Json::array(), true},
        {Method::stopCapture, {nullptr}, false},
        {Method::status, {status}, true},
        {Method::status, {[&] { Json s = status; s.erase("error"); return s; }()}, false},
        {Method::status, {[&] { Json s = status; s["extra"] = 1; return s; }()}, false},
        {Method::status, {[&] { Json s = status; s["frames"] = "many"; return s; }()}, false},
        {Method::status, {[&] { Json s = status; s["leftNetworkBy"] = 3; return s; }()}, false},
        {Method::restoreWiFi, {true}, true},
        {Method::restoreWiFi, {1}, false},
        {Method::acknowledgeRecovery, Json::array(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(selectorOf(c.method)) + " " + c.values.dump());
        // Every value is encoded first, so acceptance is decided by decodeReply judging the
        // encoded text against the method that was asked.
        auto decoded = decodeReply(c.method, encodeReply(c.method, c.values));
        EXPECT_EQ(decoded.has_value(), c.accepted);
        if (c.accepted) {
            // An accepted reply must decode to exactly the values given.
            EXPECT_EQ(*decoded, c.values);
        }
    }
    // A reply to another method than the one asked is no answer.
    EXPECT_EQ(decodeReply(Method::status, encodeReply(Method::helperVersion, {7})), std::nullopt);
    // Nor is a status that names a key twice.
    std::string twice = encodeReply(Method::status, {status});
    // The second "error" key is spliced in as raw text, because a Json object cannot hold a key
    // twice; only text can carry the duplicate to the decoder.
    twice.insert(twice.find(R"("error")"), R"("error":"x",)");
    EXPECT_EQ(decodeReply(Method::status, twice), std::nullopt);
}

TEST(Protocol, LengthPrefixAndNesting) {
    const struct {
        std::uint32_t length;
        bool accepted;
    } cases[] = {{0, false}, {1, true}, {65536, true}, {65537, false}, {0xffffffffu, false}};
    // The prefix is a four-byte length; 0 and anything above 65536 are refused, so 65536 is the
    // largest body a frame may announce.
    for (const auto& c : cases) {
        // Most significant byte first, e.g. 65537 = 0x00010001 gives the bytes 00 01 00 01.
        std::uint8_t prefix[4] = {static_cast<std::uint8_t>(c.length >> 24), static_cast<std::uint8_t>(c.length >> 16),
                                  static_cast<std::uint8_t>(c.length >> 8), static_cast<std::uint8_t>(c.length)};
        EXPECT_EQ(decodeLength(prefix).has_value(), c.accepted) << c.length;
    }
    // Brackets inside a string do not count toward depth; only the object does, so a limit of 2
    // passes.
    EXPECT_TRUE(nestingWithin(R"({"a":"[[[[[[[[[[\"[[[["})", 2));
    // Three levels pass a limit of three and four fail, so the limit is inclusive.
    EXPECT_TRUE(nestingWithin("[[[]]]", 3));
    EXPECT_FALSE(nestingWithin("[[[[]]]]", 3));
}

// A connected pair of Unix stream sockets held in UniqueFd, so both ends close with the Pair; one
// process plays both client and helper.
struct Pair {
    UniqueFd a, b;
    Pair() {
        int sv[2];
        // SOCK_CLOEXEC keeps these ends out of any program a test starts.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        a.reset(sv[0]);
        b.reset(sv[1]);
    }
};

TEST(Wire, ADescriptorCrossesAndWritesIntoTheSameFile) {
    test::TempDir dir;
    fs::path file = dir.path() / "capture.pcap";
    UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    Pair p;
    // The start method is used because only it carries a descriptor; the fields not given keep
    // their defaults.
    std::string body = encodeRequest({Method::startCapture, {"2.4", 6, 20, 10, 1000}});
    ASSERT_TRUE(sendMessage(p.a.get(), body, out.get()));
    // Closing the sender's copy first shows the received descriptor stays usable on its own, since
    // SCM_RIGHTS gives the receiver its own reference to the open file.
    out.reset();
    Incoming in;
    // The third argument bounds the idle wait before a message begins and the fourth the time a
    // begun message may take, as the last Wire case shows.
    ASSERT_EQ(readMessage(p.b.get(), in, 1000, 1000), ReadStatus::message);
    EXPECT_EQ(in.body, body);
    ASSERT_EQ(in.descriptors.size(), 1u);
    // Writing through the received descriptor lands in the file the sender opened.
    ASSERT_EQ(::write(in.descriptors[0].get(), "pcap", 4), 4);
    EXPECT_EQ(test::readFile(file), "pcap");
}

TEST(Wire, PeersThatBreakTheFraming) {
    const struct {
        const char* name;
        std::function<void(int)> peer;
        // The status readMessage must report for that peer's behaviour.
        ReadStatus expected;
    } cases[] = {
        {"closes before anything", [](int fd) { ::shutdown(fd, SHUT_WR); }, ReadStatus::closed},
        {"closes inside the body",
         [](int fd) {
             // Nine bytes are the four-byte prefix plus five body bytes, so the peer closes with
             // the announced body unfinished.
             std::string f = encodeFrame("{\"selector\":\"x\"}").substr(0, 9);
             ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
             ::shutdown(fd, SHUT_WR);
         },
         ReadStatus::closed},
        {"announces too much", [](int fd) { ::send(fd, "\x00\x01\x00\x01", 4, MSG_NOSIGNAL); }, ReadStatus::malformed},
        {"stalls inside the prefix", [](int fd) { ::send(fd, "\x00\x00", 2, MSG_NOSIGNAL); }, ReadStatus::timedOut},
        {"sends two descriptors",
         [](int fd) {
             // Descriptors 0 and 1 are this process's standard input and output, sent as two
             // rights in one control message; the single data byte is there because the rights
             // must travel with at least one byte of data.
             int fds[2] = {0, 1};
             char byte = 0;
             iovec iov{&byte, 1};
             // CMSG_SPACE sizes room for one header and both descriptors with padding; alignas
             // lets CMSG_FIRSTHDR yield a properly aligned header.
             alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
             msghdr msg{};
             msg.msg_iov = &iov;
             msg.msg_iovlen = 1;
             msg.msg_control = control;
             msg.msg_controllen = sizeof control;
             cmsghdr* c = CMSG_FIRSTHDR(&msg);
             c->cmsg_level = SOL_SOCKET;
             c->cmsg_type = SCM_RIGHTS;
             c->cmsg_len = CMSG_LEN(sizeof fds);
             std::memcpy(CMSG_DATA(c), fds, sizeof fds);
             ::sendmsg(fd, &msg, MSG_NOSIGNAL);
         },
         ReadStatus::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        c.peer(p.a.get());
        Incoming in;
        // A message wait of 300, shorter than the idle wait of 1000, so the stalled prefix times
        // out on the message limit.
        EXPECT_EQ(readMessage(p.b.get(), in, 1000, 300), c.expected);
        // Whatever went wrong, no descriptor is handed back to the caller.
        EXPECT_TRUE(in.descriptors.empty());
    }
    // Nothing at all: the idle wait runs out, not the message's.
    Pair p;
    Incoming in;
    // A message wait of 100000 cannot be what ends this call, so timedOut can only come from the
    // idle limit of 100.
    EXPECT_EQ(readMessage(p.b.get(), in, 100, 100000), ReadStatus::timedOut);
}

// The client judges the helper by where its socket is: only root (here: the required user) can
// have put it there. It never reads the helper's /proc, which an ordinary user cannot.
TEST(CaptureClient, RefusesASocketSomeoneElseCouldHavePlaced) {
    test::TempDir dir;
    const fs::path base = dir.path();
    // The base folder gets mode 0755; each subfolder below then differs from "safe" in one
    // property the placement check judges.
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    auto listen = [](const fs::path& path) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
        EXPECT_EQ(::listen(fd.get(), 4), 0);
        return fd;
    };
    const auto mode = [](const fs::path& p, fs::perms m) { fs::permissions(p, m, fs::perm_options::replace); };
    fs::create_directories(base / "safe");
    fs::create_directories(base / "open");
    mode(base / "open", fs::perms::all);
    fs::create_directories(base / "sticky");
    mode(base / "sticky", fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(base / "group");
    mode(base / "group", fs::perms::owner_all | fs::perms::group_all);
    // These chown calls need root, so this test only passes when run as root.
    ASSERT_EQ(::chown((base / "group").c_str(), 0, 4242), 0);
    fs::create_directories(base / "rootgroup");
    mode(base / "rootgroup", fs::perms::owner_all | fs::perms::group_all);
    ASSERT_EQ(::chown((base / "rootgroup").c_str(), 0, 0), 0);
    fs::create_directories(base / "theirs");
    ASSERT_EQ(::chown((base / "theirs").c_str(), 4242, 4242), 0);
    // The link leads to the acceptable "safe" folder, yet the path through it is refused, so a
    // link among the folders is refused even when its target would pass.
    fs::create_directory_symlink(base / "safe", base / "link");
    auto safe = listen(base / "safe" / "h.sock"), open = listen(base / "open" / "h.sock"),
         sticky = listen(base / "sticky" / "h.sock"), group = listen(base / "group" / "h.sock"),
         rootGroup = listen(base / "rootgroup" / "h.sock"),
         theirs = listen(base / "theirs" / "h.sock"), owned = listen(base / "safe" / "other.sock");
    // lchown changes the socket file itself and leaves its folder as before, so this case differs
    // only in who owns the socket.
    ASSERT_EQ(::lchown((base / "safe" / "other.sock").c_str(), 4242, 4242), 0);
    const struct {
        const char* name;
        fs::path socket;
        bool accepted;
    } cases[] = {
        {"root's folders only", base / "safe" / "h.sock", true},
        {"a sticky folder open to all", base / "sticky" / "h.sock", true},
        {"a folder anyone may write to", base / "open" / "h.sock", false},
        {"a folder its group may write to", base / "group" / "h.sock", false},
        {"a folder the group root may write to", base / "rootgroup" / "h.sock", false},
        {"a folder of another user", base / "theirs" / "h.sock", false},
        {"a socket of another user", base / "safe" / "other.sock", false},
        {"a link among the folders", base / "link" / "h.sock", false},
        {"no socket there", base / "safe" / "none.sock", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The current user is passed as the required owner. An empty result means accepted;
        // otherwise it is the reason, printed on failure.
        EXPECT_EQ(checkSocketPlacement(c.socket, ::getuid()).empty(), c.accepted) << checkSocketPlacement(c.socket, ::getuid());
    }
    // Refused before a byte crosses: nothing ever connects to the socket in the open folder.
    std::string why;
    // "/unused" is never looked at, because placement is refused first.
    EXPECT_FALSE(CaptureClient::connect(base / "open" / "h.sock", {"/unused", ::getuid()}, &why));
    // rfind with position 0 tests that why begins with the prefix.
    EXPECT_EQ(why.rfind("helper refused: ", 0), 0u) << why;
    pollfd p{open.get(), POLLIN, 0};
    // A zero-timeout poll returning 0 shows no connection waits on the listener in the open
    // folder.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

// A helper that refuses this user says why, and the client passes that text on as it is.
TEST(CaptureClient, PassesOnTheHelpersRefusal) {
    test::TempDir dir;
    fs::path path = dir.path() / "helper.sock";
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    // refusalMessage builds the text from a group name, and isRefusal recognises that form.
    const std::string text = refusalMessage("netdev");
    EXPECT_EQ(text, "The recording helper refused this user: add it to the group netdev.");
    EXPECT_TRUE(isRefusal(text));
    // The helper side runs on its own thread because connect waits for its answer in this same
    // process; it accepts one connection and sends one refusal frame.
    std::thread helper([&] {
        UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        sendMessage(c.get(), encodeRefusal(text));
    });
    std::string why;
    EXPECT_FALSE(CaptureClient::connect(path, {"/unused", ::getuid()}, &why));
    EXPECT_EQ(why, text);
    helper.join();
    EXPECT_EQ(decodeRefusal(encodeRefusal(text)), std::optional<std::string>(text));
    // A refusal that names its key twice is not taken as a refusal, in line with the duplicate-key
    // rules of requests and replies.
    EXPECT_EQ(decodeRefusal(R"({"refused":"a","refused":"b"})"), std::nullopt);
    // An ordinary version reply is not mistaken for a refusal.
    EXPECT_EQ(decodeRefusal(encodeReply(Method::helperVersion, {kProtocolVersion})), std::nullopt);
}

TEST(PeerIdentity, ThisProcessThroughASocket) {
    Pair p;
    // The credentials are read from the socket; on a socketpair the peer is this very process.
    auto cred = peerCredentials(p.b.get());
    ASSERT_TRUE(cred);
    EXPECT_EQ(cred->pid, ::getpid());
    EXPECT_EQ(cred->uid, ::getuid());
    fs::path self = fs::read_symlink("/proc/self/exe");
    auto exe = processExecutable(::getpid());
    ASSERT_TRUE(exe);
    // Programs are matched by inode, not by path or contents, as the copied file below shows.
    EXPECT_EQ(exe->inode, identityOf(self)->inode);
    // checkPeer returns an empty string on a match and a reason otherwise; nullopt for the user
    // leaves the user unchecked.
    EXPECT_EQ(checkPeer(p.b.get(), {self, ::getuid()}), "");
    EXPECT_EQ(checkPeer(p.b.get(), {self, std::nullopt}), "");
    EXPECT_NE(checkPeer(p.b.get(), {"/usr/bin/env", std::nullopt}), "");
    EXPECT_NE(checkPeer(p.b.get(), {self, ::getuid() + 1}), "");
    // The same bytes in another file are another program.
    test::TempDir dir;
    fs::copy_file(self, dir.path() / "copy");
    EXPECT_NE(checkPeer(p.b.get(), {dir.path() / "copy", std::nullopt}), "");
    // Root passes the group check; the groups are the ones the peer connected with.
    EXPECT_EQ(checkMembership(p.b.get(), std::nullopt), ::getuid() == 0 ? "" : "only root may use the helper");
    auto groups = peerGroups(p.b.get());
    ASSERT_TRUE(groups);
    std::vector<gid_t> mine(64);
    // getgroups fills at most 64 entries and returns how many it wrote; resize trims the vector to
    // that count.
    mine.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(mine.size()), mine.data())));
    // The peer's groups must equal this process's supplementary groups, in the same order.
    EXPECT_EQ(*groups, mine);
}

TEST(PeerIdentity, StartTimeFromStat) {
    // A made-up proc root: processStartTime reads <root>/42/stat when given this root.
    test::TempDir proc;
    const struct {
        const char* name;
        // The name runs from the first "(" to the last ")", and the start time is field 22: in
        // "plain", counting from pid as 1, that field is 123456; in the spaced name "a) S (b c"
        // the fields after the last ")" line up the same way, giving 98765.
        std::string stat;
        std::optional<unsigned long long> start;
    } cases[] = {
        {"plain", "42 (Ferrowave) S 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 4 0 123456 1000 200", 123456},
        {"name with spaces and parentheses", "42 (a) S (b c) R 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 4 0 98765 1 2", 98765},
        {"too few fields", "42 (x) S 1 2 3", std::nullopt},
        {"no name", "42 S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", std::nullopt},
        {"start time not a number", "42 (x) S 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 4 0 -5 1 2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites the same file before reading it.
        test::writeFile(proc.path() / "42" / "stat", c.stat + "\n");
        EXPECT_EQ(processStartTime(42, proc.path()), c.start);
    }
    // A process that is gone has neither start time nor program.
    pid_t child = ::fork();
    // The child exits at once and is reaped before the checks, so its pid names no live process
    // when they run.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(processStartTime(child), std::nullopt);
    EXPECT_FALSE(processExecutable(child));
}

}  // namespace
}  // namespace ferrowave::capture
