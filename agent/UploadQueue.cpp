/*
 * Checks service URLs with libcurl's URL parser and keeps a time-ordered queue of samples waiting
 * for upload. validBase accepts only a bare https origin. originOfIngest cuts the ingest path off
 * an ingest URL and checks what remains with validBase. insertUnique and drain each have overloads
 * for in-memory Pending and for QueuedSample, and both forward to one template that reaches a
 * sample's time and contents through the sampleTime and contents overloads. drain sends samples
 * from the head, logs every attempt in recentUploads for the rolling limit, and removes the
 * finished prefix in one erase at the end.
 */
#include "agent/UploadQueue.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace ferrowave::agent {

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Any failure comes back as a null handle, so callers only test the pointer.
// CURLU_NON_SUPPORT_SCHEME lets curl parse schemes it cannot fetch, which leaves the scheme check
// to validBase.
UrlHandle parseUrl(std::string_view text) {
    UrlHandle u(curl_url(), &curl_url_cleanup);
    // The copy is needed because a string_view need not end in NUL, while curl reads a C string.
    const std::string copy(text);
    // A NUL inside the text would cut it short behind curl's back.
    if (!u || copy.find('\0') != std::string::npos ||
        curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return UrlHandle(nullptr, &curl_url_cleanup);
    return u;
}

// curl reports a missing part as an error code, which becomes nullopt here; the string curl
// allocated is freed after it is copied into out.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* value = nullptr;
    std::optional<std::string> out;
    if (curl_url_get(u, which, &value, 0) == CURLUE_OK && value != nullptr) out = value;
    curl_free(value);
    return out;
}

// Only ASCII letters change, so the result does not depend on the locale.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::optional<std::string> validBase(std::string_view text) {
    auto u = parseUrl(text);
    if (!u) return std::nullopt;
    auto scheme = part(u.get(), CURLUPART_SCHEME);
    if (!scheme || lower(*scheme) != "https") return std::nullopt;
    auto host = part(u.get(), CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    if (part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD) || part(u.get(), CURLUPART_QUERY) ||
        part(u.get(), CURLUPART_FRAGMENT))
        return std::nullopt;
    auto path = part(u.get(), CURLUPART_PATH);
    if (path && !path->empty() && *path != "/") return std::nullopt;
    // curl reads "https://host/" and "https://host" alike; what the text itself says past the
    // authority must agree (no "?" or "#" left empty, no second slash).
    const auto afterScheme = text.find("://");
    if (afterScheme == std::string_view::npos) return std::nullopt;
    const auto rest = text.substr(afterScheme + 3);
    const auto slash = rest.find_first_of("/?#");
    if (slash != std::string_view::npos && rest.substr(slash) != "/") return std::nullopt;
    return std::string(text);
}

std::optional<std::string> originOfIngest(std::string_view text) {
    auto u = parseUrl(text);
    if (!u) return std::nullopt;
    if (part(u.get(), CURLUPART_PATH) != std::optional<std::string>("/monitor/ingest")) return std::nullopt;
    if (part(u.get(), CURLUPART_QUERY) || part(u.get(), CURLUPART_FRAGMENT)) return std::nullopt;
    const auto afterScheme = text.find("://");
    if (afterScheme == std::string_view::npos) return std::nullopt;
    const auto rest = text.substr(afterScheme + 3);
    const auto slash = rest.find_first_of("/?#");
    if (slash == std::string_view::npos || rest.substr(slash) != "/monitor/ingest") return std::nullopt;
    auto scheme = part(u.get(), CURLUPART_SCHEME);
    auto host = part(u.get(), CURLUPART_HOST);
    if (!scheme || !host) return std::nullopt;
    std::string origin = *scheme + "://";
    // User and password are copied into the origin, so the validBase check below rejects any URL
    // that carries them.
    if (auto user = part(u.get(), CURLUPART_USER)) {
        origin += *user;
        if (auto password = part(u.get(), CURLUPART_PASSWORD)) origin += ":" + *password;
        origin += "@";
    }
    origin += *host;
    if (auto port = part(u.get(), CURLUPART_PORT)) origin += ":" + *port;
    if (!validBase(origin)) return std::nullopt;
    return origin;
}

namespace {

std::int64_t sampleTime(const Pending& p) { return p.sample.timestamp; }
std::int64_t sampleTime(const QueuedSample& q) { return q.timestamp(); }
const Pending& contents(const Pending& p) { return p; }
// For a QueuedSample the contents are decoded on demand and returned by value, so only the samples
// actually sent are decoded.
Pending contents(const QueuedSample& q) { return q.pending(); }

template <class Element>
void insertInto(const Pending& pending, std::vector<Element>& queue, std::int64_t now) {
    std::erase_if(queue, [&](const Element& e) { return !validSampleTime(sampleTime(e), now); });
    const std::int64_t t = pending.sample.timestamp;
    // Duplicates are judged by timestamp alone: a new sample with the same time as a queued one is
    // dropped, even if its contents differ.
    const bool queued = std::any_of(queue.begin(), queue.end(), [&](const Element& e) { return sampleTime(e) == t; });
    if (validSampleTime(t, now) && !queued) queue.push_back(Element(pending));
    // Sorting by time makes drain send the oldest sample first.
    std::stable_sort(queue.begin(), queue.end(),
                     [](const Element& a, const Element& b) { return sampleTime(a) < sampleTime(b); });
}

template <class Element>
std::optional<std::string> drainFrom(std::vector<Element>& queue, std::vector<std::int64_t>& recentUploads,
                                     SampleUploading& api, const std::string& base, const std::string& token,
                                     std::int64_t now, const std::function<void()>& onUploaded) {
    std::erase_if(queue, [&](const Element& e) { return !validSampleTime(sampleTime(e), now); });
    // Only attempts in (now - 60000, now] are kept; with now = 100000, times 40001 through 100000
    // remain.
    std::erase_if(recentUploads, [&](std::int64_t t) { return !(now - kRateWindowMs < t && t <= now); });
    // Removing the accepted head one by one would shift the whole queue each time.
    std::size_t head = 0;
    std::optional<std::string> stop;
    while (head < queue.size() && recentUploads.size() < kMaxAttemptsPerWindow) {
        const auto& p = contents(queue[head]);
        const auto result = api.upload(base, token, p.sample, p.status);
        // The attempt is logged before its result is checked, so failed attempts also count toward
        // the nine per window.
        recentUploads.push_back(now);
        // With no HTTP result, the head sample stays queued for a later retry.
        if (!result) {
            stop = kStopOffline;
            break;
        }
        const int status = *result;
        if (status == 200 || status == 201) {
            if (onUploaded) onUploaded();
            ++head;
        } else if (status == 400) {
            ++head;
        } else {
            // Any other status stops the loop and keeps the head sample in the queue.
            stop = status == 401   ? kStopTokenRejected
                   : status == 403 ? kStopForbidden
                   : status == 429 ? kStopRateLimited
                                   : kStopOffline;
            break;
        }
    }
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));
    return stop;
}

}  // namespace

void insertUnique(const Pending& pending, std::vector<Pending>& queue, std::int64_t now) {
    insertInto(pending, queue, now);
}

void insertUnique(const Pending& pending, std::vector<QueuedSample>& queue, std::int64_t now) {
    insertInto(pending, queue, now);
}

std::optional<std::string> drain(std::vector<Pending>& queue, std::vector<std::int64_t>& recentUploads,
                                 SampleUploading& api, const std::string& base, const std::string& token,
                                 std::int64_t now, const std::function<void()>& onUploaded) {
    return drainFrom(queue, recentUploads, api, base, token, now, onUploaded);
}

std::optional<std::string> drain(std::vector<QueuedSample>& queue, std::vector<std::int64_t>& recentUploads,
                                 SampleUploading& api, const std::string& base, const std::string& token,
                                 std::int64_t now, const std::function<void()>& onUploaded) {
    return drainFrom(queue, recentUploads, api, base, token, now, onUploaded);
}

}  // namespace ferrowave::agent
