#include "app/bridge/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ferrowave {

LoopbackServer::LoopbackServer(std::uint16_t port, Handler handler)
    : LoopbackServer(port, std::move(handler), Limits{}) {}

LoopbackServer::LoopbackServer(std::uint16_t port, Handler handler, Limits limits)
    : port_(port), handler_(std::move(handler)), limits_(limits) {}

LoopbackServer::~LoopbackServer() { stop(); }

bool LoopbackServer::start() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    listener_ = fd;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void LoopbackServer::stop() {
    if (stopping_.exchange(true)) return;
    int fd = listener_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes the blocked accept
    {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    if (fd >= 0) ::close(fd);
    listener_ = -1;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return active_ == 0; });
}

std::size_t LoopbackServer::activeConnections() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void LoopbackServer::acceptLoop() {
    while (!stopping_) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return active_ < limits_.maxConnections || stopping_; });
        }
        if (stopping_) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: the pending connection stays queued and accept would
            // fail again at once, so wait for connections in progress to give descriptors back.
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, limits_.acceptBackoff, [this] { return stopping_.load(); });
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            ++active_;
        }
        try {
            std::thread([this, fd] { serve(fd); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: refuse this connection rather than take the loop down.
            ::close(fd);
            std::lock_guard lock(mutex_);
            --active_;
            changed_.notify_all();
        }
    }
}

void LoopbackServer::serve(int fd) {
    timeval tv{static_cast<time_t>(limits_.sendTimeout.count()), 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    try {
        handler_(fd);
    } catch (...) {
        // A handler's failure ends this connection only.
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    --active_;
    changed_.notify_all();
}

}  // namespace ferrowave
