// The loopback server's own rules over real sockets, with small limits so that each shows
// quickly: which connection gives up its slot, which queued answer is dropped over the memory
// bound, how long a peer that does not read may hold an answer, and replies given later.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/bridge/LoopbackServer.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kGet = "GET /x HTTP/1.1\r\n\r\n";

// True when the server has closed the connection (end of stream or reset) within `wait`; data
// that arrives first is read and dropped.
bool closedByServer(int fd, std::chrono::milliseconds wait) {
    const auto end = Clock::now() + wait;
    char buf[65536];
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (::poll(&p, 1, std::max(left, 0)) != 1) return false;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
}

// True when the server has ended the connection within `wait`, seen without reading anything.
bool cutOffUnread(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Everything the server sends until it closes (or `wait` runs out).
std::string readUntilClosed(int fd, std::chrono::milliseconds wait) {
    const auto end = Clock::now() + wait;
    std::string got;
    char buf[4096];
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (::poll(&p, 1, std::max(left, 0)) != 1) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

LoopbackServer::Piece bytes(std::size_t n, char c) { return std::make_shared<const std::string>(n, c); }

TEST(LoopbackServer, WhenEverySlotIsTakenTheConnectionWaitingLongestGivesWay) {
    LoopbackServer::Limits limits;
    limits.maxConnections = 4;
    LoopbackServer server(0, [](LoopbackServer::Exchange& e) { respond(e.fd(), "200 OK", Json{{"ok", true}}, std::nullopt); },
                          limits);
    ASSERT_TRUE(server.start());
    std::vector<int> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(test::connectLoopback(server.port()));
        std::this_thread::sleep_for(50ms);  // a clear order of arrival
    }
    // A fifth connection with a whole request is served at once...
    auto answer = test::sendRaw(server.port(), kGet, 3s);
    EXPECT_EQ(answer.status, 200);
    // ...in the slot of the first silent one.
    EXPECT_TRUE(closedByServer(silent[0], 500ms));
    EXPECT_FALSE(closedByServer(silent[3], 200ms));
    for (int fd : silent) ::close(fd);
}

// Every slot holds an answer its peer does not read, and new peers connect and send their
// request a moment later, as a browser may: each new connection takes a stalled answer's slot
// and keeps it until its request arrives, whether it comes alone or with others.
TEST(LoopbackServer, APeerThatSendsAMomentAfterConnectingKeepsItsSlotAgainstStalledAnswers) {
    for (const int together : {1, 3}) {
        SCOPED_TRACE(together);
        LoopbackServer::Limits limits;
        limits.maxConnections = 4;
        limits.stalledAnswer = 200ms;
        LoopbackServer server(0, [](LoopbackServer::Exchange& e) {
            if (e.request().path == "/large")
                e.sendLater(bytes(16u << 20, 'l'));
            else
                respond(e.fd(), "200 OK", Json{{"ok", true}}, std::nullopt);
        }, limits);
        ASSERT_TRUE(server.start());
        std::vector<int> greedy;
        for (int i = 0; i < 4; ++i) {
            int fd = test::connectLoopback(server.port());
            int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            const std::string large = "GET /large HTTP/1.1\r\n\r\n";
            ::send(fd, large.data(), large.size(), MSG_NOSIGNAL);
            greedy.push_back(fd);
        }
        std::this_thread::sleep_for(1500ms);  // every answer has filled what the kernel holds, and stalled
        std::vector<int> late;
        for (int i = 0; i < together; ++i) late.push_back(test::connectLoopback(server.port()));
        std::this_thread::sleep_for(100ms);  // the server has accepted them, with nothing to read yet
        for (int fd : late) {
            ::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL);
            EXPECT_NE(readUntilClosed(fd, 5s).find("\"ok\":true"), std::string::npos);
            ::close(fd);
        }
        for (int fd : greedy) ::close(fd);
    }
}

TEST(LoopbackServer, OverTheMemoryBoundTheAnswerStalledLongestIsDropped) {
    LoopbackServer::Limits limits;
    limits.maxQueuedAnswerBytes = 20u << 20;
    // Only the memory bound may end the stalled answer within the wait below, not its send budget.
    limits.send.grace = 120s;
    LoopbackServer server(0, [](LoopbackServer::Exchange& e) { e.sendLater(bytes(8u << 20, 'x')); }, limits);
    ASSERT_TRUE(server.start());
    auto ask = [&] {
        int fd = test::connectLoopback(server.port());
        ::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL);
        return fd;
    };
    // One peer never reads; a second reads, slowly; a third asks as well: 24 MiB of answers
    // would be held, over the 20 MiB bound.
    // Each answer must have begun before the next is asked for: on a loaded machine the workers
    // may make them in any order, and the order of their first bytes is what is judged.
    auto begun = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 20000) == 1;
    };
    const int stalled = ask();
    ASSERT_TRUE(begun(stalled));
    std::this_thread::sleep_for(300ms);
    const int slow = ask();
    std::size_t slowGot = 0;
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            pollfd p{slow, POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1) return;
            ssize_t n = ::recv(slow, buf, sizeof buf, 0);
            if (n <= 0) return;
            slowGot += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(20ms);
        }
    });
    ASSERT_TRUE(begun(slow));
    std::this_thread::sleep_for(300ms);
    const int third = ask();
    // Watched without reading: a peer that took its bytes now would be the one whose answer moved
    // last when the third answer is queued a few milliseconds later, and the slow reader's would
    // rightly be the one dropped.
    EXPECT_TRUE(cutOffUnread(stalled, 20s)) << "the stalled answer was kept";
    reader.join();
    EXPECT_EQ(slowGot, 8u << 20) << "the answer that kept moving was dropped";
    // The newest answer was kept too: read now, it arrives whole.
    std::size_t thirdGot = 0;
    char buf[65536];
    for (pollfd p{third, POLLIN, 0}; ::poll(&p, 1, 20000) == 1;) {
        ssize_t n = ::recv(third, buf, sizeof buf, 0);
        if (n <= 0) break;
        thirdGot += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(thirdGot, 8u << 20);
    for (int fd : {stalled, slow, third}) ::close(fd);
}

TEST(LoopbackServer, APeerThatDoesNotReadHoldsAnAnswerOnlyForItsSendBudget) {
    LoopbackServer::Limits limits;
    limits.send.grace = 300ms;
    limits.send.minBytesPerSecond = 16u << 20;  // 16 MiB take 1 s more
    std::atomic<long> handlerMs{-1};
    LoopbackServer server(0, [&](LoopbackServer::Exchange& e) {
        const auto t0 = Clock::now();
        if (e.request().path == "/written") {
            // Written by the handler itself: writeAll gives up when the budget is spent.
            writeAll(e.fd(), std::string(16u << 20, 'w'));
            handlerMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        } else {
            e.sendLater(bytes(16u << 20, 'q'));
        }
    }, limits);
    ASSERT_TRUE(server.start());
    for (const char* path : {"/written", "/queued"}) {
        int fd = test::connectLoopback(server.port());
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::string req = std::string("GET ") + path + " HTTP/1.1\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(2500ms);  // beyond 0.3 s + 1 s, never reading
        // Still without reading (a reader would only see the answer end): a loaded machine may
        // be late to cut it off, never let it go on.
        EXPECT_TRUE(cutOffUnread(fd, 20s)) << path;
        ::close(fd);
    }
    // Never before its budget, and nowhere near the 30 s a write once waited.
    EXPECT_GE(handlerMs.load(), 1000);
    EXPECT_LT(handlerMs.load(), 15000);
    const auto end = Clock::now() + 20s;
    while (server.activeConnections() > 0 && Clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.activeConnections(), 0u);
}

// Bytes the kernel holds unacknowledged in the send queues of the server's ends of the given
// client connections (/proc/net/tcp's tx_queue), each connection counted once. The kernel lists
// the table in chunks while other processes open and close connections, and a chunk can start
// again before entries the last one listed: on a busy machine one reading named these four
// connections 71 times, and a sum over every line with the server's port failed the bound.
std::size_t sendQueued(std::uint16_t serverPort, const std::vector<int>& clients) {
    std::map<std::uint16_t, std::size_t> queued;  // by the client's port
    for (int fd : clients) {
        sockaddr_in self{};
        socklen_t len = sizeof self;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) queued[ntohs(self.sin_port)] = 0;
    }
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    const auto portOf = [](const std::string& address) {
        return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (state != "01" || portOf(local) != serverPort) continue;
        if (auto it = queued.find(portOf(remote)); it != queued.end())
            it->second = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    std::size_t total = 0;
    for (const auto& [port, bytes] : queued) total += bytes;
    return total;
}

// The bound on queued answers covers the kernel too: a peer that does not read a large answer
// leaves no more than a few hundred kilobytes of it in the socket's send queue, where the
// kernel would otherwise grow the queue to megabytes for each such peer.
TEST(LoopbackServer, APeerThatDoesNotReadAnAnswerPinsLittleOfTheKernelsSocketMemory) {
    LoopbackServer server(0, [](LoopbackServer::Exchange& e) { e.sendLater(bytes(16u << 20, 's')); });
    ASSERT_TRUE(server.start());
    std::vector<int> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(test::connectLoopback(server.port()));
        ::send(silent.back(), kGet.data(), kGet.size(), MSG_NOSIGNAL);
    }
    std::size_t most = 0;
    const auto end = Clock::now() + 2s;  // the answers have filled what the kernel takes
    while (Clock::now() < end) {
        most = std::max(most, sendQueued(server.port(), silent));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, 4u << 20) << "the kernel holds " << most << " bytes for four peers that do not read";
    for (int fd : silent) ::close(fd);
}

TEST(LoopbackServer, AReplyGivenLaterFromAnotherThreadReachesThePeerAndStopWaitsForIt) {
    std::vector<std::thread> helpers;
    std::mutex m;
    auto server = std::make_unique<LoopbackServer>(0, [&](LoopbackServer::Exchange& e) {
        auto reply = e.defer();
        ASSERT_TRUE(reply);
        std::lock_guard lock(m);
        helpers.emplace_back([reply = std::shared_ptr<LoopbackServer::Reply>(std::move(reply))] {
            std::this_thread::sleep_for(300ms);
            reply->send({std::make_shared<const std::string>("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nlater")});
        });
    });
    ASSERT_TRUE(server->start());
    auto answer = test::sendRaw(server->port(), kGet, 3s);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "later");
    // A reply still pending when the server stops: stop() waits for it rather than leave it
    // pointing at a server that is gone.
    int fd = test::connectLoopback(server->port());
    ::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);
    const auto t0 = Clock::now();
    server.reset();
    EXPECT_GE(Clock::now() - t0, 100ms);
    std::lock_guard lock(m);
    for (auto& t : helpers) t.join();
    ::close(fd);
}

// A connection to the server whose receive buffer is small, so that an answer of a few hundred
// KiB cannot be taken at once.
int connectWithSmallBuffer(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// What a socket with little room takes of an answer, and what is left to send, make the answer
// exactly: no byte twice, none lost, wherever the cut falls.
TEST(LoopbackServer, SendingAtOnceLeavesExactlyTheRestOfTheAnswer) {
    for (std::size_t first : {10u, 5000u, 70000u}) {
        SCOPED_TRACE(first);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        int small = 8192;
        ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        std::vector<LoopbackServer::Piece> pieces{bytes(first, 'a'), bytes(30000, 'b'), bytes(7, 'c')};
        std::string whole;
        for (const auto& p : pieces) whole += *p;
        std::size_t offset = 0;
        ASSERT_TRUE(sendAtOnce(sv[0], pieces, offset, 1u << 20));
        ASSERT_FALSE(pieces.empty()) << "the buffer was meant to be too small";
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        got += pieces[0]->substr(offset);
        for (std::size_t i = 1; i < pieces.size(); ++i) got += *pieces[i];
        EXPECT_TRUE(got == whole) << got.size() << " bytes of " << whole.size();

        // Over the bound nothing is sent; a peer that has gone is told.
        std::vector<LoopbackServer::Piece> large{bytes(100, 'x')};
        offset = 0;
        EXPECT_TRUE(sendAtOnce(sv[0], large, offset, 99));
        EXPECT_EQ(large.size(), 1u);
        ::close(sv[1]);
        EXPECT_FALSE(sendAtOnce(sv[0], large, offset, 1000));
        ::close(sv[0]);
    }
}

TEST(LoopbackServer, SmallAnswersSentAtOnceArriveWholeAndInOrderWhateverThePeerTakes) {
    // Pieces of distinct bytes: a piece sent twice, skipped or cut wrong shows in the bytes.
    auto a = bytes(1000, 'a'), b = bytes(150000, 'b'), c = bytes(37, 'c');
    std::string expected = *a + *b + *c;
    LoopbackServer server(0, [&](LoopbackServer::Exchange& e) {
        e.sendLater(a);
        e.sendLater(b);
        e.sendLater(c);
    });
    ASSERT_TRUE(server.start());
    for (auto pause : {0ms, 300ms}) {
        SCOPED_TRACE(pause.count());
        int fd = connectWithSmallBuffer(server.port());
        ASSERT_EQ(::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kGet.size()));
        std::this_thread::sleep_for(pause);  // the first send can take only part of the answer
        std::string got;
        char buf[8192];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
    }
    // A peer gone before its answer: the connection still ends and frees its slot.
    int fd = test::connectLoopback(server.port());
    ::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL);
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    const auto end = Clock::now() + 3s;
    while (server.activeConnections() > 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.activeConnections(), 0u);
}

// Jobs go straight to a waiting thread, while threads over the minimum leave after a short idle
// time: a job handed to a thread at the moment its wait runs out must still be served, and the
// pool must come back to its minimum afterwards. Requests at irregular gaps around the idle life
// make the two meet many times.
TEST(LoopbackServer, ThreadsLeavingWhileJobsAreHandedToThemLoseNoRequest) {
    LoopbackServer::Limits limits;
    limits.minThreads = 1;
    limits.maxThreads = 4;
    limits.idleThreadLife = 2ms;
    LoopbackServer server(0, [](LoopbackServer::Exchange& e) { respond(e.fd(), "200 OK", Json{{"ok", true}}, std::nullopt); },
                          limits);
    ASSERT_TRUE(server.start());
    std::atomic<int> served{0}, failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < 100; ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds((i * 7 + c * 13) % 40 * 100));
                (test::sendRaw(server.port(), kGet, 10s).status == 200 ? served : failed)++;
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(served, 400);
    EXPECT_EQ(failed, 0);
    const auto end = Clock::now() + 10s;
    while (server.threads() > 1 && Clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.threads(), 1u);
}

// The reader accepts a bounded number of connections per turn; those left in the listener's
// queue are taken at the next turns, and each is served, whether its request came with the
// connection or after it.
TEST(LoopbackServer, ABurstLargerThanOneTurnOfAcceptsIsServedWhole) {
    LoopbackServer server(0, [](LoopbackServer::Exchange& e) { respond(e.fd(), "200 OK", Json{{"ok", true}}, std::nullopt); });
    ASSERT_TRUE(server.start());
    std::vector<int> early, late;
    for (int i = 0; i < 100; ++i) {
        int fd = test::connectLoopback(server.port());
        ASSERT_GE(fd, 0);
        if (i % 2 == 0) {
            ASSERT_EQ(::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kGet.size()));
            early.push_back(fd);
        } else {
            late.push_back(fd);
        }
    }
    for (int fd : late) ASSERT_EQ(::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kGet.size()));
    int answered = 0;
    for (int fd : early) answered += readUntilClosed(fd, 10s).rfind("HTTP/1.1 200", 0) == 0;
    for (int fd : late) answered += readUntilClosed(fd, 10s).rfind("HTTP/1.1 200", 0) == 0;
    EXPECT_EQ(answered, 100);
    for (int fd : early) ::close(fd);
    for (int fd : late) ::close(fd);
}

}  // namespace
}  // namespace ferrowave
