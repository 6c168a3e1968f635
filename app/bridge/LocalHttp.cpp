/*
 * Parses and answers the loopback servers' HTTP. readLocalRequest reads a blocking socket, and
 * RequestCollector takes bytes fed to it; both find the head at the first blank line, parse it
 * with parseHead, then keep exactly Content-Length body bytes. writeAll sends answers under the
 * thread's innermost ScopedSendBudget, if any, which bounds how long a slow peer may hold the
 * write. writeWhileTaken and the chunk writers bound only each wait for room. respond and
 * captureResponse build JSON answers with CORS headers, and openCaptureDownload fixes a capture
 * file's size and head before sendCaptureFile streams it.
 */
#include "app/bridge/LocalHttp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <vector>

#include "app/bridge/Origins.h"
#include "common/Utf8.h"

namespace ferrowave {

LocalRequest LocalRequest::make(std::string method, std::string path, std::optional<std::string> target,
                                std::map<std::string, std::string> headers, std::string body) {
    LocalRequest r;
    r.method = std::move(method);
    // target is set before path is moved from, because when no target is given it copies path. In
    // the other order it would copy an empty string.
    r.target = target ? std::move(*target) : path;
    r.path = std::move(path);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

// The name is lower-cased because parseHead stores every header name lower-cased and the map
// compares exactly, so "Content-Length" and "content-length" find the same entry.
std::optional<std::string> LocalRequest::header(std::string_view name) const {
    std::string key(name);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(key);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::string pathOfTarget(std::string_view target) {
    std::size_t start = target.find_first_not_of('?');
    if (start == std::string_view::npos) return {};
    std::size_t end = target.find('?', start);
    return std::string(target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Length of a Unicode space separator (Zs) or tab at s[i], 0 when there is none.
std::size_t spaceAt(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    if (s[i] == ' ' || s[i] == '\t') return 1;
    // Each multi-byte check confirms the continuation bytes exist before reading them, so a lead
    // byte near the end of s counts as no space. The caller must pass i < s.size().
    if (b(i) == 0xC2 && i + 1 < s.size() && b(i + 1) == 0xA0) return 2;                     // U+00A0
    if (b(i) == 0xE1 && i + 2 < s.size() && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
    if (b(i) == 0xE2 && i + 2 < s.size() && b(i + 1) == 0x80 &&
        ((b(i + 2) >= 0x80 && b(i + 2) <= 0x8A) || b(i + 2) == 0xAF))
        return 3;                                                                             // U+2000..200A, U+202F
    if (b(i) == 0xE2 && i + 2 < s.size() && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
    if (b(i) == 0xE3 && i + 2 < s.size() && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
    return 0;
}

// The same spaces, ending at s[end - 1]; 0 when there is none.
std::size_t spaceEndingAt(std::string_view s, std::size_t end) {
    // A match needs spaceAt at end - len to cover exactly len bytes. For "a\xC2\xA0" with end 3,
    // len 1 finds nothing at the 0xA0 byte, and len 2 finds the 2-byte space at index 1, giving 2.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len)
        if (spaceAt(s, end - len) == len) return len;
    return 0;
}

std::string trimSpaces(std::string_view s) {
    std::size_t start = 0, end = s.size(), n;
    while (start < end && (n = spaceAt(s, start)) > 0) start += n;
    while (end > start && (n = spaceEndingAt(s.substr(0, end), end)) > 0) end -= n;
    return std::string(s.substr(start, end - start));
}

// A decimal integer as a signed 64-bit value: an optional sign, then digits only.
std::optional<long long> parseDecimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // This rejects before multiplying, so v never overflows. With v = 922337203685477580, the
        // digit 7 reaches the maximum exactly, while the digit 8 fails because (max - 8) / 10 is
        // 922337203685477579.
        if (v > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

struct ParsedHead {
    LocalRequest request;
    std::size_t contentLength = 0;
};

std::optional<ParsedHead> parseHead(std::string_view head) {
    // The whole head must be valid UTF-8; otherwise the request is refused.
    if (!isValidUtf8(head)) return std::nullopt;
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    // The head excludes the blank line, so its last line has no CRLF. An empty head still yields
    // one empty line, which makes lines.front() always valid.
    for (;;) {
        std::size_t eol = head.find("\r\n", pos);
        if (eol == std::string_view::npos) {
            lines.push_back(head.substr(pos));
            break;
        }
        lines.push_back(head.substr(pos, eol - pos));
        pos = eol + 2;
    }
    std::vector<std::string_view> pieces;
    std::string_view requestLine = lines.front();
    std::size_t p = 0;
    // Runs of spaces produce no empty pieces, so "GET  /scan HTTP/1.1" yields GET, /scan and
    // HTTP/1.1. Only the first two pieces are used, and the version is neither required nor
    // checked.
    while (p < requestLine.size()) {
        std::size_t sp = requestLine.find(' ', p);
        if (sp == std::string_view::npos) sp = requestLine.size();
        if (sp > p) pieces.push_back(requestLine.substr(p, sp - p));
        p = sp + 1;
    }
    if (pieces.size() < 2) return std::nullopt;

    ParsedHead out;
    out.request.method = std::string(pieces[0]);
    out.request.target = std::string(pieces[1]);
    out.request.path = pathOfTarget(pieces[1]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::size_t colon = lines[i].find(':');
        // Lines without a colon are skipped. A repeated name is overwritten, so its last line
        // wins.
        if (colon == std::string_view::npos) continue;
        std::string name(lines[i].substr(0, colon));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.request.headers[name] = trimSpaces(lines[i].substr(colon + 1));
    }
    auto cl = out.request.headers.find("content-length");
    // A missing Content-Length counts as 0. "+5" is accepted as 5, while a non-digit, a negative
    // value or anything above kMaxRequestBody refuses the whole request.
    auto length = parseDecimal(cl == out.request.headers.end() ? std::string_view("0") : std::string_view(cl->second));
    if (!length || *length < 0 || *length > static_cast<long long>(kMaxRequestBody)) return std::nullopt;
    out.contentLength = static_cast<std::size_t>(*length);
    return out;
}

using Clock = std::chrono::steady_clock;

// One read of at most `max` bytes, waiting at most the per-read time-out and never beyond the
// request's deadline. 0 or less on close, error or time-out.
ssize_t readSome(int fd, char* buf, std::size_t max, Clock::time_point deadline) {
    // The wait is the smaller of the time left before the deadline and the per-read time-out. It
    // returns -1 on time-out or poll failure and 0 when recv sees an orderly close.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return -1;
    auto wait = std::min<std::chrono::milliseconds>(left, kRequestReadTimeout);
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        int rc = ::poll(&pfd, 1, static_cast<int>(wait.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return -1;
        ssize_t n = ::recv(fd, buf, max, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

}  // namespace

std::optional<LocalRequest> parseLocalRequest(std::string_view bytes) {
    std::size_t headEnd = bytes.find(kHeadEnd);
    // The blank line must start within kMaxRequestHead bytes. Bytes after the body are ignored.
    if (headEnd == std::string_view::npos || headEnd > kMaxRequestHead) return std::nullopt;
    auto parsed = parseHead(bytes.substr(0, headEnd));
    if (!parsed) return std::nullopt;
    std::string_view rest = bytes.substr(headEnd + kHeadEnd.size());
    // Fewer body bytes than Content-Length means the request is incomplete, not a shorter body.
    if (rest.size() < parsed->contentLength) return std::nullopt;
    parsed->request.body = std::string(rest.substr(0, parsed->contentLength));
    return std::move(parsed->request);
}

std::size_t RequestCollector::readSize() const {
    if (!haveHead_) return 2048;
    // After the head, only the missing body bytes are asked for. For example, Content-Length 300
    // with 100 bytes held gives 200.
    return std::min(contentLength_ - request_.body.size(), kMaxRequestBody);
}

RequestCollector::Progress RequestCollector::add(std::string_view bytes) {
    if (haveHead_) {
        // The append is cut to the missing count, so a caller passing too many bytes cannot grow
        // the body past Content-Length.
        request_.body.append(bytes.substr(0, contentLength_ - request_.body.size()));
        return request_.body.size() == contentLength_ ? Progress::Complete : Progress::NeedMore;
    }
    // Only the new bytes and the three before them can complete the blank line, so a peer that
    // trickles its head byte by byte costs linear time.
    const std::size_t from = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
    buffer_.append(bytes);
    // With from three bytes back, a buffer ending in "\r\n\r" that receives "\n" still finds the
    // blank line across the two reads.
    const std::size_t headEnd = buffer_.find(kHeadEnd, from);
    // No blank line yet: once the buffer passes the limit (at most 8192 bytes plus one read), the
    // request is refused.
    if (headEnd == std::string::npos) return buffer_.size() > kMaxRequestHead ? Progress::Invalid : Progress::NeedMore;
    if (headEnd > kMaxRequestHead) return Progress::Invalid;
    auto parsed = parseHead(std::string_view(buffer_).substr(0, headEnd));
    if (!parsed) return Progress::Invalid;
    // From here on, add() only appends body bytes.
    haveHead_ = true;
    contentLength_ = parsed->contentLength;
    request_ = std::move(parsed->request);
    // Body bytes that came with the head count; beyond the content length they are dropped
    // (a pipelined request is lost).
    request_.body = buffer_.substr(headEnd + kHeadEnd.size(), contentLength_);
    // Swapping with an empty string also frees the buffer's capacity, which clear() would keep.
    std::string().swap(buffer_);
    // With Content-Length 0, the request is complete as soon as its head is.
    return request_.body.size() == contentLength_ ? Progress::Complete : Progress::NeedMore;
}

std::optional<LocalRequest> readLocalRequest(int fd) {
    timeval tv{static_cast<time_t>(kRequestReadTimeout.count()), 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // One deadline serves the whole request, so each readSome waits only for what remains of it.
    const auto deadline = Clock::now() + kRequestTotalTimeout;

    RequestCollector collector;
    char chunk[2048];
    for (;;) {
        // Reads are capped at readSize(), which keeps add() within its rule.
        ssize_t n = readSome(fd, chunk, std::min(sizeof chunk, collector.readSize()), deadline);
        // Close, error and time-out all end the request with nothing.
        if (n <= 0) return std::nullopt;
        switch (collector.add(std::string_view(chunk, static_cast<std::size_t>(n)))) {
            case RequestCollector::Progress::Complete: return collector.take();
            case RequestCollector::Progress::Invalid: return std::nullopt;
            case RequestCollector::Progress::NeedMore: break;
        }
    }
}

namespace {
// The innermost budget on this thread. Each ScopedSendBudget saves the one it hides in previous_
// and restores it on destruction, so scopes must end in reverse order, as automatic objects do.
thread_local ScopedSendBudget* currentBudget = nullptr;
}  // namespace

ScopedSendBudget::ScopedSendBudget(SendBudget b) : budget(b), previous_(currentBudget) { currentBudget = this; }

ScopedSendBudget::~ScopedSendBudget() { currentBudget = previous_; }

void writeAll(int fd, std::string_view data) {
    ScopedSendBudget* budget = currentBudget;
    // The clock starts at the first write under the budget, not at construction, so the time spent
    // building an answer is not charged to the peer.
    if (budget && !budget->started) budget->started = Clock::now();
    std::size_t off = 0;
    while (off < data.size()) {
        if (!budget) {
            // Without a budget, the send blocks. MSG_NOSIGNAL turns a vanished peer into an error
            // return rather than SIGPIPE.
            ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
            continue;
        }
        // With a budget, the send does not block, so a full window returns EAGAIN instead of
        // waiting past the deadline.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            budget->sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
        // The peer's window is full: wait for room, but not beyond what the answer may take.
        const auto deadline = *budget->started + budget->budget.timeFor(budget->sent + (data.size() - off));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd pfd{fd, POLLOUT, 0};
        // The extra millisecond keeps a truncated wait from ending just before the deadline. A
        // poll failure loops back to another send attempt, while a time-out marks the budget
        // spent.
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count()) + 1) == 0) {
            budget->spent = true;
            return;
        }
    }
}

// Only each wait for room is bounded, by stall; the total time is not limited while the peer keeps
// taking bytes. Signals retry both the send and the poll.
bool writeWhileTaken(int fd, std::string_view data, std::chrono::milliseconds stall) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        pollfd pfd{fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&pfd, 1, static_cast<int>(stall.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return false;
    }
    return true;
}

bool writeChunk(int fd, std::string_view piece, std::chrono::milliseconds stall) {
    if (piece.empty()) return true;
    char size[24];
    // The size line is hexadecimal, so a 300-byte piece starts with "12c\r\n". 24 bytes hold any
    // 64-bit size plus CRLF.
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    // The writes stop at the first failure.
    return writeWhileTaken(fd, std::string_view(size, static_cast<std::size_t>(n)), stall) &&
           writeWhileTaken(fd, piece, stall) && writeWhileTaken(fd, "\r\n", stall);
}

// A zero-size chunk followed by an empty trailer ends the chunked body.
bool writeLastChunk(int fd, std::chrono::milliseconds stall) { return writeWhileTaken(fd, "0\r\n\r\n", stall); }

void resetConnectionOnClose(int fd) {
    // Lingering on with a zero time makes close() send a reset and discard unsent data.
    linger hard{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

std::string respondHead(std::string_view status, std::size_t bodyBytes, const std::optional<std::string>& origin) {
    std::string out;
    out.reserve(320);
    out.append("HTTP/1.1 ").append(status).append("\r\n");
    out.append("Content-Type: application/json; charset=utf-8\r\n");
    // Allow-Origin is sent only for origins in captureOrigins(). Without it, a browser withholds
    // the answer from the requesting page.
    if (origin && captureOrigins().count(*origin)) out.append("Access-Control-Allow-Origin: ").append(*origin).append("\r\n");
    out.append("Access-Control-Allow-Methods: GET, OPTIONS\r\n");
    out.append("Access-Control-Allow-Headers: Content-Type\r\n");
    out.append("Cache-Control: no-store\r\n");
    out.append("Content-Length: ").append(std::to_string(bodyBytes)).append("\r\n");
    out.append("Connection: close\r\n\r\n");
    return out;
}

void respond(int fd, std::string_view status, const Json& body, const std::optional<std::string>& origin) {
    // The head and body go out in one writeAll.
    std::string json = serializeOrEmptyObject(body);
    std::string out = respondHead(status, json.size(), origin);
    out.append(json);
    writeAll(fd, out);
}

void captureResponse(int fd, std::string_view status, const Json& body, const std::optional<std::string>& origin,
                     bool preflightPrivateNetwork) {
    // A 204 answer carries no body, so it announces Content-Length 0.
    std::string json = status.substr(0, 3) == "204" ? std::string() : serializeOrEmptyObject(body);
    std::string head;
    head.append("HTTP/1.1 ").append(status).append("\r\n");
    head.append("Content-Type: application/json; charset=utf-8\r\n");
    // Unlike respond(), the origin is echoed without a check here.
    if (origin) head.append("Access-Control-Allow-Origin: ").append(*origin).append("\r\n");
    head.append("Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n");
    head.append("Access-Control-Allow-Headers: Content-Type\r\n");
    head.append("Access-Control-Max-Age: 600\r\n");
    // This header is sent only when the caller reports that the preflight asked for
    // private-network access.
    if (preflightPrivateNetwork) head.append("Access-Control-Allow-Private-Network: true\r\n");
    head.append("Cache-Control: no-store\r\n");
    head.append("Content-Length: ").append(std::to_string(json.size())).append("\r\n");
    head.append("Connection: close\r\n\r\n");
    writeAll(fd, head);
    // The head and body are written separately, under the same send budget.
    writeAll(fd, json);
}

std::string downloadName(std::string_view name) {
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // The lead byte sets how many bytes are skipped. A stray continuation or invalid lead
        // counts as one byte, and a whole multi-byte scalar becomes a single "_", so "é.pcap"
        // gives "_.pcap".
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (len == 1 && c > 31 && c < 127 && c != '"' && c != '\\')
            out.push_back(static_cast<char>(c));
        else
            out.push_back('_');
        // The min keeps a sequence cut off at the end of the name from stepping past it.
        i += std::min(len, name.size() - i);
    }
    return out;
}

std::optional<CaptureDownload> openCaptureDownload(const std::filesystem::path& file, const std::string& origin) {
    // Not blocking on open, and the size of what was opened, not of whatever the path names later.
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    // fstat checks the opened descriptor itself, and anything that is not a regular file is
    // refused.
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0) ::close(in);
        return std::nullopt;
    }
    CaptureDownload d;
    d.fd = in;
    // This size becomes the Content-Length, and sendCaptureFile sends no more than it.
    d.size = static_cast<std::uint64_t>(st.st_size);
    d.head.append("HTTP/1.1 200 OK\r\n");
    d.head.append("Content-Type: application/vnd.tcpdump.pcap\r\n");
    d.head.append("Content-Length: ").append(std::to_string(d.size)).append("\r\n");
    // downloadName removes double quotes and backslashes, so the name cannot end the quoted
    // filename early.
    d.head.append("Content-Disposition: attachment; filename=\"").append(downloadName(file.filename().string())).append("\"\r\n");
    d.head.append("Access-Control-Allow-Origin: ").append(origin).append("\r\n");
    d.head.append("Cache-Control: no-store\r\n");
    d.head.append("Connection: close\r\n\r\n");
    return d;
}

void sendCaptureFile(int fd, const std::filesystem::path& file, const std::string& origin) {
    auto download = openCaptureDownload(file, origin);
    if (!download) {
        // A file that cannot be opened gets a 404 JSON answer with the same origin.
        captureResponse(fd, "404 Not Found", Json{{"error", "Not found"}}, origin, false);
        return;
    }
    writeAll(fd, download->head);
    std::vector<char> chunk(65536);
    // Exactly the bytes the head announced, even if the file grows meanwhile.
    for (std::uint64_t left = download->size; left > 0;) {
        // Each read is bounded by the bytes still owed. If the file shrinks, a read returns 0 and
        // the body ends short of its Content-Length.
        ssize_t n = ::read(download->fd, chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        writeAll(fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        left -= static_cast<std::uint64_t>(n);
    }
    ::close(download->fd);
}

}  // namespace ferrowave
