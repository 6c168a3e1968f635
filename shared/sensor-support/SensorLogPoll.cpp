#include "shared/sensor-support/SensorLogPoll.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "shared/sensor-support/SensorLogBundler.h"

namespace ferrowave::sensor {
namespace fs = std::filesystem;

std::optional<SensorLogPollLock> SensorLogPollLock::claim(const fs::path& folder) {
    const fs::path path = folder / fileName;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return SensorLogPollLock(fd);
}

SensorLogPollLock& SensorLogPollLock::operator=(SensorLogPollLock&& other) noexcept {
    if (this != &other) {
        release();
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    return *this;
}

void SensorLogPollLock::release() {
    if (descriptor_ < 0) return;
    ::flock(descriptor_, LOCK_UN);
    ::close(descriptor_);
    descriptor_ = -1;
}

fs::path defaultAgentStatusFile() { return paths::sensorConfigDir() / "status.json"; }

void pollSensorLogs(MonitoringApi& api, const std::string& base, const std::string& token, const fs::path& folder,
                    const std::optional<fs::path>& statusURL, std::chrono::system_clock::time_point now) {
    try {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) return;
        auto claim = SensorLogPollLock::claim(folder);
        if (!claim) return;

        auto pending = api.send(api.request(base, "monitor/logs/pending", token, "GET", std::nullopt));
        if (!pending || pending->status != 200) return;
        auto request = SensorLogBundler::parsePending(pending->body);
        if (!request) return;

        auto bundle = SensorLogBundler::build(folder, now, request->days, request->maxBytes, statusURL);
        // A bundle that cannot be made to fit the size asked for is not sent at all.
        if (!bundle.fits) return;

        auto post = api.request(base, "monitor/logs/" + request->id, token, "POST", std::move(bundle.zip));
        post.setHeader("Content-Type", "application/zip");
        (void)api.send(post);
    } catch (...) {
        // The poll is silent by design; whatever a client or the file system throws ends it
        // here, and the claim is released by its destructor.
    }
}

}  // namespace ferrowave::sensor
