#include "app/bridge/PeerOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ferrowave {

PeerOwner::PeerOwner() : netlink_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

PeerOwner::~PeerOwner() {
    if (netlink_ >= 0) ::close(netlink_);
}

std::optional<uid_t> PeerOwner::uidOf(int fd) {
    if (netlink_ < 0) return std::nullopt;
    sockaddr_in local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || local.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 || peer.sin_family != AF_INET)
        return std::nullopt;
    return uidOf(local, peer);
}

std::optional<uid_t> PeerOwner::uidOf(const sockaddr_in& local, const sockaddr_in& peer) {
    if (netlink_ < 0 || local.sin_family != AF_INET || peer.sin_family != AF_INET) return std::nullopt;

    // The peer's socket: its own address and port are our peer's, its remote ones ours.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++sequence_;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(netlink_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) return std::nullopt;

    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        // The kernel answers within the send, so the answer is normally there already; the wait
        // only guards against one that never comes.
        const ssize_t n = ::recv(netlink_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{netlink_, POLLIN, 0};
            if (::poll(&p, 1, 1000) != 1) return std::nullopt;
            continue;
        }
        if (n <= 0) return std::nullopt;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != sequence_) continue;  // the late answer of an earlier question
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return std::nullopt;  // an error: no such socket, or diagnostics not available
            inet_diag_msg found;
            std::memcpy(&found, NLMSG_DATA(h), sizeof found);
            // A socket no process holds (closed, or kept only for its final handshake) reports
            // root as its owner; it cannot tell whose it was.
            if (found.idiag_inode == 0) return std::nullopt;
            return static_cast<uid_t>(found.idiag_uid);
        }
    }
}

namespace {
bool servable(const std::optional<uid_t>& uid) { return uid && (*uid == 0 || *uid == ::geteuid()); }
}  // namespace

bool PeerOwner::mayServe(int fd) { return servable(uidOf(fd)); }

bool PeerOwner::mayServe(const sockaddr_in& local, const sockaddr_in& peer) { return servable(uidOf(local, peer)); }

}  // namespace ferrowave
