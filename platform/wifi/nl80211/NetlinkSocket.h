#pragma once
// The live netlink socket pieces shared by the reading transport and the radio controls: a
// libnl socket of one protocol, and one bounded request-and-answer over it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/wifi/nl80211/Netlink.h"

struct nl_sock;  // libnl's socket

namespace ferrowave::nl80211 {

struct SocketDeleter {
    void operator()(nl_sock* s) const;
};
using Socket = std::unique_ptr<nl_sock, SocketDeleter>;

// A connected socket of a netlink protocol (NETLINK_GENERIC, NETLINK_ROUTE); null on failure.
Socket connectNetlink(int protocol);

// Sends `message` with a fresh sequence number and gathers the answer of message type `family`
// until `timeout`. On a time-out or a socket fault the error is set and the socket should not
// be used again: the rest of the answer may still be on its way.
nl::Reply exchange(nl_sock* socket, std::vector<std::uint8_t> message, std::uint16_t family, bool dump,
                   std::chrono::milliseconds timeout);

// One datagram within the deadline: 0, -ETIMEDOUT, or another negative errno.
int receiveDatagram(int fd, std::chrono::steady_clock::time_point deadline, std::vector<std::uint8_t>& out);

}  // namespace ferrowave::nl80211
