/*
 * Carries one HTTP/1.1 call from the bridge to the Pi through libcurl, bound to the network
 * interface the route gives for the base's host. sendStreaming vets the base, method, body and
 * bearer, builds the URL and headers, and lets three callbacks fill one shared Received record:
 * onHeader tracks the latest status line and content type, onBody keeps the answer in memory or,
 * past a threshold, hands it to a PiAnswerSink, and onProgress enforces an overall deadline until
 * streaming starts. After the transfer, the record's flags and curl's result choose between a
 * response and a PiTransportError of a given kind. Helpers also vet content types, extract hosts
 * and build CORS fields.
 */
#include "app/pi/PiTransport.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "app/bridge/Origins.h"
#include "app/pi/PiLink.h"
#include "common/HeaderValue.h"
#include "shared/sensor-support/CurlRuntime.h"

namespace ferrowave {

using sensor::curlApi;

PiBridgeResponse PiBridgeResponse::json(int status, const Json& object) {
    return PiBridgeResponse{status, serializeOrEmptyObject(object), kPiJsonContentType};
}

// A 403 carries no CORS fields, so a browser page cannot read it; any other status allows the web
// app's origin, with the private-network field added only when privateNetwork is set.
std::map<std::string, std::string> piCORSHeaderFields(int status, bool privateNetwork) {
    if (status == 403) return {};
    std::map<std::string, std::string> fields{
        {"Access-Control-Allow-Origin", webAppOrigin()},
        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type"},
    };
    if (privateNetwork) fields["Access-Control-Allow-Private-Network"] = "true";
    return fields;
}

// A refusal marked readable is treated as 200 here so it keeps the CORS fields a bare 403 would
// lose.
std::map<std::string, std::string> piCORSHeaderFields(const PiBridgeResponse& answer, bool privateNetwork) {
    return piCORSHeaderFields(answer.readableRefusal ? 200 : answer.status, privateNetwork);
}

namespace {

// HTTP token characters: digits, ASCII letters and the listed punctuation.
bool tokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A run of token characters from `at`; its end.
std::size_t tokenEnd(std::string_view s, std::size_t at) {
    while (at < s.size() && tokenChar(static_cast<unsigned char>(s[at]))) ++at;
    return at;
}

std::size_t skipSpace(std::string_view s, std::size_t at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
    return at;
}

// Accepts type/subtype followed by any number of "; name=value" parameters, each value a token or
// quoted string; "text/plain; charset=utf-8" passes, while "text/" fails at the empty subtype and
// "text/plain; charset" fails for lack of "=".
bool validMediaType(std::string_view s) {
    std::size_t at = tokenEnd(s, 0);
    if (at == 0 || at >= s.size() || s[at] != '/') return false;
    const std::size_t sub = at + 1;
    at = tokenEnd(s, sub);
    if (at == sub) return false;
    for (;;) {
        at = skipSpace(s, at);
        if (at == s.size()) return true;
        if (s[at] != ';') return false;
        at = skipSpace(s, at + 1);
        if (at == s.size()) return true;  // a trailing ";" adds nothing
        const std::size_t name = at;
        at = tokenEnd(s, at);
        if (at == name || at >= s.size() || s[at] != '=') return false;
        ++at;
        // In a quoted value a backslash takes the next byte literally, and that byte is still
        // checked below; an unclosed quote fails.
        if (at < s.size() && s[at] == '"') {
            for (++at;; ++at) {
                if (at >= s.size()) return false;
                const auto c = static_cast<unsigned char>(s[at]);
                if (c == '"') break;
                if (c == '\\') {
                    if (++at >= s.size()) return false;
                }
                // Control bytes other than tab, and DEL, are refused whether escaped or not.
                if ((s[at] != '\t' && static_cast<unsigned char>(s[at]) < 0x20) || static_cast<unsigned char>(s[at]) == 0x7F)
                    return false;
            }
            ++at;
        } else {
            const std::size_t value = at;
            at = tokenEnd(s, at);
            if (at == value) return false;
        }
    }
}

}  // namespace

// Trims spaces and tabs, then passes the type on only when it is all ASCII and well formed;
// anything else becomes application/octet-stream, so no unchecked value reaches a Content-Type
// header.
std::string piSafeContentType(std::string_view contentType) {
    std::size_t b = 0, e = contentType.size();
    while (b < e && (contentType[b] == ' ' || contentType[b] == '\t')) ++b;
    while (e > b && (contentType[e - 1] == ' ' || contentType[e - 1] == '\t')) --e;
    const std::string_view trimmed = contentType.substr(b, e - b);
    for (unsigned char c : trimmed) {
        if (c >= 0x80) return "application/octet-stream";
    }
    if (!validMediaType(trimmed)) return "application/octet-stream";
    return std::string(trimmed);
}

std::optional<std::string> piBaseHost(const std::string& baseURL) {
    constexpr std::string_view scheme = "http://";
    if (baseURL.size() <= scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(baseURL[i])) != scheme[i]) return std::nullopt;
    }
    const std::string rest = baseURL.substr(scheme.size());
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string::npos) return std::nullopt;
    const std::string host = authority.substr(0, authority.find(':'));
    if (host.empty()) return std::nullopt;
    return host;
}

// Joins the base with exactly one slash to "api/wlanpi/v1" plus the path, percent-encoding each
// byte outside letters, digits and the kept set; path "/a b?x" becomes
// ".../api/wlanpi/v1/a%20b%3Fx", so a query in the path is sent as part of the path.
std::string piRequestURL(const std::string& baseURL, const std::string& path) {
    static constexpr std::string_view kept = "-._~!$&'()*+,;=:@/";
    std::string url = baseURL;
    if (url.empty() || url.back() != '/') url += '/';
    const std::string appended = "api/wlanpi/v1" + path;
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : appended) {
        if (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 0xF];
        }
    }
    return url;
}

namespace {

// Turns any exception from curlApi() into a failed, unsent transport error.
void initialiseCurlOnce() {
    try {
        curlApi();
    } catch (const std::exception& e) {
        throw PiTransportError(PiTransportError::Kind::failed, false, e.what());
    }
}

// Per-transfer state, reached by the three callbacks through their user pointers and read by
// sendStreaming after easy_perform returns.
struct Received {
    std::string body;
    int status = 0;
    std::string contentType;
    bool haveContentType = false;
    // Counted over every header block, interim answers included, against maxHeader.
    std::size_t headerBytes = 0;
    std::size_t maxBody = 0;
    std::size_t maxHeader = 0;
    bool tooLarge = false;
    // A large body goes to the sink once it outgrows `holdAbove`.
    PiAnswerSink* sink = nullptr;
    std::size_t holdAbove = 0;
    // Set once the sink has been asked for a mode, so begin is called at most once.
    bool decided = false;
    PiBodyMode mode = PiBodyMode::keep;
    // Set when the sink refuses bytes; sendStreaming reports it ahead of curl's own error code.
    bool readerGone = false;
    // Past this point a call that does not stream ends as timed out.
    std::chrono::steady_clock::time_point deadline;
    bool overdue = false;

    // Without a Content-Type header the answer is labelled as JSON.
    std::string checkedContentType() const {
        return haveContentType ? piSafeContentType(contentType) : std::string(kPiJsonContentType);
    }
};

// Returning fewer bytes than given makes libcurl abort the transfer; that is how a refusing sink
// and the size cap end the call.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* r = static_cast<Received*>(user);
    const std::size_t n = size * count;
    if (r->mode == PiBodyMode::drop) return n;
    if (r->mode == PiBodyMode::stream) {
        if (!r->sink->write(std::string_view(data, n))) {
            r->readerGone = true;
            return 0;
        }
        return n;
    }
    // The sink is asked when the held body would pass holdAbove: holding 900 bytes with holdAbove
    // 1000, a 200-byte chunk calls begin with the latest status and the checked type.
    if (r->sink && !r->decided && r->body.size() + n > r->holdAbove) {
        r->decided = true;
        r->mode = r->sink->begin(r->status, r->checkedContentType());
        if (r->mode == PiBodyMode::drop) {
            // Swapping with an empty string releases the held buffer's memory.
            std::string().swap(r->body);
            return n;
        }
        if (r->mode == PiBodyMode::stream) {
            std::string held;
            held.swap(r->body);
            // The held bytes go first so the sink receives the body in order.
            if (!r->sink->write(held) || !r->sink->write(std::string_view(data, n))) {
                r->readerGone = true;
                return 0;
            }
            return n;
        }
    }
    // Keep mode, with or without a sink, stops at maxBody.
    if (r->body.size() + n > r->maxBody) {
        r->tooLarge = true;
        return 0;
    }
    r->body.append(data, n);
    return n;
}

// A nonzero return aborts the transfer. Once streaming, the deadline no longer applies and only
// the low-speed limit bounds the call.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* r = static_cast<Received*>(user);
    if (r->mode == PiBodyMode::stream) return 0;
    if (std::chrono::steady_clock::now() >= r->deadline) {
        r->overdue = true;
        return 1;
    }
    return 0;
}

// Trailing CR and LF are also stripped because header lines arrive with them.
std::string trimmed(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// A new status line resets the content type, so the values kept are those of the final answer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* r = static_cast<Received*>(user);
    const std::size_t n = size * count;
    r->headerBytes += n;
    if (r->headerBytes > r->maxHeader) {
        r->tooLarge = true;
        return 0;
    }
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after an interim answer): its own fields follow.
        r->contentType.clear();
        r->haveContentType = false;
        const auto space = line.find(' ');
        r->status = 0;
        if (space != std::string_view::npos) {
            // Reads up to three digits after the first space: "HTTP/1.1 204 No Content" gives 204,
            // and a line without digits there leaves 0.
            for (std::size_t i = space + 1; i < line.size() && i < space + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                r->status = r->status * 10 + (line[i] - '0');
        }
        return n;
    }
    const auto colon = line.find(':');
    // Lines without a colon, such as the blank line ending the block, are passed over.
    if (colon == std::string_view::npos) return n;
    std::string name(line.substr(0, colon));
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "content-type") {
        r->contentType = trimmed(line.substr(colon + 1));
        r->haveContentType = true;
    }
    return n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curlApi().easy_cleanup(c); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* l) const { curlApi().slist_free_all(l); }
};

}  // namespace

CurlPiTransport::CurlPiTransport() : CurlPiTransport(Settings{}) {}

CurlPiTransport::CurlPiTransport(Settings settings) : settings_(std::move(settings)) {
    // Without a route of its own the transport asks piLinkInterfaceFor for each host.
    if (!settings_.route) settings_.route = [](const std::string& host) { return piLinkInterfaceFor(host); };
}

PiBridgeResponse CurlPiTransport::send(const std::string& baseURL, const std::string& method, const std::string& path,
                                       const std::string& body, const std::optional<std::string>& bearer) {
    // With no sink, onBody never leaves keep mode and the whole answer stays in memory.
    return sendStreaming(baseURL, method, path, body, bearer, nullptr);
}

PiBridgeResponse CurlPiTransport::sendStreaming(const std::string& baseURL, const std::string& method,
                                                const std::string& path, const std::string& body,
                                                const std::optional<std::string>& bearer, PiAnswerSink* sink) {
    using Kind = PiTransportError::Kind;
    // Every check on the inputs comes before libcurl is touched, so bad input never loads it.
    const auto host = piBaseHost(baseURL);
    if (!host) throw PiTransportError(Kind::notReached, false, "not an http base: " + baseURL);
    const auto interface = settings_.route(*host);
    if (!interface) throw PiTransportError(Kind::notReached, false, "no USB link to " + *host);
    if (bearer && !safeHeaderValue(*bearer)) throw PiTransportError(Kind::failed, false, "unusable bearer token");
    // A method that is empty, rejected by safeHeaderValue or holding a space is refused before it
    // can reach the request line.
    if (method.empty() || !safeHeaderValue(method) || method.find(' ') != std::string::npos)
        throw PiTransportError(Kind::failed, false, "unusable method");
    // libcurl would turn such a call into a POST; the method must reach the Pi as it was asked.
    if ((method == "GET" || method == "HEAD") && !body.empty())
        throw PiTransportError(Kind::failed, false, "a " + method + " call cannot carry a body");

    // libcurl and the TLS library under it are set up at the first call that goes out, not at
    // start: a program without a Pi plugged in never needs them.
    initialiseCurlOnce();
    std::unique_ptr<CURL, CurlDeleter> curl(curlApi().easy_init());
    if (!curl) throw PiTransportError(Kind::failed, false, "libcurl could not start a call");
    CURL* c = curl.get();

    // A call to "/scan" gets its own time-out; every other path uses timeoutInterval.
    const double timeout = path == "/scan" ? settings_.scanTimeoutInterval : settings_.timeoutInterval;
    // With a 2.5 s time-out and overallFactor 4: 2500 ms to connect, a 3 s stall window and 10000
    // ms overall, each at least 1 and the overall never below the connect time.
    const long timeoutMs = std::max(1L, std::lround(timeout * 1000.0));
    const long stallSeconds = std::max(1L, std::lround(std::ceil(timeout)));
    const long overallMs = std::max(timeoutMs, std::lround(timeout * settings_.overallFactor * 1000.0));

    const std::string url = piRequestURL(baseURL, path);
    curlApi().easy_setopt(c, CURLOPT_URL, url.c_str());
    // Only plain http is allowed, and redirects are not followed.
    curlApi().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curlApi().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curlApi().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy switches off every proxy, those named by the environment included.
    curlApi().easy_setopt(c, CURLOPT_PROXY, "");
    curlApi().easy_setopt(c, CURLOPT_NOPROXY, "*");
    // NOSIGNAL keeps libcurl from using signals for its time-outs; each call opens a new
    // connection and closes it afterwards.
    curlApi().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curlApi().easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curlApi().easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curlApi().easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curlApi().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    // A Pi that stalls or trickles (under 256 bytes a second for the time-out) is given up on;
    // the overall cap bounds one that sends just fast enough.
    curlApi().easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 256L);
    curlApi().easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    // The overall bound is kept by the progress callback, which lifts it once the answer streams.
    curlApi().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (!interface->empty()) {
        // The "if!" prefix makes libcurl treat the name only as an interface; an empty interface
        // leaves the call unbound.
        const std::string bind = "if!" + *interface;
        curlApi().easy_setopt(c, CURLOPT_INTERFACE, bind.c_str());
    }
    // HEAD sets NOBODY so no body is waited for; other methods go out as a custom verb.
    if (method == "GET") {
        curlApi().easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curlApi().easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curlApi().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (!body.empty()) {
        // libcurl reads the body from this buffer during easy_perform; the referenced string
        // outlives that call.
        curlApi().easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curlApi().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }

    curl_slist* raw = nullptr;
    raw = curlApi().slist_append(raw, "Accept: application/json");
    // An empty "Content-Type:" removes libcurl's default for bodyless calls, and an empty
    // "Expect:" stops the 100-continue wait.
    raw = curlApi().slist_append(raw, body.empty() ? "Content-Type:" : "Content-Type: application/json");
    raw = curlApi().slist_append(raw, "Expect:");
    const std::string authorization = bearer ? "Authorization: Bearer " + *bearer : std::string();
    if (bearer) raw = curlApi().slist_append(raw, authorization.c_str());
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(raw);
    curlApi().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    Received received;
    received.maxBody = settings_.maxAnswerBytes;
    received.maxHeader = settings_.maxHeaderBytes;
    received.sink = sink;
    // With a sink, the threshold is capped at maxAnswerBytes so the sink is asked before the size
    // cap could end the call.
    received.holdAbove = sink ? std::min(settings_.streamAbove, settings_.maxAnswerBytes) : settings_.maxAnswerBytes;
    // The deadline starts before easy_perform, so connecting counts against it.
    received.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(overallMs);
    curlApi().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curlApi().easy_setopt(c, CURLOPT_XFERINFODATA, &received);
    curlApi().easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curlApi().easy_setopt(c, CURLOPT_WRITEDATA, &received);
    curlApi().easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curlApi().easy_setopt(c, CURLOPT_HEADERDATA, &received);

    const CURLcode rc = curlApi().easy_perform(c);
    long requestSize = 0;
    curlApi().easy_getinfo(c, CURLINFO_REQUEST_SIZE, &requestSize);
    // Whether any request bytes went out is reported with every error after the transfer.
    const bool sent = requestSize > 0;
    const bool streamed = received.mode == PiBodyMode::stream;
    if (rc == CURLE_OK) {
        long status = 0;
        curlApi().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // A success with a status outside 100 to 999 is treated as a failed call.
        if (status < 100 || status > 999) throw PiTransportError(Kind::failed, sent, "bad server response", streamed);
        PiBridgeResponse answer{static_cast<int>(status), std::move(received.body), received.checkedContentType()};
        answer.streamed = streamed;
        return answer;
    }
    // A status line arrived before the failure.
    const bool answered = received.status != 0;
    // The callbacks' own flags are checked first, because an abort from a callback reaches here
    // only as a generic curl code.
    if (received.readerGone) throw PiTransportError(Kind::failed, sent, "the client stopped reading", streamed, answered);
    if (received.tooLarge) throw PiTransportError(Kind::failed, sent, "the Pi's answer is too large", streamed, answered);
    if (received.overdue) throw PiTransportError(Kind::timedOut, sent, "the Pi's answer took too long", streamed, answered);
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            throw PiTransportError(Kind::timedOut, sent, curlApi().easy_strerror(rc), streamed, answered);
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_INTERFACE_FAILED:
            // Connection failures carry no streamed or answered flag.
            throw PiTransportError(Kind::notReached, sent, curlApi().easy_strerror(rc));
        default:
            throw PiTransportError(Kind::failed, sent, curlApi().easy_strerror(rc), streamed, answered);
    }
}

}  // namespace ferrowave
