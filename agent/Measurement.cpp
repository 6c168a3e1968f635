/*
 * Writes the agent's small files through a synced temporary file renamed over the target, keeps
 * the per-URL HTTP results in one such file, and runs one measurement. makeMeasurement reads Wi-Fi
 * first and, only when associated, asks the probe for the route, gateway ping, internet pings,
 * name lookup time, HTTP loads and optionally the speed test, in that order. The HTTP results go
 * through the HTTPStatusSaving passed in, and any failure there is dropped, so a measurement still
 * yields its queue element when the side file cannot be written.
 */
#include "agent/Measurement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <random>
#include <set>
#include <system_error>

#include "common/FileRead.h"

namespace ferrowave::agent {

namespace fs = std::filesystem;

namespace {

// Uses EIO when errno is zero, so the thrown error never carries code 0.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno ? errno : EIO, std::generic_category(), what); }

// Names have exactly the shape isTemporaryName accepts: ".tmp-" and 32 upper-case hex digits; the
// generator is per thread, so threads never share its state.
std::string temporaryName() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static const char* hex = "0123456789ABCDEF";
    std::string name = ".tmp-";
    for (int i = 0; i < 32; ++i) name += hex[random() & 0xF];
    return name;
}

// Creates missing parents first, deepest last; an EEXIST from a folder made in between counts as
// success. A folder that already exists keeps its mode.
void makeFolder(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return;
    if (!folder.parent_path().empty() && folder.parent_path() != folder) makeFolder(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create the folder");
}

}  // namespace

bool isTemporaryName(std::string_view name) {
    constexpr std::string_view prefix = ".tmp-";
    if (name.size() != prefix.size() + 32 || name.substr(0, prefix.size()) != prefix) return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

void replaceFileAtomically(const fs::path& target, std::string_view bytes) {
    replaceFileAtomically(target, std::vector<std::string_view>{bytes});
}

void replaceFileAtomically(const fs::path& target, const std::vector<std::string_view>& pieces) {
    const fs::path folder = target.parent_path();
    makeFolder(folder);
    const fs::path temp = folder / temporaryName();
    // O_EXCL makes a name clash fail instead of writing into another file; the mode given to open
    // is narrowed by the umask, hence the fchmod to exactly 0600.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create a temporary file");
    bool ok = ::fchmod(fd, 0600) == 0;
    // Retries on EINTR and continues after short writes; the first error or zero-byte write clears
    // ok, and every later call then writes nothing.
    auto writeAll = [&](std::string_view bytes) {
        std::size_t done = 0;
        while (ok && done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else done += static_cast<std::size_t>(n);
        }
    };
    // Small pieces are gathered into one buffer, so a long list costs few writes and no copy of
    // the whole.
    constexpr std::size_t kChunk = 64 * 1024;
    std::string chunk;
    for (std::string_view bytes : pieces) {
        // With pieces of 10 KiB and 60 KiB, the first is buffered; the second would pass 64 KiB,
        // so the buffer is flushed and the second buffered, and the last flush writes it. A piece
        // of 64 KiB or more is written straight after the flush.
        if (chunk.size() + bytes.size() > kChunk) {
            writeAll(chunk);
            chunk.clear();
        }
        if (bytes.size() >= kChunk) writeAll(bytes);
        else chunk.append(bytes);
    }
    writeAll(chunk);
    // Synced before the rename, so the new name never points at contents a crash could still lose.
    ok = ok && ::fsync(fd) == 0;
    // errno is kept before close can change it; when only the rename fails, the rename's errno is
    // reported instead.
    const int savedErrno = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = ok ? errno : savedErrno;
        ::unlink(temp.c_str());
        errno = e;
        fail("cannot replace the file");
    }
}

HTTPStatusFile::HTTPStatusFile(fs::path folder) : folder_(std::move(folder)), file_(folder_ / "http-status.json") {}

void HTTPStatusFile::saveHTTPStatus(const std::map<std::string, std::string>& results) {
    Json j = Json::object();
    for (const auto& [url, result] : results) j[url] = result;
    auto text = encodeRecord(j);
    if (!text) throw std::system_error(EINVAL, std::generic_category(), "the results cannot be written as JSON");
    replaceFileAtomically(file_, *text);
}

std::map<std::string, std::string> HTTPStatusFile::read() const {
    std::map<std::string, std::string> out;
    // A FIFO or a huge file in its place must not stall or swell the status command.
    FileRead r = readRegularFile(file_, 4 * 1024 * 1024);
    // A missing, unreadable or oversized file, unparsable JSON or a non-object all read as no
    // results.
    if (!r.contents) return out;
    auto j = parseJson(*r.contents);
    if (!j || !j->is_object()) return out;
    for (const auto& [url, result] : j->items()) {
        // A single non-string value empties the whole result rather than keeping part of it.
        if (!result.is_string()) return {};
        out[url] = result.get<std::string>();
    }
    return out;
}

Pending makeMeasurement(const MeasurementParts& parts, const std::vector<Target>& targets, bool runSpeed,
                        std::int64_t now) {
    // Every exception from saving is dropped here.
    auto save = [&](const std::map<std::string, std::string>& results) {
        try {
            parts.results.saveHTTPStatus(results);
        } catch (...) {
            // The results file only informs the status command; the reading stands without it.
        }
    };

    const WiFiReading reading = parts.wifi.read();
    Sample sample = makeSample(reading, now);
    // Without association nothing is probed, and the saved results are replaced with an empty set
    // so no earlier URLs linger.
    if (!reading.associated) {
        save({});
        return Pending{std::move(sample), makeSensorStatus(reading, std::nullopt, std::nullopt)};
    }

    std::optional<std::string> gatewayAddress;
    std::optional<std::string> error;
    const auto route = parts.probe.gatewayRoute();
    // The gateway is pinged only when the default route leaves through the interface the Wi-Fi
    // reading names; otherwise the status carries kGatewayUnavailable and sample.gateway stays
    // absent.
    if (route && route->interface == reading.interfaceName) {
        sample.gateway = parts.probe.ping(route->gateway);
        gatewayAddress = route->gateway;
    } else {
        error = kGatewayUnavailable;
    }

    std::optional<PingLeg> first, second;
    if (!parts.internetTargets.empty()) first = parts.probe.ping(parts.internetTargets[0]);
    if (parts.internetTargets.size() > 1) second = parts.probe.ping(parts.internetTargets[1]);
    sample.internet = betterInternet(first, second);

    sample.dns_lookup_ms = parts.probe.dnsMillis();

    std::vector<const Target*> kept;
    std::set<std::string> urls;
    // Keeps the first kMaxLoadedTargets targets that pass validTarget, skipping a URL already
    // kept; targets after the eighth kept one are never loaded.
    for (const auto& t : targets) {
        if (kept.size() == kMaxLoadedTargets) break;
        if (!validTarget(t) || urls.count(t.url)) continue;
        urls.insert(t.url);
        kept.push_back(&t);
    }
    std::map<std::string, std::string> results;
    std::vector<HTTPLoad> loads;
    for (const Target* t : kept) {
        auto result = parts.probe.load(*t);
        // Every kept target gets a result: "unavailable" when the load gave nothing, else its
        // status in decimal, a non-2xx one included.
        if (!result) {
            results[t->url] = kUnavailableResult;
            continue;
        }
        const auto [ms, status] = *result;
        results[t->url] = std::to_string(status);
        // Only a 2xx answer timed finitely within 0 to 120000 ms becomes a load; a 404 is recorded
        // in the results but not in http_loads.
        if (status >= 200 && status <= 299 && std::isfinite(ms) && ms >= 0 && ms <= kMaxKeptLoadMs)
            loads.push_back(HTTPLoad{t->id, t->url, ms});
    }
    save(results);
    // http_loads stays absent, not empty, when no load qualified.
    if (!loads.empty()) sample.http_loads = std::move(loads);

    if (runSpeed) sample.speed = parts.probe.speed();

    return Pending{std::move(sample), makeSensorStatus(reading, gatewayAddress, error)};
}

}  // namespace ferrowave::agent
