// Loaded into a real program with LD_PRELOAD, as someone trying to pass for that program would
// load it: before the program's own main it connects to the helper's socket
// (FERROWAVE_PROBE_SOCKET), asks for a Wi-Fi power cycle and writes what came back to
// FERROWAVE_PROBE_OUT: "answer <reply>", "refused <text>" or "nothing". Plain sockets only, so
// the probe carries nothing of the program it is loaded into.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool readExactly(int fd, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

std::string attempt(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return "nothing";
    }
    const std::string body = R"({"selector":"restoreWiFiWithReply:","arguments":[]})";
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    frame += body;
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char prefix[4];
    std::string out = "nothing";
    if (readExactly(fd, prefix, 4)) {
        const std::uint32_t len = (std::uint32_t(std::uint8_t(prefix[0])) << 24) | (std::uint32_t(std::uint8_t(prefix[1])) << 16) |
                                  (std::uint32_t(std::uint8_t(prefix[2])) << 8) | std::uint32_t(std::uint8_t(prefix[3]));
        std::string reply(len < 65536 ? len : 0, '\0');
        if (!reply.empty() && readExactly(fd, reply.data(), reply.size()))
            out = (reply.find("\"refused\"") != std::string::npos ? "refused " : "answer ") + reply;
    }
    ::close(fd);
    return out;
}

__attribute__((constructor)) void probe() {
    const char* path = std::getenv("FERROWAVE_PROBE_SOCKET");
    const char* out = std::getenv("FERROWAVE_PROBE_OUT");
    if (path == nullptr || out == nullptr) return;
    std::ofstream(out) << attempt(path) << '\n';
}

}  // namespace
