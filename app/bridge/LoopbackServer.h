#pragma once
// A TCP listener on 127.0.0.1 that hands every accepted connection to a handler on a thread of
// its own and closes the connection when the handler returns. Connections served at once are
// bounded: at the bound the accept loop waits and new connections queue in the kernel. When the
// process runs out of descriptors the loop backs off instead of spinning.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace ferrowave {

class LoopbackServer {
public:
    using Handler = std::function<void(int fd)>;

    struct Limits {
        std::size_t maxConnections = 128;
        int backlog = 8;
        std::chrono::milliseconds acceptBackoff{100};
        // A peer that stops reading cannot pin a connection's thread for ever.
        std::chrono::seconds sendTimeout{30};
    };

    LoopbackServer(std::uint16_t port, Handler handler);
    LoopbackServer(std::uint16_t port, Handler handler, Limits limits);
    // Stops accepting and waits for the connections in progress.
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Binds 127.0.0.1:port (address reuse, so a restart within TIME_WAIT binds; a second
    // listener still cannot bind while this one listens), listens and starts the accept loop.
    // False when the port cannot be had.
    bool start();
    void stop();
    std::uint16_t port() const { return port_; }
    std::size_t activeConnections() const;

private:
    void acceptLoop();
    void serve(int fd);

    std::uint16_t port_;
    Handler handler_;
    Limits limits_;
    std::atomic<int> listener_{-1};
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t active_ = 0;
};

}  // namespace ferrowave
