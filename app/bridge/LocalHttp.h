#pragma once
// The small HTTP/1.1 subset the loopback servers speak: one request per connection, a head of
// at most 8192 bytes, a body of at most 1024 bytes, one answer with "Connection: close".
// None of these functions closes the socket; the server that accepted it does.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/Json.h"

namespace ferrowave {

struct LocalRequest {
    std::string method;  // as sent, case included
    std::string path;    // the target without its query
    std::string target;  // as sent
    std::map<std::string, std::string> headers;  // names lower-cased, values trimmed, later lines win
    std::string body;    // 0 to 1024 bytes

    // The path goes into target when no target is given.
    static LocalRequest make(std::string method, std::string path, std::optional<std::string> target,
                             std::map<std::string, std::string> headers, std::string body);
    // The value under the lower-cased name, or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

inline constexpr std::size_t kMaxRequestHead = 8192;
inline constexpr std::size_t kMaxRequestBody = 1024;
// Each read waits at most this long for data.
inline constexpr std::chrono::seconds kRequestReadTimeout{2};
// The whole request must arrive within this time, so a peer that trickles bytes cannot hold a
// connection open for ever.
inline constexpr std::chrono::seconds kRequestTotalTimeout{5};

// The path of a target: cut once at "?", leading "?" skipped, first non-empty piece.
std::string pathOfTarget(std::string_view target);

// Parses a complete request held in memory (head, blank line, body); the same rules as
// readLocalRequest. Nothing when it is incomplete, too large or malformed.
std::optional<LocalRequest> parseLocalRequest(std::string_view bytes);

// Collects one request as its bytes arrive, under the rules of readLocalRequest: reads of at
// most 2048 bytes while looking for the head (so at most 10240 bytes are read for it), then only
// the missing body bytes; surplus bytes after the body are dropped. A server that reads many
// connections from one thread feeds each connection's bytes here.
class RequestCollector {
public:
    enum class Progress { NeedMore, Complete, Invalid };

    // How many bytes the next read may take.
    std::size_t readSize() const;
    // Adds the bytes of one read (never more than readSize()).
    Progress add(std::string_view bytes);
    // The request once add() has answered Complete.
    LocalRequest take() { return std::move(request_); }

private:
    std::string buffer_;  // the head being looked for
    bool haveHead_ = false;
    std::size_t contentLength_ = 0;
    LocalRequest request_;
};

// Reads one request from a connected socket; nothing when it is incomplete, too large,
// malformed, or does not arrive in time.
std::optional<LocalRequest> readLocalRequest(int fd);

// How long an answer may take to leave once its first byte is written: `grace`, plus the time
// its bytes take at `minBytesPerSecond`. A peer that reads slower than that, or not at all, is
// cut off, while a large download to a peer that keeps reading is never cut.
struct SendBudget {
    std::chrono::milliseconds grace{10000};
    std::size_t minBytesPerSecond = 1 << 20;

    std::chrono::milliseconds timeFor(std::size_t bytes) const {
        return grace + std::chrono::milliseconds(bytes * 1000 / std::max<std::size_t>(minBytesPerSecond, 1));
    }
};

// Puts writeAll() on this thread under `budget` for the object's life (the servers do this
// around each handler): writes then wait for a slow peer only as long as the budget allows.
class ScopedSendBudget {
public:
    explicit ScopedSendBudget(SendBudget budget);
    ~ScopedSendBudget();
    ScopedSendBudget(const ScopedSendBudget&) = delete;
    ScopedSendBudget& operator=(const ScopedSendBudget&) = delete;

    SendBudget budget;
    std::optional<std::chrono::steady_clock::time_point> started;  // the first write
    std::size_t sent = 0;
    bool spent = false;  // a write gave up because the peer took too long

private:
    ScopedSendBudget* previous_;
};

// Writes every byte, or stops silently at the first failed write. Never raises SIGPIPE. Under
// a ScopedSendBudget it also stops when the peer takes the bytes too slowly.
void writeAll(int fd, std::string_view data);

// Writes every byte while the peer keeps taking them: a wait for room in the peer's window ends
// the write after `stall`. Unlike writeAll's budget, no rate is asked of the whole answer, so a
// body that arrives slowly from elsewhere is passed on at its own pace. False when the peer has
// gone or stalled.
bool writeWhileTaken(int fd, std::string_view data, std::chrono::milliseconds stall);

// One piece of a body sent with "Transfer-Encoding: chunked" (an empty piece writes nothing),
// and the last chunk that marks the body complete.
bool writeChunk(int fd, std::string_view piece, std::chrono::milliseconds stall);
bool writeLastChunk(int fd, std::chrono::milliseconds stall);

// Ends the connection with a reset rather than a normal close, so that the peer cannot take
// an answer cut short for a complete one.
void resetConnectionOnClose(int fd);

// The head respond() writes before a JSON body of `bodyBytes` bytes, blank line included.
std::string respondHead(std::string_view status, std::size_t bodyBytes, const std::optional<std::string>& origin);

// The bridge's JSON answer for /health, /scan and not-found answers (CORS for GET and OPTIONS).
void respond(int fd, std::string_view status, const Json& body, const std::optional<std::string>& origin);

// The JSON answer of the capture routes; `origin` has already been accepted by the caller.
void captureResponse(int fd, std::string_view status, const Json& body = Json::object(),
                     const std::optional<std::string>& origin = std::nullopt,
                     bool preflightPrivateNetwork = false);

// Streams a capture file as a download, or answers 404.
void sendCaptureFile(int fd, const std::filesystem::path& file, const std::string& origin);

// A capture file opened for its download: the descriptor (the caller closes it), the size it had
// when opened and the download's head, blank line included. Nothing when the file cannot be
// opened or is not a regular file (a FIFO put in its place would block its reader).
struct CaptureDownload {
    int fd = -1;
    std::uint64_t size = 0;
    std::string head;
};
std::optional<CaptureDownload> openCaptureDownload(const std::filesystem::path& file, const std::string& origin);

// The download name of a capture file: every scalar that is not printable ASCII, a double
// quote or a backslash becomes "_".
std::string downloadName(std::string_view fileName);

}  // namespace ferrowave
