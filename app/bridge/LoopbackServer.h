#pragma once
// A TCP listener on 127.0.0.1 for the small HTTP subset of LocalHttp.h.
//
// One reader thread accepts connections and collects their requests without blocking (epoll),
// within the per-read time-out and the whole-request deadline; complete requests go through one
// shared queue to a bounded pool of reused threads that run the route table. So a connection
// costs no thread of its own, and a peer that sends slowly or not at all holds nothing but its
// descriptor.
//
// Connections are bounded (their descriptors): when every slot is taken and a new connection
// arrives, it takes the slot that has been held longest without moving: that of the connection
// accepted first of those still short of their request, or that of an answer whose peer has read
// nothing for a while (Limits::stalledAnswer), whichever has waited longer. A large answer can be handed
// back to the reader thread (Exchange::sendLater), which sends it as the peer reads, within a
// time budget, while the memory held by such answers stays under a bound: over it, the answer
// that has stalled longest is dropped. An answer may end with the contents of an open file
// (Exchange::sendFileLater), which the reader sends a slice at a time without holding it in
// memory. When the process runs out of descriptors, accepting backs off instead of spinning.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "app/bridge/LocalHttp.h"

namespace ferrowave {

class PeerOwner;

class LoopbackServer {
    struct Connection;

public:
    // Bytes of an answer that the server sends after the handler has returned; one body may be
    // shared by the answers of many connections.
    using Piece = std::shared_ptr<const std::string>;

    class Exchange;

    // The answer to a request, given later and from any thread, so that a request that waits
    // (for a scan already running, say) holds no thread meanwhile. Dropped without send(), the
    // connection is closed without an answer. Every reply ends before the server stops.
    class Reply {
    public:
        ~Reply();
        Reply(const Reply&) = delete;
        Reply& operator=(const Reply&) = delete;
        void send(std::vector<Piece> pieces);

    private:
        friend class LoopbackServer;
        Reply(LoopbackServer* server, Connection* connection) : server_(server), connection_(connection) {}
        LoopbackServer* server_;
        Connection* connection_;
    };

    // One complete request and its connection, as a handler sees them.
    class Exchange {
    public:
        Exchange(int fd, const LocalRequest& request) : fd_(fd), request_(request) {}
        int fd() const { return fd_; }
        const LocalRequest& request() const { return request_; }
        // Queues bytes to be sent after everything the handler has written itself; the handler
        // writes nothing more once it has queued something. Outside a server the bytes are
        // written at once.
        void sendLater(Piece piece);
        // Queues `length` bytes of the open file `fileFd`, from its start, to follow everything
        // queued with sendLater; the server owns the descriptor from here on and closes it. A
        // file that ends early cuts the answer off. Not with defer(). Outside a server the bytes
        // are written at once.
        void sendFileLater(int fileFd, std::uint64_t length);
        // Takes the connection out of the handler's hands: the answer goes through the reply.
        // Nothing outside a server, where the connection ends with the handler.
        std::unique_ptr<Reply> defer();

    private:
        friend class LoopbackServer;
        int fd_;
        const LocalRequest& request_;
        LoopbackServer* server_ = nullptr;
        Connection* connection_ = nullptr;
        bool deferred_ = false;
        std::vector<Piece> later_;
    };

    // Serves one complete request: writes its answer to exchange.fd() (writes are bounded by
    // the send budget) or queues it with sendLater. The server closes the connection.
    using RequestHandler = std::function<void(Exchange&)>;
    // Reads the request itself from a blocking socket: for small peers and tests that want the
    // raw connection. Such a connection waits for a pool thread before its first byte is read.
    using ConnectionHandler = std::function<void(int fd)>;

    struct Limits {
        std::size_t maxConnections = 128;
        int backlog = 128;
        std::chrono::milliseconds acceptBackoff{100};
        // Threads that run handlers: started when work waits and none is idle, reused, and
        // ended after a while without work (down to minThreads).
        std::size_t maxThreads = 16;
        std::size_t minThreads = 2;
        std::chrono::milliseconds idleThreadLife{5000};
        SendBudget send;
        // Bytes of queued answers kept in memory at once (a body shared by several answers
        // counts once).
        std::size_t maxQueuedAnswerBytes = 64u << 20;
        // An answer whose peer has read nothing for this long may lose its slot to a new
        // connection when every slot is taken.
        std::chrono::milliseconds stalledAnswer{1000};
        // Serve only connections whose peer socket belongs to this process's user or to root
        // (PeerOwner); any other is closed on accept, without an answer.
        bool ownUserOnly = false;
    };

    LoopbackServer(std::uint16_t port, RequestHandler handler);
    LoopbackServer(std::uint16_t port, RequestHandler handler, Limits limits);
    LoopbackServer(std::uint16_t port, ConnectionHandler handler);
    LoopbackServer(std::uint16_t port, ConnectionHandler handler, Limits limits);
    // Stops accepting, drops connections not yet served and waits for the handlers running.
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Binds 127.0.0.1:port (address reuse, so a restart within TIME_WAIT binds; a second
    // listener still cannot bind while this one listens), listens and starts the reader.
    // False when the port cannot be had.
    bool start();
    void stop();
    std::uint16_t port() const { return port_; }
    std::size_t activeConnections() const { return active_.load(); }
    std::size_t threads() const;

private:
    struct Job {
        Connection* connection;
        std::optional<LocalRequest> request;
    };
    struct Waiter;

    void readerLoop();
    void acceptSome();
    // The connection that gives up its slot when every slot is taken and a new one arrives;
    // none when every slot serves a request or an answer that is still moving.
    Connection* slotToFree() const;
    // Reads what has arrived; true while the connection still waits for more of its request.
    bool readFrom(Connection* c);
    void flush(Connection* c);
    bool sendFileSlice(Connection* c, std::size_t room, std::size_t& turn);
    // `reset`: the peer is not reading an answer it will not get whole; a reset frees what the
    // kernel still holds for it at once, where a normal close would keep trying to deliver.
    void close(Connection* c, bool reset = false);
    void sweep();
    void takeFinished();
    void queueAnswer(Connection* c, std::vector<Piece> pieces);
    void dropStalledAnswers();
    void releasePieces(Connection* c);

    void submit(Job job);
    void workerLoop();
    // Waits for a job (or the stop) handed to `waiter`, at most `life` (without end when none);
    // false when none came.
    bool awaitJob(Waiter& waiter, std::optional<std::chrono::steady_clock::duration> life);
    void run(Job& job);
    void finished(Connection* c, std::vector<Piece> later);
    void wakeReader();

    std::uint16_t port_;
    RequestHandler requestHandler_;
    ConnectionHandler connectionHandler_;
    Limits limits_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> active_{0};
    int listener_ = -1;
    sockaddr_in local_{};
    int epoll_ = -1;
    int wake_ = -1;  // eventfd: finished handlers and stop
    std::unique_ptr<PeerOwner> owner_;  // with ownUserOnly; used on the reader thread only
    std::thread reader_;

    // The pool: jobs waiting, threads running, and the threads waiting for a job, the one that
    // waited least (its caches are the warmest). A job is handed to a waiting thread directly,
    // so that it neither wakes to contend for the pool's lock nor wakes for a job another thread
    // has taken meanwhile.
    mutable std::mutex poolMutex_;
    std::condition_variable drained_;  // stop() waits here for threads and replies to end
    std::deque<Job> jobs_;
    std::vector<Waiter*> idle_;
    std::size_t threads_ = 0;
    std::size_t deferred_ = 0;  // replies not yet given

    // Handed back from the pool to the reader: connections done, with any answer left to send.
    std::mutex finishedMutex_;
    std::vector<std::pair<Connection*, std::vector<Piece>>> finished_;

    // Reader-thread state.
    struct State;
    std::unique_ptr<State> state_;
};

// Sends what a non-blocking socket takes at once of an answer of at most `maxBytes` in at most
// eight pieces (a larger one is left whole). Drops the pieces sent whole and leaves in `offset`
// how much of the first piece left was sent. False when the peer has gone.
bool sendAtOnce(int fd, std::vector<LoopbackServer::Piece>& pieces, std::size_t& offset, std::size_t maxBytes);

}  // namespace ferrowave
