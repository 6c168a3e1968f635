// libFuzzer target for everything the helper reads from a peer: the bytes go through a real
// socket into the same reader the helper uses, and every message that comes out is decoded as a
// request (and, for the client's side, as a reply to each method).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helper/client/Protocol.h"
#include "helper/client/Wire.h"

using namespace ferrowave::capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxMessageBytes * 2) return 0;
    // The codec alone, on the raw input.
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    for (std::size_t fds = 0; fds <= 2; ++fds) (void)decodeRequest(raw, fds);
    for (Method m : {Method::helperVersion, Method::startCapture, Method::stopCapture, Method::status,
                     Method::restoreWiFi, Method::acknowledgeRecovery})
        (void)decodeReply(m, raw);

    // The wire: a stream of frames as a peer would send them.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int sndbuf = static_cast<int>(kMaxMessageBytes * 4);
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(sv[0], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(sv[0], SHUT_WR);
    Incoming in;
    while (readMessage(sv[1], in, 0, 1000, 1) == ReadStatus::message) {
        auto request = decodeRequest(in.body, in.descriptors.size());
        if (request) (void)encodeRequest(*request);
    }
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
}
