#pragma once
// The small HTTP/1.1 subset the loopback servers speak: one request per connection, a head of
// at most 8192 bytes, a body of at most 1024 bytes, one answer with "Connection: close".
// None of these functions closes the socket; the server that accepted it does.
#include <chrono>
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

// Reads one request from a connected socket; nothing when it is incomplete, too large,
// malformed, or does not arrive in time.
std::optional<LocalRequest> readLocalRequest(int fd);

// Writes every byte, or stops silently at the first failed write. Never raises SIGPIPE.
void writeAll(int fd, std::string_view data);

// The bridge's JSON answer for /health, /scan and not-found answers (CORS for GET and OPTIONS).
void respond(int fd, std::string_view status, const Json& body, const std::optional<std::string>& origin);

// The JSON answer of the capture routes; `origin` has already been accepted by the caller.
void captureResponse(int fd, std::string_view status, const Json& body = Json::object(),
                     const std::optional<std::string>& origin = std::nullopt,
                     bool preflightPrivateNetwork = false);

// Streams a capture file as a download, or answers 404.
void sendCaptureFile(int fd, const std::filesystem::path& file, const std::string& origin);

// The download name of a capture file: every scalar that is not printable ASCII, a double
// quote or a backslash becomes "_".
std::string downloadName(std::string_view fileName);

}  // namespace ferrowave
