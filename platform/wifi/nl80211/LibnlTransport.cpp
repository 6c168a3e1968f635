// The live transport. libnl opens the generic-netlink socket and looks up the family and its
// scan group; the requests are laid out and the answers read by our own code, with every wait
// bounded by poll().
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/socket.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>

#include "platform/wifi/nl80211/NetlinkSocket.h"

namespace ferrowave::nl80211 {

namespace {

using Clock = std::chrono::steady_clock;

// The largest datagram a dump sends is a few pages; anything larger is refused, not cut.
constexpr std::size_t kDatagramLimit = 256 * 1024;

std::atomic<std::uint32_t> nextSeq{static_cast<std::uint32_t>(std::random_device{}())};

}  // namespace

void SocketDeleter::operator()(nl_sock* s) const { nl_socket_free(s); }

Socket connectNetlink(int protocol) {
    Socket s(nl_socket_alloc());
    if (!s || nl_connect(s.get(), protocol) != 0) return nullptr;
    const int fd = nl_socket_get_fd(s.get());
    const int on = 1;
    // The kernel's reason for a refusal, where it gives one.
    (void)setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
    // libnl's own blocking reads (the family and group lookups) end after this long; ours poll.
    const timeval limit{2, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return s;
}

int receiveDatagram(int fd, Clock::time_point deadline, std::vector<std::uint8_t>& out) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return -ETIMEDOUT;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -errno;
        if (ready == 0) return -ETIMEDOUT;
        out.resize(kDatagramLimit);
        const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return -errno;
        if (static_cast<std::size_t>(n) > out.size()) return -EMSGSIZE;
        out.resize(static_cast<std::size_t>(n));
        return 0;
    }
}

nl::Reply exchange(int fd, std::uint32_t port, std::vector<std::uint8_t> message, std::uint16_t family, bool dump,
                   std::chrono::milliseconds timeout) {
    nl::Reply failed;
    const std::uint32_t seq = ++nextSeq;
    nl::stamp(message, seq, port);
    if (::send(fd, message.data(), message.size(), 0) < 0) {
        failed.error = -errno;
        return failed;
    }
    nl::ReplyCollector collector(family, seq, dump);
    const auto deadline = Clock::now() + timeout;
    while (!collector.done()) {
        std::vector<std::uint8_t> datagram;
        if (int err = receiveDatagram(fd, deadline, datagram); err != 0) {
            failed.error = err;
            return failed;
        }
        collector.feed(std::move(datagram));
    }
    return collector.take();
}

nl::Reply exchange(nl_sock* socket, std::vector<std::uint8_t> message, std::uint16_t family, bool dump,
                   std::chrono::milliseconds timeout) {
    return exchange(nl_socket_get_fd(socket), nl_socket_get_local_port(socket), std::move(message), family, dump,
                    timeout);
}

namespace {

class PendingSocketScan final : public PendingScan {
public:
    PendingSocketScan(int error, std::unique_ptr<Endpoint> events, std::uint16_t family, std::uint32_t ifindex,
                      std::optional<std::uint32_t> wiphy)
        : error_(error), events_(std::move(events)), family_(family), ifindex_(ifindex), wiphy_(wiphy) {}

    int triggerError() const override { return error_; }

    bool wait(std::chrono::milliseconds wait) override {
        if (error_ || !events_) return false;
        const auto deadline = Clock::now() + wait;
        std::vector<std::uint8_t> datagram;
        while (receiveDatagram(events_->fd(), deadline, datagram) == 0) {
            if (auto event = scanEvent(datagram, family_, ifindex_, wiphy_)) return *event == ScanEvent::Finished;
        }
        return false;
    }

private:
    int error_;
    std::unique_ptr<Endpoint> events_;
    std::uint16_t family_;
    std::uint32_t ifindex_;
    std::optional<std::uint32_t> wiphy_;
};

class SocketTransport final : public Transport {
public:
    explicit SocketTransport(std::shared_ptr<Connector> connector) : connector_(std::move(connector)) {}

    std::optional<std::uint16_t> family() override {
        std::lock_guard lock(mutex_);
        if (family_) return family_;
        if (!socket_) socket_ = connector_->requests();
        if (!socket_) return std::nullopt;
        family_ = connector_->family(*socket_);  // none: looked up again next time
        return family_;
    }

    nl::Reply request(std::vector<std::uint8_t> message, bool dump, std::chrono::milliseconds timeout) override {
        std::lock_guard lock(mutex_);
        nl::Reply failed;
        failed.error = -ENOENT;
        if (!family_) return failed;
        // The family id stays what the kernel said; only the socket of a lost answer is replaced.
        if (!socket_) socket_ = connector_->requests();
        if (!socket_) {
            failed.error = -ENOTCONN;
            return failed;
        }
        nl::Reply reply = exchange(socket_->fd(), socket_->port(), std::move(message), *family_, dump, timeout);
        // An abandoned answer may still arrive, and the kernel runs one dump per socket at a
        // time: a fresh socket keeps it from blocking or confusing the next request.
        if (reply.error == -ETIMEDOUT || reply.error == -ENOBUFS || reply.error == -EMSGSIZE) socket_.reset();
        return reply;
    }

    std::unique_ptr<PendingScan> startScan(std::vector<std::uint8_t> trigger, std::uint32_t ifindex,
                                           std::optional<std::uint32_t> wiphy, std::chrono::milliseconds timeout) override {
        std::optional<std::uint16_t> family;
        {
            std::lock_guard lock(mutex_);
            family = family_;
        }
        if (!family) return std::make_unique<PendingSocketScan>(-ENOENT, nullptr, 0, ifindex, wiphy);
        // Listening starts before the trigger so that a quick scan's end is not missed.
        auto events = connector_->scanEvents();
        if (!events) return std::make_unique<PendingSocketScan>(-ENOENT, nullptr, *family, ifindex, wiphy);
        nl::Reply ack = request(std::move(trigger), false, timeout);
        // EBUSY: a scan someone else started is running; its end serves as well.
        const int error = ack.error == -EBUSY ? 0 : ack.error;
        return std::make_unique<PendingSocketScan>(error, std::move(events), *family, ifindex, wiphy);
    }

private:
    std::shared_ptr<Connector> connector_;
    std::mutex mutex_;
    std::unique_ptr<Endpoint> socket_;
    std::optional<std::uint16_t> family_;
};

class LibnlEndpoint final : public Endpoint {
public:
    explicit LibnlEndpoint(Socket s) : s_(std::move(s)) {}
    int fd() const override { return nl_socket_get_fd(s_.get()); }
    std::uint32_t port() const override { return nl_socket_get_local_port(s_.get()); }
    nl_sock* get() const { return s_.get(); }

private:
    Socket s_;
};

class LibnlConnector final : public Connector {
public:
    std::unique_ptr<Endpoint> requests() override {
        Socket s = connectNetlink(NETLINK_GENERIC);
        return s ? std::make_unique<LibnlEndpoint>(std::move(s)) : nullptr;
    }
    std::optional<std::uint16_t> family(Endpoint& socket) override {
        const int id = genl_ctrl_resolve(static_cast<LibnlEndpoint&>(socket).get(), NL80211_GENL_NAME);
        if (id <= 0) return std::nullopt;
        return static_cast<std::uint16_t>(id);
    }
    std::unique_ptr<Endpoint> scanEvents() override {
        Socket s = connectNetlink(NETLINK_GENERIC);
        if (!s) return nullptr;
        const int group = genl_ctrl_resolve_grp(s.get(), NL80211_GENL_NAME, NL80211_MULTICAST_GROUP_SCAN);
        if (group < 0 || nl_socket_add_membership(s.get(), group) != 0) return nullptr;
        return std::make_unique<LibnlEndpoint>(std::move(s));
    }
};

}  // namespace

std::shared_ptr<Transport> makeSocketTransport(std::shared_ptr<Connector> connector) {
    return std::make_shared<SocketTransport>(std::move(connector));
}

std::shared_ptr<Transport> makeLibnlTransport() { return makeSocketTransport(std::make_shared<LibnlConnector>()); }

}  // namespace ferrowave::nl80211
