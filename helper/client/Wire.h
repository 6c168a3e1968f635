#pragma once
// Framed messages on a Unix stream socket, with descriptors passed beside them (SCM_RIGHTS).
#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowave::capture {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Sends the length prefix and `body` in full, `descriptor` (when not -1) riding on the first
// byte. False when the peer is gone or the socket's send time-out ran out.
bool sendMessage(int socket, std::string_view body, int descriptor = -1);

enum class ReadStatus { message, closed, malformed, timedOut };

struct Incoming {
    std::string body;
    std::vector<UniqueFd> descriptors;
    // The sending process as the kernel vouches for it, when the reader asked for it with
    // SO_PASSCRED: a listening socket's own peer credentials name whoever created it (systemd,
    // under socket activation), so the helper's identity is read from what it sends.
    std::optional<ucred> sender;
};

// Reads one message. Waits up to `idleTimeoutMs` (-1: for ever) for its first byte and then at
// most `messageTimeoutMs` for the rest, so a peer that trickles cannot hold a reader. A length
// outside the protocol's bounds, a truncated control message or more than `maxDescriptors`
// descriptors is malformed; descriptors that came with a refused message are closed.
ReadStatus readMessage(int socket, Incoming& out, int idleTimeoutMs, int messageTimeoutMs,
                       std::size_t maxDescriptors = 1);

}  // namespace ferrowave::capture
