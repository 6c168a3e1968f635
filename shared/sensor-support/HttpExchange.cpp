#include "shared/sensor-support/HttpExchange.h"

#include "shared/sensor-support/CurlRuntime.h"
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace ferrowave::sensor {

namespace {

using Clock = std::chrono::steady_clock;

struct BodySink {
    std::string body;
    std::size_t bytes = 0;
    std::size_t limit = 0;
    bool countOnly = false;
    bool keepPastLimit = false;
    bool overLimit = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    if (sink->overLimit || n > sink->limit - sink->bytes) {
        // Returning less than was given makes curl abort the transfer at once.
        if (!sink->keepPastLimit) {
            sink->overLimit = true;
            return 0;
        }
        // Read on to the end, kept nowhere.
        if (!sink->overLimit) sink->body = std::string();
        sink->overLimit = true;
        sink->bytes += n;
        return n;
    }
    sink->bytes += n;
    if (!sink->countOnly) sink->body.append(data, n);
    return n;
}

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

struct UrlParts {
    std::string scheme, host, port;
};

std::optional<UrlParts> partsOf(const std::string& url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curlApi().url());
    if (!u || curlApi().url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto get = [&](CURLUPart which, unsigned flags) {
        char* value = nullptr;
        std::string out;
        if (curlApi().url_get(u.get(), which, &value, flags) == CURLUE_OK && value != nullptr) out = value;
        curlApi().free(value);
        return out;
    };
    return UrlParts{lowerAscii(get(CURLUPART_SCHEME, 0)), lowerAscii(get(CURLUPART_HOST, 0)),
                    get(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// One handle per thread, reset between exchanges: its certificate store, TLS sessions and open
// connections carry over, so a run does not load the system's certificate bundle and shake hands
// anew for every request (each load of the bundle costs more CPU than the rest of a run).
CURL* reusableHandle() {
    static thread_local std::unique_ptr<CURL, CurlEasyDeleter> handle;
    if (handle) curlApi().easy_reset(handle.get());
    else handle.reset(curlApi().easy_init());
    return handle.get();
}

// Trust comes from one place only, so that a given store really replaces the system's. A hashed
// folder (the system's, or one given) is looked up lazily, one issuer at a time; a bundle file is
// parsed whole, which for the system's bundle costs more CPU than the rest of a run, so the
// system's authorities are taken from its folder when curl knows one.
void setTrust(CURL* h, const std::optional<std::string>& store) {
    struct stat st {};
    if (store && ::stat(store->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        curlApi().easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curlApi().easy_setopt(h, CURLOPT_CAPATH, store->c_str());
    } else if (store) {
        curlApi().easy_setopt(h, CURLOPT_CAINFO, store->c_str());
        curlApi().easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else {
        const curl_version_info_data* info = curlApi().version_info(CURLVERSION_NOW);
        if (info != nullptr && info->capath != nullptr && ::stat(info->capath, &st) == 0 && S_ISDIR(st.st_mode))
            curlApi().easy_setopt(h, CURLOPT_CAINFO, nullptr);
    }
}

struct Hop {
    std::optional<HttpResponse> response;
    std::string redirectTo;  // empty when the answer is not a redirect
};

std::optional<Hop> exchangeOnce(const std::string& method, const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::optional<std::string>& body, std::int64_t connectMs, std::int64_t totalMs,
                                const HttpRequest& settings) {
    std::unique_ptr<CURL, CurlEasyDeleter> own;
    if (!settings.reuseConnection) own.reset(curlApi().easy_init());
    CURL* h = settings.reuseConnection ? reusableHandle() : own.get();
    if (h == nullptr) return std::nullopt;
    BodySink sink;
    sink.limit = settings.maxBody;
    sink.countOnly = settings.countBodyOnly;
    sink.keepPastLimit = settings.keepAnswerPastLimit;
    curlApi().easy_setopt(h, CURLOPT_URL, url.c_str());
    curlApi().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curlApi().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curlApi().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curlApi().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, connectMs)));
    curlApi().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, totalMs)));
    // Loopback never goes through a proxy the environment may name.
    curlApi().easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    curlApi().easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curlApi().easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (!settings.keepAnswerPastLimit)
        curlApi().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.maxBody));
    setTrust(h, settings.caFile);
    if (method == "GET") {
        curlApi().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curlApi().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        // curl sends a request again by itself when a reused connection dies before the answer;
        // a POST the peer already acted on (a sample it stored) must not go twice, so it always
        // gets a connection of its own.
        curlApi().easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curlApi().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    if (body) {
        curlApi().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curlApi().easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    }
    curl_slist* list = nullptr;
    // No "Expect: 100-continue" round trip before a body.
    list = curlApi().slist_append(list, "Expect:");
    for (const auto& [name, value] : headers) list = curlApi().slist_append(list, (name + ": " + value).c_str());
    std::unique_ptr<curl_slist, CurlListDeleter> headerList(list);
    curlApi().easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

    const CURLcode rc = curlApi().easy_perform(h);
    if (rc != CURLE_OK || (sink.overLimit && !sink.keepPastLimit)) return std::nullopt;
    long status = 0;
    curlApi().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 100) return std::nullopt;  // not an HTTP answer
    Hop hop;
    hop.response = HttpResponse{status, std::move(sink.body), sink.bytes, sink.overLimit};
    if (status >= 300 && status < 400) {
        char* location = nullptr;
        if (curlApi().easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
            hop.redirectTo = location;
    }
    return hop;
}

}  // namespace

std::optional<HttpResponse> performHttp(const HttpRequest& request) {
    try {
        curlApi();
    } catch (const std::exception&) {
        return std::nullopt;  // no libcurl to be had: no call can be made, as when nothing answers
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(request.timeoutMs + kHttpMarginMs);
    const auto origin = partsOf(request.url);
    if (!origin || (origin->scheme != "http" && origin->scheme != "https")) return std::nullopt;

    for (const auto& [name, value] : request.headers)
        if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::nullopt;

    std::string method = request.method;
    std::string url = request.url;
    std::optional<std::string> body = request.body;
    auto headers = request.headers;
    for (int redirects = 0;; ++redirects) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        auto hop = exchangeOnce(method, url, headers, body, std::min<std::int64_t>(request.timeoutMs, left), left,
                                request);
        if (!hop) return std::nullopt;
        if (hop->redirectTo.empty() || redirects >= request.maxRedirects) return hop->response;
        const auto next = partsOf(hop->redirectTo);
        // Only to https: a redirect to plain http (or anything else) ends here, unfollowed.
        if (!next || next->scheme != "https") return hop->response;
        if (request.sameOriginRedirectsOnly && !sameOrigin(*origin, *next)) return hop->response;
        if (!sameOrigin(*origin, *next))
            std::erase_if(headers, [](const auto& field) { return lowerAscii(field.first) == "authorization"; });
        const long status = hop->response->status;
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            body.reset();
        }
        url = hop->redirectTo;
    }
}

}  // namespace ferrowave::sensor
