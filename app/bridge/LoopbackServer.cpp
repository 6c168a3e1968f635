#include "app/bridge/LoopbackServer.h"

#include "app/bridge/PeerOwner.h"
#include "app/bridge/Timeline.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <list>
#include <unordered_map>

#ifdef FERROWAVE_BRIDGE_TIMING
#include <netinet/tcp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#endif

namespace ferrowave {

using Clock = std::chrono::steady_clock;

#ifdef FERROWAVE_BRIDGE_TIMING
// Benchmark builds only (cmake -DFERROWAVE_BRIDGE_TIMING=ON): where each request's time goes,
// summed up on stop() to the file named by FERROWAVE_BRIDGE_TIMING_OUT (standard error if unset).
namespace timing {
enum Stage { Accepted, Arrived, Complete, Taken, Handled, Closed, Stages };
struct Sample {
    std::array<Clock::time_point, Stages> at{};
    bool readAtAccept = false;  // the request had arrived by the time of its accept
    std::uint32_t queued = 0;    // jobs waiting when it was handed over
    bool spawned = false;        // a thread was started for it
    std::uint64_t id = 0;        // its number on the timeline
    const char* why = "done";    // why it closed, for the timeline
};
inline std::uint64_t nextId() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}
// What one turn of the reader did, for the timeline.
struct Turn {
    int accepted = 0, read = 0, flushed = 0, finished = 0, closed = 0;
};
inline Turn& turn() {
    static Turn t;  // the reader's alone
    return t;
}
struct Log {
    std::mutex mutex;
    std::vector<Sample> samples;
    std::vector<double> readerTurnMicros;  // busy time of each turn of the reader
    std::vector<int> eventsPerTurn;
};
inline Log& log() {
    static Log l;
    return l;
}
inline void record(Sample& s) {
    s.at[Closed] = Clock::now();
    Log& l = log();
    std::lock_guard lock(l.mutex);
    l.samples.push_back(s);
}
inline void report() {
    Log& l = log();
    std::lock_guard lock(l.mutex);
    const char* out = std::getenv("FERROWAVE_BRIDGE_TIMING_OUT");
    FILE* f = out ? std::fopen(out, "a") : stderr;
    if (!f) return;
    auto pct = [](std::vector<double> v, const char* name, FILE* f) {
        if (v.empty()) return;
        std::sort(v.begin(), v.end());
        auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
        double sum = 0;
        for (double x : v) sum += x;
        std::fprintf(f, "%-34s n %7zu  mean %9.1f  p50 %9.1f  p90 %9.1f  p99 %9.1f  max %9.1f us\n", name, v.size(),
                     sum / static_cast<double>(v.size()), at(0.5), at(0.9), at(0.99), v.back());
    };
    auto span = [&](Stage a, Stage b, const char* name, auto keep) {
        std::vector<double> v;
        for (const Sample& s : l.samples)
            if (s.at[a] != Clock::time_point{} && s.at[b] != Clock::time_point{} && keep(s))
                v.push_back(std::chrono::duration<double, std::micro>(s.at[b] - s.at[a]).count());
        pct(std::move(v), name, f);
    };
    auto all = [](const Sample&) { return true; };
    std::fprintf(f, "requests %zu\n", l.samples.size());
    span(Arrived, Complete, "request's last bytes -> read (ms grain)", all);
    span(Accepted, Complete, "accept -> request complete", all);
    span(Accepted, Complete, "  (request read at accept)", [](const Sample& s) { return s.readAtAccept; });
    span(Accepted, Complete, "  (request read on a later event)", [](const Sample& s) { return !s.readAtAccept; });
    span(Complete, Taken, "complete -> worker takes it", all);
    span(Complete, Taken, "  (a thread was started for it)", [](const Sample& s) { return s.spawned; });
    span(Taken, Handled, "handler", all);
    span(Handled, Closed, "handler end -> closed", all);
    span(Accepted, Closed, "accept -> closed", all);
    pct(l.readerTurnMicros, "reader busy per turn", f);
    std::vector<double> events(l.eventsPerTurn.begin(), l.eventsPerTurn.end());
    pct(std::move(events), "events per reader turn (count)", f);
    std::vector<double> queued;
    for (const Sample& s : l.samples) queued.push_back(s.queued);
    pct(std::move(queued), "jobs waiting at hand-over (count)", f);
    if (f != stderr) std::fclose(f);
    l.samples.clear();
    l.readerTurnMicros.clear();
    l.eventsPerTurn.clear();
}
}  // namespace timing
#define FERROWAVE_TIMING(statement) statement
#else
#define FERROWAVE_TIMING(statement)
#endif

namespace {
// Answers at least this large leave freed memory behind in the allocator's arenas; once none
// is queued any more it is given back to the system.
constexpr std::size_t kLargeAnswer = 1u << 20;
// The most one connection's answer may send per turn of the reader: many large answers at once
// must not keep the reader from accepting and reading for long.
constexpr std::size_t kSendSlice = 256u << 10;
// The most connections accepted per turn of the reader. Peers that reconnect as fast as they are
// answered would otherwise keep the reader accepting, while requests that arrived just after
// their connection's accept wait unread until the listener's queue runs dry; the listener is
// level-triggered, so what is left is taken at the next turn.
constexpr int kAcceptsPerTurn = 16;
}  // namespace

struct LoopbackServer::Connection {
    enum class Phase { Reading, Serving, Sending, Closed };

    int fd = -1;
    Phase phase = Phase::Reading;
    bool watched = false;  // in the epoll set
    Clock::time_point accepted;
    Clock::time_point lastRead;
    RequestCollector collector;
    std::list<Connection*>::iterator position;  // in the reading or the sending list

    // Sending: pieces [piece, end) remain, the first from `offset` on.
    std::vector<Piece> pieces;
    std::size_t piece = 0;
    std::size_t offset = 0;
    Clock::time_point sendDeadline;
    Clock::time_point lastProgress;
    // Then bytes [fileOffset, fileEnd) of `file`, read a slice at a time as the peer takes them.
    int file = -1;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileEnd = 0;

#ifdef FERROWAVE_BRIDGE_TIMING
    timing::Sample timed;
#endif

    std::uint64_t fileLeft() const { return file >= 0 ? fileEnd - fileOffset : 0; }
    void dropFile() {
        if (file >= 0) ::close(file);
        file = -1;
    }
};

// A thread waiting for a job: `state` says whether it has one, and is the futex it sleeps on.
struct LoopbackServer::Waiter {
    enum : std::uint32_t { Awake, Sleeping, Given, Stop };
    std::atomic<std::uint32_t> state{Awake};
    Job job{};
};

namespace {
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* timeout) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word) {
    (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

struct LoopbackServer::State {
    std::list<Connection*> reading;  // oldest first
    std::list<Connection*> sending;
    // Pieces referenced by queued answers, each with its number of references.
    std::unordered_map<const std::string*, std::size_t> held;
    std::size_t heldBytes = 0;
    bool trimWhenIdle = false;

    // Closed during this turn of the reader: freed after it, since events already gathered
    // for them may still be waiting in this turn.
    std::vector<Connection*> closed;
    bool accepting = true;
    bool waitingForSlot = false;  // rather than for descriptors
    Clock::time_point resumeAccept;
    Clock::time_point nextCheck;
    // Where a slice of a file answer is read before it is sent; what the peer does not take is
    // read again at its next turn, so no connection holds file bytes in memory.
    std::array<char, 64u << 10> fileSlice;
};

namespace {
// Tags of the two descriptors in the epoll set that are not connections.
char listenerTag;
char wakeTag;
}  // namespace

void LoopbackServer::Exchange::sendLater(Piece piece) {
    if (!piece || piece->empty()) return;
    if (server_)
        later_.push_back(std::move(piece));
    else
        writeAll(fd_, *piece);
}

void LoopbackServer::Exchange::sendFileLater(int fileFd, std::uint64_t length) {
    if (fileFd < 0) return;
    if (server_) {
        if (deferred_) {
            ::close(fileFd);  // the reply owns the connection now
            return;
        }
        connection_->dropFile();
        connection_->file = fileFd;
        connection_->fileOffset = 0;
        connection_->fileEnd = length;
        return;
    }
    char chunk[65536];
    for (std::uint64_t done = 0; done < length;) {
        ssize_t n = ::pread(fileFd, chunk, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, length - done)),
                            static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        writeAll(fd_, std::string_view(chunk, static_cast<std::size_t>(n)));
        done += static_cast<std::uint64_t>(n);
    }
    ::close(fileFd);
}

std::unique_ptr<LoopbackServer::Reply> LoopbackServer::Exchange::defer() {
    if (!server_ || deferred_) return nullptr;
    deferred_ = true;
    {
        std::lock_guard lock(server_->poolMutex_);
        ++server_->deferred_;
    }
    return std::unique_ptr<Reply>(new Reply(server_, connection_));
}

void LoopbackServer::Reply::send(std::vector<Piece> pieces) {
    if (!server_) return;
    LoopbackServer* server = std::exchange(server_, nullptr);
    std::erase_if(pieces, [](const Piece& p) { return !p || p->empty(); });
    server->finished(connection_, std::move(pieces));
    std::lock_guard lock(server->poolMutex_);
    --server->deferred_;
    if (server->stopping_) server->drained_.notify_all();
}

LoopbackServer::Reply::~Reply() { send({}); }

LoopbackServer::LoopbackServer(std::uint16_t port, RequestHandler handler)
    : LoopbackServer(port, std::move(handler), Limits{}) {}

LoopbackServer::LoopbackServer(std::uint16_t port, RequestHandler handler, Limits limits)
    : port_(port), requestHandler_(std::move(handler)), limits_(limits), state_(std::make_unique<State>()) {}

LoopbackServer::LoopbackServer(std::uint16_t port, ConnectionHandler handler)
    : LoopbackServer(port, std::move(handler), Limits{}) {}

LoopbackServer::LoopbackServer(std::uint16_t port, ConnectionHandler handler, Limits limits)
    : port_(port), connectionHandler_(std::move(handler)), limits_(limits), state_(std::make_unique<State>()) {}

LoopbackServer::~LoopbackServer() { stop(); }

bool LoopbackServer::start() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, limits_.backlog) != 0) {
        ::close(fd);
        return false;
    }
    if (port_ == 0) {
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    local_ = addr;  // every connection's own end: the listener is bound to one address
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event lev{EPOLLIN, {.ptr = &listenerTag}};
    epoll_event wev{EPOLLIN, {.ptr = &wakeTag}};
    if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &lev) != 0 ||
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wev) != 0) {
        ::close(fd);
        if (epoll_ >= 0) ::close(epoll_);
        if (wake_ >= 0) ::close(wake_);
        epoll_ = wake_ = -1;
        return false;
    }
    listener_ = fd;
    if (limits_.ownUserOnly) owner_ = std::make_unique<PeerOwner>();
    try {
        reader_ = std::thread([this] { readerLoop(); });
    } catch (const std::system_error&) {
        ::close(listener_);
        ::close(epoll_);
        ::close(wake_);
        listener_ = epoll_ = wake_ = -1;
        return false;
    }
    // The threads that stay: a request seldom waits for one to start.
    std::lock_guard lock(poolMutex_);
    for (std::size_t i = 0; i < limits_.minThreads; ++i) {
        try {
            std::thread([this] { workerLoop(); }).detach();
            ++threads_;
        } catch (const std::system_error&) {
            break;
        }
    }
    return true;
}

void LoopbackServer::stop() {
    if (stopping_.exchange(true)) return;
    wakeReader();
    if (reader_.joinable()) reader_.join();
    std::unique_lock lock(poolMutex_);
    // Requests not yet taken by a thread are dropped; those being served run to their end.
    for (Job& job : jobs_) {
        ::close(job.connection->fd);
        delete job.connection;
        --active_;
    }
    jobs_.clear();
    for (Waiter* waiter : idle_)
        if (waiter->state.exchange(Waiter::Stop, std::memory_order_acq_rel) == Waiter::Sleeping) futexWake(waiter->state);
    idle_.clear();
    drained_.wait(lock, [this] { return threads_ == 0 && deferred_ == 0; });
    lock.unlock();
    // Handlers that finished after the reader stopped left their connections here.
    for (auto& [c, pieces] : finished_) {
        c->dropFile();
        ::close(c->fd);
        delete c;
        --active_;
    }
    finished_.clear();
    FERROWAVE_TIMING(timing::report());
    for (int* fd : {&listener_, &epoll_, &wake_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

std::size_t LoopbackServer::threads() const {
    std::lock_guard lock(poolMutex_);
    return threads_;
}

void LoopbackServer::wakeReader() {
    if (wake_ < 0) return;
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

// ---- the reader thread -------------------------------------------------------------------

void LoopbackServer::readerLoop() {
    State& s = *state_;
    s.nextCheck = Clock::now() + kRequestReadTimeout;
    std::array<epoll_event, 64> events{};
    while (!stopping_) {
        auto now = Clock::now();
        auto until = s.nextCheck;
        if (!s.accepting && s.resumeAccept < until) until = s.resumeAccept;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        // With no connection to time out and the listener armed, only an event can give the
        // reader work (stop() wakes it too): an idle server does not wake at all.
        const bool nothingDue = s.accepting && s.reading.empty() && s.sending.empty();
        int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                             nothingDue ? -1 : static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
        if (n < 0 && errno != EINTR) break;
        FERROWAVE_TIMING(const auto turnStart = Clock::now(); timing::turn() = {});
        for (int i = 0; i < n && !stopping_; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &listenerTag) {
                acceptSome();
            } else if (tag == &wakeTag) {
                std::uint64_t count;
                (void)!::read(wake_, &count, sizeof count);
                takeFinished();
            } else {
                auto* c = static_cast<Connection*>(tag);
                if (c->phase == Connection::Phase::Closed) continue;
                if (c->phase == Connection::Phase::Reading) {
                    FERROWAVE_TIMING(++timing::turn().read);
                    readFrom(c);
                } else if (c->phase == Connection::Phase::Sending) {
                    FERROWAVE_TIMING(++timing::turn().flushed);
                    flush(c);
                }
            }
        }
        now = Clock::now();
        FERROWAVE_TIMING({
            std::lock_guard lock(timing::log().mutex);
            timing::log().readerTurnMicros.push_back(std::chrono::duration<double, std::micro>(now - turnStart).count());
            timing::log().eventsPerTurn.push_back(n);
            const timing::Turn& t = timing::turn();
            if (now - turnStart >= std::chrono::microseconds(500)) {
                char what[128];
                std::snprintf(what, sizeof what, "accepted=%d read=%d flushed=%d finished=%d closed=%d sending=%zu", t.accepted,
                              t.read, t.flushed, t.finished, t.closed, s.sending.size());
                FERROWAVE_MARK("turn", turnStart, 0, n, what);
            }
        });
        if (now >= s.nextCheck) {
            FERROWAVE_MARK_START(sweepStart);
            sweep();
            FERROWAVE_MARK("sweep", sweepStart, 0, static_cast<long long>(s.reading.size() + s.sending.size()));
        }
        for (Connection* c : s.closed) delete c;
        s.closed.clear();
        if (!s.accepting && (now >= s.resumeAccept || (s.waitingForSlot && active_ < limits_.maxConnections))) {
            epoll_event lev{EPOLLIN, {.ptr = &listenerTag}};
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &lev);
            s.accepting = true;
            FERROWAVE_MARK("accept-resume", 0, static_cast<long long>(active_.load()));
        }
    }
    while (!s.reading.empty()) close(s.reading.front());
    while (!s.sending.empty()) close(s.sending.front());
    for (Connection* c : s.closed) delete c;
    s.closed.clear();
}

void LoopbackServer::acceptSome() {
    State& s = *state_;
    auto pause = [&](bool forSlot) {
        epoll_event lev{0, {.ptr = &listenerTag}};
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &lev);
        s.accepting = false;
        s.waitingForSlot = forSlot;
        s.resumeAccept = Clock::now() + limits_.acceptBackoff;
        FERROWAVE_MARK("accept-pause", 0, static_cast<long long>(active_.load()), forSlot ? "slots" : "descriptors");
    };
    for (int accepted = 0; accepted < kAcceptsPerTurn && !stopping_; ++accepted) {
        // The slot is taken from another connection only once a new one is really there: a
        // connection accepted a moment before its request arrives would otherwise lose its slot
        // at once to the look for a further connection, and its peer would get no answer.
        Connection* givesWay = nullptr;
        if (active_ >= limits_.maxConnections && !(givesWay = slotToFree())) {
            // Every slot serves a request or an answer that is still moving: new connections
            // wait in the kernel's queue until a slot frees.
            pause(true);
            return;
        }
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: the pending connection stays queued and accept would
            // fail again at once, so wait for connections in progress to give descriptors back.
            pause(false);
            return;
        }
        if (owner_ && !owner_->mayServe(local_, peer)) {
            ::close(fd);  // another local user's process: no answer at all
            continue;
        }
        if (givesWay) {
            FERROWAVE_TIMING(givesWay->timed.why = givesWay->phase == Connection::Phase::Reading ? "evicted-reading"
                                                                                                   : "evicted-stalled");
            // An answer cut short ends with a reset, so that its peer cannot take it for whole.
            close(givesWay, givesWay->phase == Connection::Phase::Sending);
        }
        auto* c = new Connection;
        c->fd = fd;
        c->accepted = c->lastRead = Clock::now();
        ++active_;
        FERROWAVE_TIMING({
            c->timed.id = timing::nextId();
            ++timing::turn().accepted;
            char from[INET_ADDRSTRLEN] = "?";
            ::inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
            FERROWAVE_MARK("accept", c->accepted, c->timed.id, ntohs(peer.sin_port), from);
        });
        if (connectionHandler_) {
            c->phase = Connection::Phase::Serving;
            submit(Job{c, std::nullopt});
            continue;
        }
        c->position = s.reading.insert(s.reading.end(), c);
        s.nextCheck = std::min(s.nextCheck, c->accepted + kRequestReadTimeout);
        FERROWAVE_TIMING(c->timed.at[timing::Accepted] = c->accepted);
        FERROWAVE_TIMING(c->timed.readAtAccept = true);
        // The request has often arrived with the connection: only a connection still short of
        // it is watched.
        if (!readFrom(c)) continue;
        FERROWAVE_TIMING(c->timed.readAtAccept = false);
        epoll_event ev{EPOLLIN | EPOLLRDHUP, {.ptr = c}};
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(c);
            continue;
        }
        c->watched = true;
    }
}

LoopbackServer::Connection* LoopbackServer::slotToFree() const {
    const State& s = *state_;
    const auto now = Clock::now();
    // Of the connections still short of their request, the one accepted first; of the answers,
    // the one whose peer has read nothing for longest, once that is stalledAnswer or more.
    Connection* reading = s.reading.empty() ? nullptr : s.reading.front();
    Connection* stalled = nullptr;
    for (Connection* c : s.sending)
        if (!stalled || c->lastProgress < stalled->lastProgress) stalled = c;
    if (stalled && now - stalled->lastProgress < limits_.stalledAnswer) stalled = nullptr;
    // The one that has kept its slot longest without moving gives way: a peer that has just
    // connected and is about to send keeps its slot against an answer nobody has read for a
    // second, and a peer trickling its request loses it to no answer that still moves.
    if (reading && stalled) return now - reading->accepted >= now - stalled->lastProgress ? reading : stalled;
    return reading ? reading : stalled;
}

bool LoopbackServer::readFrom(Connection* c) {
    char buf[2048];
    for (;;) {
        ssize_t n = ::recv(c->fd, buf, std::min(sizeof buf, c->collector.readSize()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) {
            // Closed or failed before the request was complete: no answer.
            FERROWAVE_TIMING(c->timed.why = "peer-closed-early");
            close(c);
            return false;
        }
        c->lastRead = Clock::now();
        switch (c->collector.add(std::string_view(buf, static_cast<std::size_t>(n)))) {
            case RequestCollector::Progress::NeedMore: break;
            case RequestCollector::Progress::Invalid:
                FERROWAVE_TIMING(c->timed.why = "invalid");
                close(c);
                return false;
            case RequestCollector::Progress::Complete: {
                FERROWAVE_TIMING({
                    tcp_info info{};
                    socklen_t len = sizeof info;
                    c->timed.at[timing::Complete] = Clock::now();
                    if (::getsockopt(c->fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0)
                        c->timed.at[timing::Arrived] = c->timed.at[timing::Complete] -
                                                       std::chrono::milliseconds(info.tcpi_last_data_recv);
                });
                if (c->watched) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
                c->watched = false;
                state_->reading.erase(c->position);
                c->phase = Connection::Phase::Serving;
                LocalRequest request = c->collector.take();
                c->collector = RequestCollector();
                FERROWAVE_MARK("complete", c->timed.id, static_cast<long long>(request.body.size()),
                               request.method + " " + request.path);
                submit(Job{c, std::move(request)});
                return false;
            }
        }
    }
}

void LoopbackServer::takeFinished() {
    std::vector<std::pair<Connection*, std::vector<Piece>>> done;
    {
        std::lock_guard lock(finishedMutex_);
        done.swap(finished_);
    }
    FERROWAVE_TIMING(timing::turn().finished += static_cast<int>(done.size()));
    for (auto& [c, pieces] : done) queueAnswer(c, std::move(pieces));
}

void LoopbackServer::queueAnswer(Connection* c, std::vector<Piece> pieces) {
    State& s = *state_;
    const auto now = Clock::now();
    std::size_t bytes = 0;
    for (const Piece& p : pieces) {
        bytes += p->size();
        if (s.held[p.get()]++ == 0) s.heldBytes += p->size();
    }
    if (bytes >= kLargeAnswer) s.trimWhenIdle = true;
    if (bytes + c->fileLeft() > kSendSlice) {
        // The kernel would grow the socket's buffer to some megabytes for an answer this large
        // and hold them for a peer that does not read, beyond the bound on queued answers: 140
        // such peers held some 360 MB of the machine's socket memory, which the reader spent
        // a second or more copying while no answer counted as stalled. A slice or two at a time keeps a
        // reading peer as fast and costs a silent one little.
        const int room = static_cast<int>(kSendSlice);
        (void)::setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    c->pieces = std::move(pieces);
    c->phase = Connection::Phase::Sending;
    c->position = s.sending.insert(s.sending.end(), c);
    c->lastProgress = now;
    c->sendDeadline = now + limits_.send.timeFor(bytes + c->fileLeft());
    s.nextCheck = std::min(s.nextCheck, c->sendDeadline);
    epoll_event ev{EPOLLOUT, {.ptr = c}};
    FERROWAVE_MARK("send-queued", c->timed.id, static_cast<long long>(bytes + c->fileLeft()),
                   "held=" + std::to_string(s.heldBytes) + " sending=" + std::to_string(s.sending.size()));
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
        close(c);
        return;
    }
    flush(c);
    dropStalledAnswers();
}

void LoopbackServer::dropStalledAnswers() {
    State& s = *state_;
    while (s.heldBytes > limits_.maxQueuedAnswerBytes && s.sending.size() > 1) {
        Connection* stalled = s.sending.front();
        for (Connection* c : s.sending)
            if (c->lastProgress < stalled->lastProgress) stalled = c;
        FERROWAVE_TIMING(stalled->timed.why = "memory");
        close(stalled, true);
    }
}

void LoopbackServer::flush(Connection* c) {
    for (std::size_t turn = 0; turn < kSendSlice;) {
        std::array<iovec, 8> iov{};
        std::size_t count = 0;
        for (std::size_t i = c->piece, room = kSendSlice - turn; i < c->pieces.size() && count < iov.size() && room > 0;
             ++i, ++count) {
            const std::string& p = *c->pieces[i];
            std::size_t skip = i == c->piece ? c->offset : 0;
            std::size_t len = std::min(p.size() - skip, room);
            iov[count] = iovec{const_cast<char*>(p.data()) + skip, len};
            room -= len;
        }
        if (count == 0) {
            if (c->fileLeft() == 0) {
                close(c);  // everything sent
                return;
            }
            if (!sendFileSlice(c, kSendSlice - turn, turn)) return;
            continue;
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        ssize_t n = ::sendmsg(c->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            FERROWAVE_TIMING(c->timed.why = "peer-gone");
            close(c);  // the peer has gone
            return;
        }
        c->lastProgress = Clock::now();
        turn += static_cast<std::size_t>(n);
        auto left = static_cast<std::size_t>(n);
        while (left > 0) {
            const std::size_t rest = c->pieces[c->piece]->size() - c->offset;
            if (left < rest) {
                c->offset += left;
                break;
            }
            left -= rest;
            releasePieces(c);  // only the one just finished: piece advances below
            ++c->piece;
            c->offset = 0;
        }
    }
}

// Sends what the peer takes of the next at most `room` bytes of the connection's file; false when
// the turn is over (the peer takes no more now, or the connection was closed).
bool LoopbackServer::sendFileSlice(Connection* c, std::size_t room, std::size_t& turn) {
    State& s = *state_;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>({c->fileLeft(), room, s.fileSlice.size()}));
    ssize_t got;
    do {
        got = ::pread(c->file, s.fileSlice.data(), want, static_cast<off_t>(c->fileOffset));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        close(c, true);  // the file ended before its announced length: the answer cannot be whole
        return false;
    }
    ssize_t n;
    do {
        n = ::send(c->fd, s.fileSlice.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
        close(c);  // the peer has gone
        return false;
    }
    c->lastProgress = Clock::now();
    c->fileOffset += static_cast<std::uint64_t>(n);
    turn += static_cast<std::size_t>(n);
    return true;
}

// Lets go of the piece at c->piece (when called during sending) or of every piece not yet
// sent (when the connection closes, piece == pieces.size() afterwards).
void LoopbackServer::releasePieces(Connection* c) {
    State& s = *state_;
    auto release = [&](const Piece& p) {
        auto it = s.held.find(p.get());
        if (it == s.held.end()) return;
        if (--it->second == 0) {
            s.heldBytes -= p->size();
            s.held.erase(it);
        }
    };
    if (c->piece < c->pieces.size()) release(c->pieces[c->piece]);
}

namespace {
void resetOnClose(int fd) {
    linger hard{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}
}  // namespace

void LoopbackServer::close(Connection* c, bool reset) {
    State& s = *state_;
    if (reset) resetOnClose(c->fd);
    if (c->phase == Connection::Phase::Reading) {
        s.reading.erase(c->position);
    } else if (c->phase == Connection::Phase::Sending) {
        s.sending.erase(c->position);
        for (; c->piece < c->pieces.size(); ++c->piece) releasePieces(c);
    }
    c->dropFile();
    ::close(c->fd);  // also takes it out of the epoll set
    FERROWAVE_TIMING(timing::record(c->timed));
    FERROWAVE_TIMING(++timing::turn().closed);
    FERROWAVE_MARK("close", c->timed.id, reset ? 1 : 0, c->timed.why);
    c->phase = Connection::Phase::Closed;
    s.closed.push_back(c);
    --active_;
    if (s.heldBytes == 0 && s.trimWhenIdle) {
        s.trimWhenIdle = false;
        FERROWAVE_MARK_START(trimStart);
        ::malloc_trim(0);
        FERROWAVE_MARK("trim", trimStart, 0, 0, "reader");
    }
}

void LoopbackServer::sweep() {
    State& s = *state_;
    const auto now = Clock::now();
    s.nextCheck = now + kRequestReadTimeout;
    for (auto it = s.reading.begin(); it != s.reading.end();) {
        Connection* c = *it++;
        // Each read waits at most the read time-out; the whole request at most its deadline.
        auto due = [c] { return std::min(c->lastRead + kRequestReadTimeout, c->accepted + kRequestTotalTimeout); };
        if (now >= due()) {
            // On a busy machine the reader itself may be the late one: a request that has arrived
            // meanwhile is taken (and its read time-out restarts) rather than the peer cut off.
            if (!readFrom(c)) continue;
            if (now >= due()) {
                FERROWAVE_TIMING(c->timed.why = "read-timeout");
                close(c);
                continue;
            }
        }
        s.nextCheck = std::min(s.nextCheck, due());
    }
    for (auto it = s.sending.begin(); it != s.sending.end();) {
        Connection* c = *it++;
        if (now >= c->sendDeadline) {
            FERROWAVE_TIMING(c->timed.why = "send-deadline");
            close(c, true);
        }
        else
            s.nextCheck = std::min(s.nextCheck, c->sendDeadline);
    }
}

bool sendAtOnce(int fd, std::vector<LoopbackServer::Piece>& pieces, std::size_t& offset, std::size_t maxBytes) {
    std::size_t total = 0;
    for (const auto& p : pieces) total += p->size();
    std::array<iovec, 8> iov{};
    if (total > maxBytes || pieces.size() > iov.size()) return true;
    for (std::size_t i = 0; i < pieces.size(); ++i) iov[i] = iovec{const_cast<char*>(pieces[i]->data()), pieces[i]->size()};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = pieces.size();
    ssize_t n;
    do {
        n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    auto left = static_cast<std::size_t>(n);
    std::size_t whole = 0;
    while (whole < pieces.size() && left >= pieces[whole]->size()) left -= pieces[whole++]->size();
    pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(whole));
    offset = left;
    return true;
}

// ---- the pool -----------------------------------------------------------------------------

void LoopbackServer::submit(Job job) {
    std::unique_lock lock(poolMutex_);
    FERROWAVE_TIMING(job.connection->timed.queued = static_cast<std::uint32_t>(jobs_.size()));
    FERROWAVE_MARK("submit", job.connection->timed.id, static_cast<long long>(jobs_.size()),
                   "idle=" + std::to_string(idle_.size()) + " threads=" + std::to_string(threads_));
    if (!idle_.empty()) {
        Waiter* waiter = idle_.back();
        idle_.pop_back();
        waiter->job = std::move(job);
        lock.unlock();
        if (waiter->state.exchange(Waiter::Given, std::memory_order_acq_rel) == Waiter::Sleeping) futexWake(waiter->state);
        return;
    }
    jobs_.push_back(std::move(job));
    if (threads_ < limits_.maxThreads) {
        FERROWAVE_TIMING(jobs_.back().connection->timed.spawned = true);
        ++threads_;
        FERROWAVE_MARK("thread-start", 0, static_cast<long long>(threads_));
        try {
            std::thread([this] { workerLoop(); }).detach();
        } catch (const std::system_error&) {
            --threads_;
            if (threads_ == 0) {
                // No thread at all to be had: refuse this connection rather than leave it waiting.
                Job dropped = std::move(jobs_.back());
                jobs_.pop_back();
                lock.unlock();
                ::close(dropped.connection->fd);
                delete dropped.connection;
                --active_;
                return;
            }
        }
    }
}

bool LoopbackServer::awaitJob(Waiter& waiter, std::optional<Clock::duration> life) {
    auto handed = [&] {
        const auto state = waiter.state.load(std::memory_order_acquire);
        return state == Waiter::Given || state == Waiter::Stop;
    };
    // A thread that spun here before sleeping cost more than the wake-up it saved: at 8 and 64
    // connections it took the CPU the reader and the peers needed.
    std::uint32_t awake = Waiter::Awake;
    waiter.state.compare_exchange_strong(awake, Waiter::Sleeping, std::memory_order_acq_rel);
    const auto end = life ? Clock::now() + *life : Clock::time_point::max();
    for (;;) {
        if (handed()) return true;
        if (!life) {
            futexWait(waiter.state, Waiter::Sleeping, nullptr);
            continue;
        }
        const auto left = end - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        futexWait(waiter.state, Waiter::Sleeping, &timeout);
    }
}

void LoopbackServer::workerLoop() {
    Waiter waiter;
    std::unique_lock lock(poolMutex_);
    for (;;) {
        if (!jobs_.empty()) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            run(job);
            lock.lock();
            continue;
        }
        if (stopping_) break;
        waiter.state.store(Waiter::Awake, std::memory_order_relaxed);
        idle_.push_back(&waiter);
        // The threads that stay have no time limit to check: they sleep until work or stop().
        const bool standing = threads_ <= limits_.minThreads;
        lock.unlock();
        if (!awaitJob(waiter, standing ? std::nullopt : std::optional<Clock::duration>(limits_.idleThreadLife))) {
            lock.lock();
            if (auto it = std::find(idle_.begin(), idle_.end(), &waiter); it != idle_.end()) {
                // Nothing came: the thread leaves the list, and the pool when it is over its minimum.
                idle_.erase(it);
                if (threads_ > limits_.minThreads) break;
                continue;
            }
            // Taken off the list just now: its job (or the stop) is on its way, and this thread
            // must stay until it has arrived.
            lock.unlock();
            awaitJob(waiter, std::nullopt);
        }
        if (waiter.state.load(std::memory_order_acquire) == Waiter::Given) {
            Job job = std::move(waiter.job);
            waiter.job = Job{};
            run(job);
        }
        lock.lock();
    }
    --threads_;
    FERROWAVE_MARK("thread-end", 0, static_cast<long long>(threads_));
    if (stopping_) drained_.notify_all();
}

void LoopbackServer::run(Job& job) {
    Connection* c = job.connection;
    FERROWAVE_TIMING(c->timed.at[timing::Taken] = Clock::now());
    FERROWAVE_MARK("take", job.request ? c->timed.at[timing::Complete] : c->timed.at[timing::Taken], c->timed.id);
    std::vector<Piece> later;
    bool deferred = false;
    bool spent = false;
    {
        ScopedSendBudget budget(limits_.send);
        if (job.request) {
            Exchange exchange(c->fd, *job.request);
            exchange.server_ = this;
            exchange.connection_ = c;
            try {
                requestHandler_(exchange);
                later = std::move(exchange.later_);
            } catch (...) {
                // A handler's failure ends this connection only.
                c->dropFile();
            }
            deferred = exchange.deferred_;  // then its reply finishes the connection
        } else {
            int flags = ::fcntl(c->fd, F_GETFL);
            if (flags >= 0) ::fcntl(c->fd, F_SETFL, flags & ~O_NONBLOCK);
            try {
                connectionHandler_(c->fd);
            } catch (...) {
            }
        }
        spent = budget.spent;
    }
    if (spent) resetOnClose(c->fd);
    FERROWAVE_TIMING(c->timed.at[timing::Handled] = Clock::now());
    FERROWAVE_MARK("handler", c->timed.at[timing::Taken], c->timed.id, deferred ? 1 : 0,
                   job.request ? job.request->path : std::string("(connection)"));
    if (!deferred) finished(c, std::move(later));
}

void LoopbackServer::finished(Connection* c, std::vector<Piece> later) {
    // A small answer the socket's buffer takes whole costs the reader no wake-up and no turn.
    if (!later.empty() && !sendAtOnce(c->fd, later, c->offset, kSendSlice)) {
        later.clear();  // the peer has gone
        c->dropFile();
    }
    if (later.empty() && c->file < 0) {
        ::close(c->fd);
        FERROWAVE_TIMING(timing::record(c->timed));
        FERROWAVE_MARK("close", c->timed.id, 0, "answered-by-pool");
        delete c;
        if (active_-- == limits_.maxConnections) wakeReader();  // the reader may wait for this slot
        return;
    }
    {
        std::lock_guard lock(finishedMutex_);
        finished_.emplace_back(c, std::move(later));
    }
    FERROWAVE_MARK("to-reader", c->timed.id);
    wakeReader();
}

}  // namespace ferrowave
