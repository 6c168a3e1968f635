// Feeds arbitrary bytes to the request reader through a real socket, as a peer would send them,
// and checks that the in-memory parser agrees with it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "app/bridge/LocalHttp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384) return 0;  // the reader never takes more than 10240 bytes of head
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    std::size_t off = 0;
    while (off < size) {
        ssize_t n = ::send(sv[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);  // the peer has said all it will say
    auto fromSocket = ferrowave::readLocalRequest(sv[0]);
    ::close(sv[0]);
    ::close(sv[1]);

    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto inMemory = ferrowave::parseLocalRequest(bytes);
    if (fromSocket) {
        if (fromSocket->body.size() > ferrowave::kMaxRequestBody) std::abort();
        // The socket reader only stops reading for a head after 10240 bytes, so a request it
        // accepts is one the in-memory parser accepts too, with the same fields.
        if (!inMemory || inMemory->method != fromSocket->method || inMemory->target != fromSocket->target ||
            inMemory->path != fromSocket->path || inMemory->headers != fromSocket->headers ||
            inMemory->body != fromSocket->body)
            std::abort();
    }
    return 0;
}
