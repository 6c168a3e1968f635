// The end of every recording that got as far as a capture: whether and how Wi-Fi came back, the
// final state, the capture's summary and its metadata file beside it. The summary of a file of
// up to 200 MiB and the metadata write run off the main thread; their result is applied on it,
// and the recording turns "finished" or "failed" only once its summary is in the status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "app/capture/CaptureController.h"
#include "app/capture/CaptureLog.h"

namespace ferrowave {

namespace fs = std::filesystem;
using capture::Method;

namespace {

Json valueOr(const Json& j, const char* key, Json fallback) {
    auto it = j.find(key);
    return it != j.end() ? *it : fallback;
}

// Written beside the target and renamed over it, so a reader never sees half a file.
bool writeAtomically(const fs::path& target, const std::string& text) {
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    const char* p = text.data();
    std::size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0644);
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = std::rename(name.data(), target.c_str()) == 0;
    if (!ok) ::unlink(name.data());
    return ok;
}

}  // namespace

void CaptureController::finalize(const Json& engine, bool success) {
    if (!fileURL_ || !request_) return fail("Capture file is unavailable.");
    const auto endedAt = env_.clock->now();
    files_[status_.contains("id") && status_["id"].is_string() ? status_["id"].get<std::string>() : ""] = *fileURL_;
    finalizing_ = true;
    // The network name is read off the main thread, like every other wait on the radio.
    auto wifi = env_.wifi;
    std::weak_ptr<Alive> weak = alive_;
    env_.background([weak, wifi, engine, success, endedAt] {
        std::optional<std::string> ssid;
        std::string interfaceName;
        if (auto client = wifi ? wifi() : nullptr) {
            if (auto s = client->interfaceState()) {
                ssid = s->ssid;
                interfaceName = s->name;
            }
        }
        postTo(weak, [engine, success, endedAt, ssid, interfaceName](CaptureController& c) {
            c.completeFinalization(engine, success, endedAt, ssid, interfaceName);
        });
    });
}

void CaptureController::completeFinalization(const Json& engine, bool success,
                                             std::chrono::system_clock::time_point endedAt,
                                             const std::optional<std::string>& joinedSSID,
                                             const std::string& interfaceName) {
    const bool restored = joinedSSID && !joinedSSID->empty();
    status_["wifiRestored"] = restored;
    status_["joinedSSID"] = joinedSSID ? Json(*joinedSSID) : Json(nullptr);
    status_["wifiRejoinAutomatic"] = restored && !userActionObserved_;
    if (restored && restoreStartedAt_) {
        status_["wifiRejoinSec"] = std::chrono::duration<double>(env_.clock->now() - *restoreStartedAt_).count();
    } else {
        status_["wifiRejoinSec"] = nullptr;
    }
    // With Wi-Fi back the helper may drop its crash marker; without, a restarted helper must
    // still switch power back on.
    if (restored) {
        connect();
        send({Method::acknowledgeRecovery}, [](CaptureController&, const std::optional<Json>&) {});
    }
    status_["previousSSID"] = priorSSID_ ? Json(*priorSSID_) : Json(nullptr);

    const CaptureRequest& r = *request_;
    const fs::path url = *fileURL_;
    Json m;
    m["app"] = "Ferrowave";
    m["appVersion"] = env_.appVersion;
    m["build"] = 0;
    m["macOS"] = env_.osVersion;
    m["interface"] = interfaceName;
    m["band"] = r.band;
    m["channel"] = r.channel;
    m["widthMhz"] = r.widthMhz;
    m["durationRequestedSec"] = r.durationSec;
    m["durationActualSec"] = valueOr(status_, "elapsedSec", 0);
    m["startedAt"] = iso8601UTC(startedAt_.value_or(endedAt));
    m["endedAt"] = iso8601UTC(endedAt);
    m["stoppedBy"] = valueOr(engine, "stoppedBy", "error");
    const bool web = status_.value("initiatedBy", Json()) == "web";
    m["initiatedBy"] = web ? "web:" + origin_.value_or("") : "menu";
    m["file"] = url.filename().string();
    m["linkType"] = 127;
    m["linkTypeName"] = "IEEE802_11_RADIO";
    m["wifiRestored"] = valueOr(status_, "wifiRestored", false);
    m["wifiRejoinSec"] = valueOr(status_, "wifiRejoinSec", nullptr);
    m["wifiRejoinAutomatic"] = valueOr(status_, "wifiRejoinAutomatic", false);
    m["leftNetworkBy"] = valueOr(engine, "leftNetworkBy", nullptr);
    m["powerOnToRFMonMs"] = valueOr(engine, "powerOnToRFMonMs", nullptr);
    m["joinedSSID"] = joinedSSID ? Json(*joinedSSID) : Json(nullptr);
    m["previousSSID"] = priorSSID_ ? Json(*priorSSID_) : Json(nullptr);
    m["previousBSSID"] = priorBSSID_ ? Json(*priorBSSID_) : Json(nullptr);
    m["rejoinedSameNetwork"] = priorSSID_ ? Json(joinedSSID == priorSSID_) : Json(nullptr);

    const auto gen = generation_;
    std::weak_ptr<Alive> weak = alive_;
    env_.background([weak, url, m, success, gen]() mutable {
        std::error_code ec;
        auto size = fs::file_size(url, ec);
        m["bytes"] = ec ? 0 : static_cast<std::int64_t>(size);
        Json summary;
        try {
            summary = CaptureCore::summarize(url).dictionary();
        } catch (const std::exception& e) {
            summary = Json{{"error", e.what()}};
        }
        m["summary"] = summary;
        fs::path metadata = url;
        metadata.replace_extension("json");
        try {
            writeAtomically(metadata, m.dump(2) + "\n");
        } catch (const std::exception&) {
            // Text that cannot be written as JSON leaves no metadata file; nothing is reported.
        }
        postTo(weak, [summary, success, gen](CaptureController& c) {
            if (gen != c.generation_) return;
            c.finalizing_ = false;
            c.status_["summary"] = summary;
            c.status_["state"] = success ? "finished" : "failed";
            c.updateWindow();
            c.finishTermination();
        });
    });
}

}  // namespace ferrowave
