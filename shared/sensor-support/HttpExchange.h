#pragma once
// The one synchronous HTTP exchange (libcurl) of the agent's probes and of the monitoring clients
// of the agent and the application. Redirects are followed only to https, and an "Authorization" field never
// goes to another origin than the one it was meant for. A body is cut off as soon as it passes
// its limit instead of being fetched whole and checked afterwards.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferrowave::sensor {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // The request's own time-out; the whole exchange, redirects included, is given two seconds
    // more before it is abandoned.
    std::int64_t timeoutMs = 15000;
    std::size_t maxBody = 8'000'000;
    int maxRedirects = 10;
    // The certificates to trust in place of the system's (a private service, a test peer): a PEM
    // bundle file or a hashed certificate folder; nothing: the system's. Verification itself is
    // never turned off.
    std::optional<std::string> caFile;
    // Keep the connection, TLS session and certificate store for this thread's next exchange (a
    // client of one service). Off for probes, whose every load must include its own set-up.
    bool reuseConnection = false;
    // Only count the body's bytes (a speed test's download): nothing is kept in memory.
    bool countBodyOnly = false;
    // A redirect to another origin (scheme, host or port) is not followed but is the answer: for
    // a client whose every request belongs to one service.
    bool sameOriginRedirectsOnly = false;
    // A body longer than `maxBody` is read to its end and dropped, and the answer stands with an
    // empty body and `bodyCut` set: for a client to whom the status says what it needs.
    bool keepAnswerPastLimit = false;
};

struct HttpResponse {
    long status = 0;
    std::string body;        // empty when only counted, or cut
    std::size_t bodyBytes = 0;
    bool bodyCut = false;    // longer than the limit and dropped
};

inline constexpr std::int64_t kHttpMarginMs = 2000;

// Nothing when no HTTP answer came within the time (connection refused, time-out, TLS failure,
// malformed answer), when the body passed `maxBody` (unless kept past it), or when a header field
// holds CR, LF or NUL (it would be cut short or start a field of its own; nothing is sent). Every
// status is an answer; a redirect that is not followed (to another scheme than https, to another
// origin where only the same is followed, or one too many) is the answer itself.
std::optional<HttpResponse> performHttp(const HttpRequest& request);

}  // namespace ferrowave::sensor
