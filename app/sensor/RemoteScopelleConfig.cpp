/*
 * Reads the shared configuration file into a JSON view and answers each setting from it, turning
 * an absent, mistyped or out-of-range value into a fixed default or a clamped one. urlFacts parses
 * a URL with libcurl so that base can accept only a bare https origin. save hands writes to
 * ConfigFile.
 */
#include "app/sensor/RemoteScopelleConfig.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/FileRead.h"
#include "shared/sensor-support/ConfigFile.h"
#include "shared/sensor-support/CurlRuntime.h"

namespace ferrowave {

std::optional<UrlFacts> urlFacts(const std::string& url) {
    // A handle that cannot be made, or text libcurl rejects, yields nothing;
    // CURLU_NON_SUPPORT_SCHEME lets an unusual scheme still parse, so that base refuses it by name
    // instead.
    std::unique_ptr<CURLU, sensor::CurlUrlDeleter> u(sensor::curlApi().url());
    if (!u || sensor::curlApi().url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto get = [&](CURLUPart part, std::string& out) {
        char* value = nullptr;
        // A part is copied only when libcurl returned one; the buffer is freed whether or not it
        // was used.
        const bool present = sensor::curlApi().url_get(u.get(), part, &value, 0) == CURLUE_OK && value != nullptr;
        if (present) out = value;
        sensor::curlApi().free(value);
        return present;
    };
    UrlFacts f;
    std::string ignored;
    get(CURLUPART_SCHEME, f.scheme);
    get(CURLUPART_HOST, f.host);
    get(CURLUPART_PORT, f.port);
    get(CURLUPART_PATH, f.path);
    // Credentials count only as present or absent; their text is never kept.
    f.user = get(CURLUPART_USER, ignored);
    f.password = get(CURLUPART_PASSWORD, ignored);
    // A '?' or '#' in the raw text counts too, so a marker with nothing after it still refuses the
    // URL.
    f.query = get(CURLUPART_QUERY, ignored) || url.find('?') != std::string::npos;
    f.fragment = get(CURLUPART_FRAGMENT, ignored) || url.find('#') != std::string::npos;
    // libcurl writes "/" for an empty path; the raw text tells the two apart where it matters.
    return f;
}

std::filesystem::path RemoteScopelleConfig::url() { return sensor::ConfigFile::defaultPath(); }

std::optional<RemoteScopelleConfig> RemoteScopelleConfig::read(const std::filesystem::path& file) {
    // Read here with a bound and only from a regular file: the menu asks on the main thread, and
    // a FIFO or a huge file in the file's place must not hold it.
    auto contents = readRegularFile(file, kMaxConfigBytes);
    // A missing file becomes an empty object, so every getter gives its default: no token, remote
    // scans allowed, 10 minutes, no last scan, no base.
    if (contents.fault == FileReadFault::missing) return RemoteScopelleConfig(Json::object());
    if (!contents.contents) return std::nullopt;
    auto fields = parseJson(*contents.contents);
    if (!fields || !fields->is_object()) return std::nullopt;
    return RemoteScopelleConfig(std::move(*fields));
}

std::optional<std::string> RemoteScopelleConfig::token() const {
    auto it = fields_.find("token");
    if (it == fields_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool RemoteScopelleConfig::allowRemoteScans() const {
    auto it = fields_.find("allowRemoteScans");
    // Only an explicit false turns remote scans off; a missing key or a non-boolean leaves them
    // on.
    return it == fields_.end() || !it->is_boolean() || it->get<bool>();
}

std::int64_t RemoteScopelleConfig::scanIntervalMinutes() const {
    constexpr std::int64_t week = 10080;
    auto it = fields_.find("scanIntervalMinutes");
    // A non-integer such as 2.5 falls back to 10; 20000 is capped to 10080 (one week) and -5
    // becomes 0.
    if (it == fields_.end() || !it->is_number_integer()) return 10;
    // The parser keeps non-negative numbers unsigned.
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), week));
    const std::int64_t v = it->get<std::int64_t>();
    return v < 0 ? 0 : (v > week ? week : v);
}

std::optional<std::int64_t> RemoteScopelleConfig::lastEnvScanAt() const {
    auto it = fields_.find("lastEnvScanAt");
    if (it == fields_.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        // An unsigned value above INT64_MAX cannot be held, so it counts as absent.
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    // Truncation cuts toward zero: 1700000000.9 reads 1700000000 and -2.5 reads -2.
    const double d = std::trunc(it->get<double>());
    // [-2^63, 2^63): both bounds are exact doubles; beyond them the conversion is undefined.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

std::optional<std::string> RemoteScopelleConfig::base() const {
    auto it = fields_.find("apiBase");
    if (it == fields_.end() || !it->is_string()) return std::nullopt;
    const std::string text = it->get<std::string>();
    auto f = urlFacts(text);
    if (!f || f->scheme != "https" || f->host.empty() || f->user || f->password || f->query || f->fragment)
        return std::nullopt;
    if (f->path != "/" && !f->path.empty()) return std::nullopt;
    // libcurl folds dot segments away ("/a/.." reads "/"), so the stored text decides as well.
    const auto authority = text.find("://");
    const auto slash = authority == std::string::npos ? std::string::npos : text.find('/', authority + 3);
    if (slash != std::string::npos && text.substr(slash) != "/") return std::nullopt;
    // The stored text is returned as written, so a trailing slash stays.
    return text;
}

void RemoteScopelleConfig::save(const std::map<std::string, Json>& keys, const std::filesystem::path& file) {
    sensor::ConfigFile(file).update(keys, sensor::ConfigFile::Owner::app);
}

}  // namespace ferrowave
