#pragma once
// The live netlink socket pieces shared by the reading transport and the radio controls: a
// libnl socket of one protocol, one bounded request-and-answer over a socket, and the transport
// over sockets that a connector opens (libnl's in the program, a test's stand-in for the kernel).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/wifi/nl80211/Netlink.h"
#include "platform/wifi/nl80211/Nl80211WiFi.h"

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
nl::Reply exchange(int fd, std::uint32_t port, std::vector<std::uint8_t> message, std::uint16_t family, bool dump,
                   std::chrono::milliseconds timeout);
nl::Reply exchange(nl_sock* socket, std::vector<std::uint8_t> message, std::uint16_t family, bool dump,
                   std::chrono::milliseconds timeout);

// One datagram within the deadline: 0, -ETIMEDOUT, or another negative errno.
int receiveDatagram(int fd, std::chrono::steady_clock::time_point deadline, std::vector<std::uint8_t>& out);

// One open socket of the transport: its descriptor and netlink port; closed with the object.
class Endpoint {
public:
    virtual ~Endpoint() = default;
    virtual int fd() const = 0;
    virtual std::uint32_t port() const = 0;
};

// What the transport needs of the kernel beyond reading and writing datagrams.
class Connector {
public:
    virtual ~Connector() = default;
    // A fresh socket for requests; null when none can be opened.
    virtual std::unique_ptr<Endpoint> requests() = 0;
    // The nl80211 family id, looked up over that socket; nothing when the kernel has none.
    virtual std::optional<std::uint16_t> family(Endpoint& socket) = 0;
    // A socket that receives the scan group's notifications; null when it cannot join.
    virtual std::unique_ptr<Endpoint> scanEvents() = 0;
};

std::shared_ptr<Transport> makeSocketTransport(std::shared_ptr<Connector> connector);

}  // namespace ferrowave::nl80211
