/*
 * Sends and receives length-prefixed frames on a Unix stream socket, carrying descriptors and the
 * sender's credentials as ancillary data. sendMessage frames the body with encodeFrame and loops
 * over partial writes, attaching a descriptor only to the first sendmsg. readMessage waits for the
 * first byte, then reads the 4-byte prefix and the body through fill under one shared deadline.
 * fill collects every SCM_RIGHTS descriptor and SCM_CREDENTIALS record into the same Incoming
 * across both reads. Any outcome but a full message clears the UniqueFd vector, which closes the
 * descriptors.
 */
#include "helper/client/Wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "helper/client/Protocol.h"

namespace ferrowave::capture {

namespace {

using Clock = std::chrono::steady_clock;
// A recvmsg that brings more descriptors than this room gets MSG_CTRUNC from the kernel, which
// fill reports as malformed.
constexpr std::size_t kDescriptorRoom = 8;

// Waits until the socket is readable; false on time-out or error.
bool waitReadable(int socket, int timeoutMs) {
    for (;;) {
        pollfd p{socket, POLLIN, 0};
        int rc = ::poll(&p, 1, timeoutMs);
        if (rc > 0) return true;
        if (rc == 0) return false;
        // EINTR polls again with the full timeout, not the time left.
        if (errno != EINTR) return false;
    }
}

enum class Fill { done, closed, malformed, timedOut };

// Reads exactly `n` bytes into `buf`, gathering descriptors, until `deadline` (none: for ever).
Fill fill(int socket, char* buf, std::size_t n, Incoming& out, std::size_t maxDescriptors,
          const Clock::time_point* deadline) {
    auto& fds = out.descriptors;
    std::size_t got = 0;
    while (got < n) {
        int wait = -1;
        if (deadline != nullptr) {
            // duration_cast truncates, so 0.9 ms left becomes 0 and counts as timed out rather
            // than as a zero-length wait.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return Fill::timedOut;
            wait = static_cast<int>(left);
        }
        if (!waitReadable(socket, wait)) return Fill::timedOut;
        iovec iov{buf + got, n - got};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptorRoom) + CMSG_SPACE(sizeof(ucred))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // MSG_DONTWAIT keeps a readable poll that then finds nothing from blocking past the
        // deadline; EAGAIN goes back to waitReadable. MSG_CMSG_CLOEXEC marks received descriptors
        // close-on-exec.
        ssize_t r = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return Fill::closed;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            // The exact-length check ensures a whole ucred is present before it is copied.
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                // Every part of one message must come from the same process.
                if (out.sender && (out.sender->pid != cred.pid || out.sender->uid != cred.uid)) return Fill::malformed;
                out.sender = cred;
                continue;
            }
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
            // For example, a payload of CMSG_LEN(2 * sizeof(int)) yields two descriptors.
            std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                // Each descriptor is owned at once, so an early malformed return still closes it
                // when readMessage clears the vector.
                fds.emplace_back(fd);
            }
        }
        // fds accumulates over the prefix and body reads, so maxDescriptors limits the whole
        // message.
        if ((msg.msg_flags & MSG_CTRUNC) != 0 || fds.size() > maxDescriptors) return Fill::malformed;
        // End of stream is tested after the control data, so descriptors that arrived with it are
        // still owned.
        if (r == 0) return Fill::closed;
        got += static_cast<std::size_t>(r);
    }
    return Fill::done;
}

}  // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool sendMessage(int socket, std::string_view body, int descriptor) {
    std::string frame = encodeFrame(body);
    std::size_t sent = 0;
    bool first = true;
    while (sent < frame.size()) {
        iovec iov{frame.data() + sent, frame.size() - sent};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        // The descriptor rides only on the first chunk; later partial-write chunks carry no
        // control data.
        if (first && descriptor >= 0) {
            std::memset(control, 0, sizeof control);
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &descriptor, sizeof descriptor);
        }
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE failure instead of SIGPIPE.
        ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        first = false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

ReadStatus readMessage(int socket, Incoming& out, int idleTimeoutMs, int messageTimeoutMs, std::size_t maxDescriptors) {
    out.body.clear();
    out.descriptors.clear();
    out.sender.reset();
    if (!waitReadable(socket, idleTimeoutMs)) return ReadStatus::timedOut;
    // The message deadline starts only once the first byte is readable and covers prefix and body
    // together.
    const auto deadline = Clock::now() + std::chrono::milliseconds(messageTimeoutMs);
    std::uint8_t prefix[4];
    auto status = [&](Fill f) {
        if (f == Fill::done) return ReadStatus::message;
        out.descriptors.clear();
        return f == Fill::closed ? ReadStatus::closed : f == Fill::timedOut ? ReadStatus::timedOut : ReadStatus::malformed;
    };
    Fill f = fill(socket, reinterpret_cast<char*>(prefix), sizeof prefix, out, maxDescriptors, &deadline);
    if (f != Fill::done) return status(f);
    // decodeLength rejects a zero length and anything above kMaxMessageBytes (64 KiB).
    auto length = decodeLength(prefix);
    if (!length) {
        out.descriptors.clear();
        return ReadStatus::malformed;
    }
    out.body.resize(*length);
    return status(fill(socket, out.body.data(), *length, out, maxDescriptors, &deadline));
}

}  // namespace ferrowave::capture
