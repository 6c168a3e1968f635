#pragma once
// Who is at the other end of a loopback TCP connection: the owner of the peer's socket, as the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG, the source of `ss -e`) report it for the
// connection's four addresses. The loopback servers serve only their own user and root: the
// Origin and Host rules keep browsers out, this keeps out the processes of other local accounts,
// which can send any header they like.
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace ferrowave {

class PeerOwner {
public:
    PeerOwner();
    ~PeerOwner();
    PeerOwner(const PeerOwner&) = delete;
    PeerOwner& operator=(const PeerOwner&) = delete;

    // The uid of the process-held socket at the far end of `fd`, an accepted IPv4 TCP
    // connection; nothing when the kernel does not tell it, or when no process holds that socket
    // any more (a closed socket reports no owner one could trust).
    std::optional<uid_t> uidOf(int fd);
    // The same for the connection between `local` and `peer`, when the caller knows both (from
    // its bind and its accept): two system calls fewer.
    std::optional<uid_t> uidOf(const sockaddr_in& local, const sockaddr_in& peer);
    // Whether the peer of `fd` is this process's own user or root.
    bool mayServe(int fd);
    bool mayServe(const sockaddr_in& local, const sockaddr_in& peer);

private:
    int netlink_ = -1;
    std::uint32_t sequence_ = 0;
};

}  // namespace ferrowave
