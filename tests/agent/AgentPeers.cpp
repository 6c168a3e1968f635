#include "tests/agent/AgentPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace ferrowave::test {

namespace {

// Header names are stored lower-cased, so lookups such as "content-length" match whatever case the
// client used.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a peer that has gone
// into a failed return instead of a SIGPIPE in the test process. On failure, *sent holds the bytes
// written before it.
bool sendAll(int fd, const char* data, std::size_t n, std::size_t* sent = nullptr) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (w <= 0) {
            if (sent) *sent = done;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    if (sent) *sent = done;
    return true;
}

}  // namespace

// sin_port stays zero from value-initialisation, so the kernel picks a free port, and getsockname
// reads it back into port_.
HttpPeer::HttpPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("HttpPeer: cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// stop_ is set before joining, so the accept loop leaves within one 50 ms poll. Workers are joined
// only after the acceptor has ended, so workers_ no longer grows while it is walked.
HttpPeer::~HttpPeer() {
    stop_ = true;
    acceptor_.join();
    for (auto& w : workers_) w.join();
    ::close(listener_);
}

void HttpPeer::script(const std::string& path, HttpScript s) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(s);
}

// Waits up to five seconds for every accepted connection to finish, so a request the client has
// already sent is in the list. On timeout it returns whatever has been recorded.
std::vector<HttpSeen> HttpPeer::seen() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return handled_ >= accepted_; });
    return seen_;
}

// handled_ also counts connections closed before a full head arrived, which never appear in
// seen().
bool HttpPeer::waitHandled(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return handled_ >= count; });
}

void HttpPeer::acceptLoop() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms timeout keeps stop_ checked even when no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        ++accepted_;
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpPeer::serve(int fd) {
    std::string in;
    char buf[65536];
    HttpSeen seen;
    std::size_t headEnd = std::string::npos;
    // Returns 1 when bytes were appended, 0 after 100 ms without data while running, and -1 on
    // close, error or stop.
    auto readMore = [&] {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) return !stop_ ? 0 : -1;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return -1;
        in.append(buf, static_cast<std::size_t>(n));
        return 1;
    };
    // A connection that closes or stops before the blank line ending the head counts as handled
    // but leaves no record.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos)
        if (readMore() < 0) {
            ::close(fd);
            std::lock_guard lock(mutex_);
            ++handled_;
            changed_.notify_all();
            return;
        }
    const std::string head = in.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    seen.method = requestLine.substr(0, requestLine.find(' '));
    // The target lies between the first and second spaces of the request line.
    const auto t0 = requestLine.find(' ') + 1;
    seen.target = requestLine.substr(t0, requestLine.find(' ', t0) - t0);
    std::size_t contentLength = 0;
    // Each pass takes the line after lineEnd. Lines without a colon are skipped, leading spaces of
    // the value are trimmed, and a repeated header keeps its last value.
    while (lineEnd != std::string::npos) {
        const std::size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            seen.headers[lower(line.substr(0, colon))] = value;
        }
        lineEnd = next;
    }
    if (auto it = seen.headers.find("content-length"); it != seen.headers.end()) contentLength = std::stoul(it->second);
    // headEnd + 4 skips the blank line. Reading stops at Content-Length bytes or when the client
    // goes, so bodyBytes may be short.
    while (in.size() - headEnd - 4 < contentLength)
        if (readMore() < 0) break;
    seen.bodyBytes = in.size() - headEnd - 4;

    // Scripts are keyed by path without the query. An unscripted path gets 404 with the other
    // fields at their defaults.
    const std::string path = seen.target.substr(0, seen.target.find('?'));
    HttpScript s;
    {
        std::lock_guard lock(mutex_);
        if (auto it = scripts_.find(path); it != scripts_.end()) s = it->second;
        else s.status = 404;
    }
    // Example: with bodyFromQuery set, /down?bytes=1000 answers with 1000 bytes of 'x'.
    if (auto q = seen.target.find("bytes="); s.bodyFromQuery && q != std::string::npos)
        s.bodyBytes = std::stoul(seen.target.substr(q + 6));
    // The delay is waited out in 5 ms steps so that stopping is not held up.
    auto until = std::chrono::steady_clock::now() + s.delay;
    while (std::chrono::steady_clock::now() < until && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (s.neverAnswer) {
        // Hold the connection until the client gives up (or the test ends).
        while (readMore() >= 0 && !stop_) {
        }
    } else {
        // Connection: close is always sent. When withoutLength is set, the client can only find
        // the end of the body by the close.
        std::string answer = "HTTP/1.1 " + std::to_string(s.status) + " Scripted\r\nConnection: close\r\n";
        if (!s.withoutLength) answer += "Content-Length: " + std::to_string(s.bodyBytes) + "\r\n";
        if (!s.location.empty()) answer += "Location: " + s.location + "\r\n";
        answer += "\r\n";
        sendAll(fd, answer.data(), answer.size());
        // The body goes out in 64 KiB chunks. A failed send records the bytes that got through and
        // marks that the client left early.
        const std::string chunk(65536, 'x');
        std::size_t left = s.bodyBytes;
        while (left > 0) {
            const std::size_t n = std::min(left, chunk.size());
            std::size_t sent = 0;
            if (!sendAll(fd, chunk.data(), n, &sent)) {
                seen.answerBytesSent += sent;
                seen.clientLeftEarly = true;
                break;
            }
            seen.answerBytesSent += n;
            left -= n;
        }
    }
    ::close(fd);
    // The record is added only after the socket is closed, so waiters see the final
    // answerBytesSent.
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
    ++handled_;
    changed_.notify_all();
}

// Binding with port zero lets the kernel choose the port, which is then read back into port_.
DnsPeer::DnsPeer(Mode mode, std::string address) : address_(std::move(address)), mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("DnsPeer: cannot bind");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
}

DnsPeer::~DnsPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void DnsPeer::loop() {
    std::uint8_t q[1500];
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // Datagrams shorter than 12 bytes cannot hold a DNS header; they are ignored and not
        // counted.
        if (n < 12) continue;
        ++queries_;
        // Silent mode counts the query but never answers, so the client has to time out.
        if (mode_ == Mode::silent) continue;
        // The answer repeats the question and, unless refused, adds one A record 127.0.0.1
        // pointing back at the question's name.
        std::vector<std::uint8_t> a(q, q + n);
        a[2] = 0x81;
        a[3] = mode_ == Mode::nxdomain ? 0x83 : 0x80;
        if (mode_ != Mode::nxdomain) {
            a[7] = 1;
            const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
            a.insert(a.end(), std::begin(record), std::end(record));
        }
        // The copy with its first ID byte flipped is sent before the real answer, so a client has
        // to discard a reply whose ID does not match.
        if (mode_ == Mode::wrongIdThenAnswer) {
            std::vector<std::uint8_t> stray = a;
            stray[0] ^= 0xFF;
            ::sendto(fd_, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
        ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
}

}  // namespace ferrowave::test
