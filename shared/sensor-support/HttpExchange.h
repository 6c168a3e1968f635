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
};

struct HttpResponse {
    long status = 0;
    std::string body;        // empty when only counted
    std::size_t bodyBytes = 0;
};

inline constexpr std::int64_t kHttpMarginMs = 2000;

// Nothing when no HTTP answer came within the time (connection refused, time-out, TLS failure,
// malformed answer) or when the body passed `maxBody`. Every status is an answer; a redirect that
// is not followed (to another scheme than https, or one too many) is the answer itself.
std::optional<HttpResponse> performHttp(const HttpRequest& request);

}  // namespace ferrowave::sensor
