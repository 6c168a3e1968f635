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

#include <cerrno>
#include <chrono>
#include <atomic>
#include <random>

#include "platform/wifi/nl80211/NetlinkSocket.h"
#include "platform/wifi/nl80211/Nl80211WiFi.h"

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

nl::Reply exchange(nl_sock* socket, std::vector<std::uint8_t> message, std::uint16_t family, bool dump,
                   std::chrono::milliseconds timeout) {
    nl::Reply failed;
    const std::uint32_t seq = ++nextSeq;
    nl::stamp(message, seq, nl_socket_get_local_port(socket));
    const int fd = nl_socket_get_fd(socket);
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

namespace {

class LibnlTransport final : public Transport {
public:
    std::optional<std::uint16_t> family() override {
        if (family_) return family_;
        if (!socket_) socket_ = connectNetlink(NETLINK_GENERIC);
        if (!socket_) return std::nullopt;
        const int id = genl_ctrl_resolve(socket_.get(), NL80211_GENL_NAME);
        if (id <= 0) return std::nullopt;  // no nl80211 in this kernel: looked up again next time
        family_ = static_cast<std::uint16_t>(id);
        return family_;
    }

    nl::Reply request(std::vector<std::uint8_t> message, bool dump, std::chrono::milliseconds timeout) override {
        if (!family_ || !socket_) {
            nl::Reply failed;
            failed.error = -ENOENT;
            return failed;
        }
        nl::Reply reply = exchange(socket_.get(), std::move(message), *family_, dump, timeout);
        // An abandoned answer may still arrive, and the kernel runs one dump per socket at a
        // time: a fresh socket keeps it from blocking or confusing the next request.
        if (reply.error == -ETIMEDOUT || reply.error == -ENOBUFS || reply.error == -EMSGSIZE) {
            socket_.reset();
            family_.reset();
        }
        return reply;
    }

    ScanWait triggerScan(std::vector<std::uint8_t> trigger, std::uint32_t ifindex, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds wait) override {
        ScanWait result;
        if (!family_) {
            result.triggerError = -ENOENT;
            return result;
        }
        const std::uint16_t family = *family_;
        // Listening starts before the trigger so that a quick scan's end is not missed.
        Socket events = connectNetlink(NETLINK_GENERIC);
        const int group = events ? genl_ctrl_resolve_grp(events.get(), NL80211_GENL_NAME, NL80211_MULTICAST_GROUP_SCAN) : -1;
        if (group < 0 || nl_socket_add_membership(events.get(), group) != 0) {
            result.triggerError = -ENOENT;
            return result;
        }
        nl::Reply ack = request(std::move(trigger), false, timeout);
        // EBUSY: a scan someone else started is running; its end serves as well.
        if (ack.error && ack.error != -EBUSY) {
            result.triggerError = ack.error;
            return result;
        }
        const auto deadline = Clock::now() + wait;
        const int fd = nl_socket_get_fd(events.get());
        std::vector<std::uint8_t> datagram;
        while (receiveDatagram(fd, deadline, datagram) == 0) {
            if (auto event = scanEvent(datagram, family, ifindex)) {
                result.finished = *event == ScanEvent::Finished;
                break;
            }
        }
        return result;
    }

private:
    Socket socket_;
    std::optional<std::uint16_t> family_;
};

}  // namespace

std::shared_ptr<Transport> makeLibnlTransport() { return std::make_shared<LibnlTransport>(); }

}  // namespace ferrowave::nl80211
