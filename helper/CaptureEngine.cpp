#include "helper/CaptureEngine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <system_error>

#include "common/FileRead.h"

#include "platform/paths/Paths.h"

namespace ferrowave::helper {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

constexpr int kAttempts = 3;
constexpr int kSnapLength = 65535;
// The longest a read pass waits for frames: the deadline, a stop and a client gone are seen at
// least this often, whether frames come or not.
constexpr std::chrono::milliseconds kLongestWait{250};
constexpr char kMarkerContent[] = "active\n";

bool isRunningState(const std::string& s) { return s == "starting" || s == "recording" || s == "restoring"; }

std::optional<wifi::Channel> mapRequest(const CaptureRequest& r) {
    int band = r.band == "2.4" ? 1 : r.band == "5" ? 2 : 3;
    int width = 0;
    switch (r.widthMhz) {
        case 20: width = 1; break;
        case 40: width = 2; break;
        case 80: width = 3; break;
        case 160: width = 4; break;
        default: return std::nullopt;
    }
    return wifi::Channel{r.channel, band, width};
}

// One recording's dump writer and frame count, handed to libpcap as the callback's user pointer.
struct PacketContext {
    pcap_dumper_t* dumper = nullptr;
    std::int64_t frames = 0;
    // The cause of the first write that failed (a full disk), 0 while all went well.
    int writeError = 0;
};

// Per frame: one dump and one count, nothing else. A record longer than the snapshot length
// (a replayed file may hold one) is cut to it, so the file never contradicts its own header.
void dumpPacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
    if (user == nullptr || header == nullptr || bytes == nullptr) return;
    auto* ctx = reinterpret_cast<PacketContext*>(user);
    if (header->caplen > static_cast<bpf_u_int32>(kSnapLength)) {
        pcap_pkthdr cut = *header;
        cut.caplen = kSnapLength;
        pcap_dump(reinterpret_cast<u_char*>(ctx->dumper), &cut, bytes);
    } else {
        pcap_dump(reinterpret_cast<u_char*>(ctx->dumper), header, bytes);
    }
    ++ctx->frames;
    // pcap_dump does not say when its write fails; the stream's error flag does, and errno
    // still holds the cause the failed write left.
    if (ctx->writeError == 0 && ferror_unlocked(pcap_dump_file(ctx->dumper)) != 0) ctx->writeError = errno != 0 ? errno : EIO;
}

// The output of one recording: the engine's own duplicate of the application's descriptor, a
// stream on it and libpcap's dump writer for the capture's link type (radiotap on a radio) and
// snapshot length 65535.
class Output {
public:
    ~Output() { close(); }

    // False when the descriptor is unusable or a layer cannot be opened; the duplicate is
    // closed either way on failure.
    bool open(int& duplicateFd, int linkType) {
        int fd = duplicateFd;
        duplicateFd = -1;
        if (fd < 0) return false;
        // Only a writable regular file: a pipe or FIFO could block the run's writes forever.
        struct stat st {};
        int mode = ::fcntl(fd, F_GETFL);
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || mode < 0 || (mode & O_ACCMODE) == O_RDONLY) {
            ::close(fd);
            return false;
        }
        stream_ = ::fdopen(fd, "wb");
        if (stream_ == nullptr) {
            ::close(fd);
            return false;
        }
        header_ = pcap_open_dead(linkType, kSnapLength);
        if (header_ != nullptr) dumper_ = pcap_dump_fopen(header_, stream_);
        if (dumper_ == nullptr) {
            std::fclose(stream_);
            stream_ = nullptr;
            return false;
        }
        return true;
    }
    pcap_dumper_t* dumper() const { return dumper_; }
    bool isOpen() const { return dumper_ != nullptr; }
    // 0, or the cause when the last of the capture could not be written.
    int close() {
        int error = 0;
        if (dumper_ != nullptr) {
            if (pcap_dump_flush(dumper_) != 0) error = errno != 0 ? errno : EIO;
            pcap_dump_close(dumper_);  // closes the stream and with it the duplicate
            dumper_ = nullptr;
            stream_ = nullptr;
        }
        if (header_ != nullptr) {
            pcap_close(header_);
            header_ = nullptr;
        }
        return error;
    }

private:
    std::FILE* stream_ = nullptr;
    pcap_t* header_ = nullptr;
    pcap_dumper_t* dumper_ = nullptr;
};

}  // namespace

struct CaptureEngine::Fields {
    std::string state = "idle";
    std::string stoppedBy;
    std::string error;
    std::optional<SteadyTime> startDate;
    std::int64_t frames = 0;
    std::int64_t bytes = 0;
    bool powerCycled = false;
    std::optional<std::string> leftNetworkBy;
    std::optional<std::chrono::system_clock::time_point> captureClosedAt;
    std::optional<double> powerOnToRFMonMs;
    bool stopRequested = false;
    bool clientGone = false;
    std::optional<std::string> previousSSID;
    std::optional<std::string> previousBSSID;
    std::optional<std::string> interfaceName;
};

std::string writeErrorText(int error) {
    return "Could not write the capture: " + std::system_category().message(error) + ".";
}

namespace {

// What the helper did to bring Wi-Fi back, for the service's journal.
void logRecovery(const std::string& line) { std::fprintf(stderr, "FerrowaveCaptureHelper: %s\n", line.c_str()); }

struct MarkerContents {
    std::optional<std::string> interfaceName;
    bool wasMonitor = false;
    bool managed = false;
};

// The marker as the run wrote it; an older or damaged one gives no interface.
MarkerContents readMarker(const std::filesystem::path& path) {
    MarkerContents m;
    auto file = readRegularFile(path, 4096);
    if (!file.contents) return m;
    std::istringstream lines(*file.contents);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "interface" && isPlausibleInterfaceName(value)) m.interfaceName = value;
        else if (key == "type") m.wasMonitor = value == "monitor";
        else if (key == "managed") m.managed = value == "yes";
    }
    return m;
}

}  // namespace

std::filesystem::path defaultMarkerPath() { return paths::systemSupportDir() / "capture-active"; }

CaptureEngine::CaptureEngine(EngineServices services) : s_(std::move(services)), f_(std::make_unique<Fields>()) {
    if (!s_.radio) s_.radio = wifi::makeNoRadio();
    if (!s_.captureSource) s_.captureSource = makeLiveCaptureSource();
    if (!s_.clock) s_.clock = makeSystemClock();
    if (!s_.handoff) s_.handoff = makeNoHandoff();
    if (!s_.inhibitor) s_.inhibitor = makeNoInhibitor();
    if (!s_.link) s_.link = makeIpLinkControl();
}

CaptureEngine::~CaptureEngine() { waitForRun(); }

void CaptureEngine::waitForRun() {
    std::lock_guard guard(runThreadMutex_);
    if (runThread_.joinable()) runThread_.join();
}

bool CaptureEngine::isRunning() {
    std::lock_guard guard(lock_);
    return isRunningState(f_->state);
}

Json CaptureEngine::status() {
    auto now = s_.clock->now();
    std::lock_guard guard(lock_);
    Json j = Json::object();
    j["state"] = f_->state;
    j["elapsedSec"] = f_->startDate
        ? static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *f_->startDate).count())
        : 0;
    j["frames"] = f_->frames;
    j["bytes"] = f_->bytes < 0 ? 0 : f_->bytes;
    j["stoppedBy"] = f_->stoppedBy;
    j["error"] = f_->error;
    j["powerCycled"] = f_->powerCycled;
    j["leftNetworkBy"] = f_->leftNetworkBy ? Json(*f_->leftNetworkBy) : Json(nullptr);
    j["captureClosedAt"] = f_->captureClosedAt
        ? Json(std::chrono::duration<double>(f_->captureClosedAt->time_since_epoch()).count())
        : Json(nullptr);
    j["powerOnToRFMonMs"] = f_->powerOnToRFMonMs ? Json(*f_->powerOnToRFMonMs) : Json(nullptr);
    return j;
}

void CaptureEngine::stop(bool clientDisconnected) {
    std::lock_guard guard(lock_);
    f_->stopRequested = true;
    if (clientDisconnected) f_->clientGone = true;
}

void CaptureEngine::restoreAfterCrashIfNeeded() {
    if (s_.markerPath.empty()) return;
    std::error_code ec;
    if (std::filesystem::exists(s_.markerPath, ec)) restoreFromMarker();
}

void CaptureEngine::restoreFromMarker() {
    const MarkerContents m = s_.markerPath.empty() ? MarkerContents{} : readMarker(s_.markerPath);
    if (m.interfaceName) {
        const std::string& name = *m.interfaceName;
        if (!m.wasMonitor) {
            auto wifi = s_.radio->defaultInterface();
            if (wifi && wifi->name() == name && wifi->setMonitorMode(false))
                logRecovery("recovery: " + name + " is back in station mode");
            else
                logRecovery("recovery: could not set " + name + " back to station mode");
        }
        if (m.managed) {
            s_.handoff->giveBack(name);
            logRecovery("recovery: " + name + " is handed back to NetworkManager");
        }
    }
    logRecovery(ensurePowerOn() ? "recovery: Wi-Fi power is on" : "recovery: could not switch Wi-Fi power on");
}

void CaptureEngine::acknowledgeRecovery() {
    if (s_.markerPath.empty()) return;
    std::error_code ec;
    std::filesystem::remove(s_.markerPath, ec);
}

std::optional<std::string> CaptureEngine::knownInterfaceName(const std::shared_ptr<wifi::RadioInterface>& wifi) {
    if (wifi) {
        std::string n = wifi->name();
        if (!n.empty()) return n;
    }
    std::lock_guard guard(lock_);
    return f_->interfaceName;
}

bool CaptureEngine::ensurePowerOn() {
    auto wifi = s_.radio->defaultInterface();
    if (wifi) {
        if (wifi->powerOn()) return true;
        if (wifi->setPower(true)) return true;
    }
    auto name = knownInterfaceName(wifi);
    if (!name) return false;
    return s_.link->isWifiInterfaceName(*name) && s_.link->setLinkPower(*name, true);
}

bool CaptureEngine::restoreWiFi() {
    auto wifi = s_.radio->defaultInterface();
    auto name = knownInterfaceName(wifi);
    if (!name || !s_.link->isWifiInterfaceName(*name)) return false;
    std::string remembered;
    {
        std::lock_guard guard(lock_);
        remembered = f_->state;
        f_->state = "restoring";
    }
    bool answer = false;
    bool done = false;
    if (wifi && wifi->setPower(false)) {
        s_.clock->sleep(2000ms);
        if (wifi->setPower(true)) {
            answer = true;
            done = true;
        }
    }
    if (!done) {
        bool off = s_.link->setLinkPower(*name, false);
        if (off) s_.clock->sleep(2000ms);
        bool on = s_.link->setLinkPower(*name, true);
        answer = off && on;
    }
    std::lock_guard guard(lock_);
    if (answer) f_->powerCycled = true;
    if (!isRunningState(remembered)) f_->state = remembered;
    return answer;
}

std::optional<SteadyTime> CaptureEngine::leaveNetworkByPowerCycle(wifi::RadioInterface& wifi) {
    if (wifi.setPower(false)) {
        s_.clock->sleep(1000ms);
        if (wifi.setPower(true)) {
            auto poweredOn = s_.clock->now();
            std::lock_guard guard(lock_);
            f_->leftNetworkBy = "powerCycle";
            f_->powerCycled = true;
            return poweredOn;
        }
    }
    ensurePowerOn();
    return std::nullopt;
}

bool CaptureEngine::onTarget(wifi::RadioInterface& wifi, const wifi::Channel& target) {
    auto c = wifi.channel();
    return c && c->number == target.number && c->width == target.width;
}

bool CaptureEngine::setChannel(wifi::RadioInterface& wifi, const wifi::Channel& target) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        wifi.setChannel(target);
        if (onTarget(wifi, target)) return true;
        if (attempt == 0) s_.clock->sleep(300ms);
    }
    return false;
}

std::string CaptureEngine::fail(const char* code) {
    std::lock_guard guard(lock_);
    f_->state = "failed";
    f_->error = code;
    f_->stoppedBy = "error";
    return code;
}

void CaptureEngine::recordError(const char* code) {
    std::lock_guard guard(lock_);
    f_->error = code;
    f_->stoppedBy = "error";
}

void CaptureEngine::recordWriteError(int error) {
    std::lock_guard guard(lock_);
    f_->error = writeErrorText(error);
    f_->stoppedBy = "error";
}

void CaptureEngine::finishReason(const char* reason) {
    std::lock_guard guard(lock_);
    f_->stoppedBy = reason;
}

bool CaptureEngine::writeMarker(const std::string& interfaceName, bool wasMonitor, bool managed) {
    std::error_code ec;
    std::filesystem::create_directories(s_.markerPath.parent_path(), ec);
    const std::string text = std::string(kMarkerContent) + "interface=" + interfaceName + "\ntype=" +
                             (wasMonitor ? "monitor" : "station") + "\nmanaged=" + (managed ? "yes" : "no") + "\n";
    // Written beside and renamed over the old one, so a crash never leaves half a marker or none;
    // a fresh file each time, so the mode is 0600 whatever an older one had, and never through a
    // link someone left in its place.
    std::filesystem::path fresh = s_.markerPath;
    fresh += ".new";
    if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) return false;
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0 &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(fresh.c_str(), s_.markerPath.c_str()) == 0;
    if (!ok) ::unlink(fresh.c_str());
    return ok;
}

std::optional<std::string> CaptureEngine::start(const CaptureRequest& request, int outputFd,
                                                std::optional<std::string> previousSSID,
                                                std::optional<std::string> previousBSSID) {
    if (!CaptureCore::validate(request)) return std::string(HelperErrorCode::invalidRequest);
    {
        std::lock_guard guard(lock_);
        if (isRunningState(f_->state)) return std::string(HelperErrorCode::busy);
        Fields& f = *f_;
        f.state = "starting";
        f.stoppedBy.clear();
        f.error.clear();
        f.frames = 0;
        f.bytes = 0;
        f.powerCycled = false;
        f.leftNetworkBy.reset();
        f.captureClosedAt.reset();
        f.powerOnToRFMonMs.reset();
        f.stopRequested = false;
        f.clientGone = false;
        f.startDate = s_.clock->now();
        f.previousSSID = std::move(previousSSID);
        f.previousBSSID = std::move(previousBSSID);
    }
    auto wifi = s_.radio->defaultInterface();
    if (!wifi) return fail(HelperErrorCode::invalidRequest);
    std::string name = wifi->name();
    if (name.empty() || !s_.link->isWifiInterfaceName(name)) return fail(HelperErrorCode::invalidRequest);
    {
        std::lock_guard guard(lock_);
        f_->interfaceName = name;
    }
    if (!wifi->powerOn()) return fail(HelperErrorCode::wifiOff);
    auto target = mapRequest(request);
    bool supported = false;
    if (target) {
        for (const auto& c : wifi->supportedChannels())
            if (c == *target) supported = true;
    }
    if (!supported) return fail(HelperErrorCode::channelUnsupported);

    // The run gets its own duplicate now: the caller closes its descriptor once we answer.
    int duplicate = outputFd >= 0 ? ::fcntl(outputFd, F_DUPFD_CLOEXEC, 0) : -1;
    std::lock_guard guard(runThreadMutex_);
    // A previous run has already left the running states; its thread is at most returning.
    if (runThread_.joinable()) runThread_.join();
    runThread_ = std::thread([this, wifi, name, t = *target, request, duplicate] {
        run(wifi, name, t, request, duplicate);
    });
    return std::nullopt;
}

void CaptureEngine::run(std::shared_ptr<wifi::RadioInterface> wifi, std::string name, wifi::Channel target,
                        CaptureRequest request, int duplicateFd) {
    std::unique_ptr<PowerInhibitor::Hold> inhibit;
    std::unique_ptr<CaptureHandle> capture;
    Output output;
    bool monitorOn = false;
    bool handedOff = false;

    [&] {
        // 1. Crash marker: what the next start must restore if this process does not.
        const bool wasMonitor = wifi->inMonitorMode();
        if (!s_.markerPath.empty() && !writeMarker(name, wasMonitor, false)) {
            recordError(HelperErrorCode::monitorModeFailed);
            return;
        }
        // 2. No sleep while recording.
        inhibit = s_.inhibitor->acquire("Ferrowave capture");
        // NetworkManager would rejoin the network and undo monitor mode under our feet. Once it
        // has let the interface go, the marker says it must have it back.
        handedOff = s_.handoff->release(name);
        if (handedOff && !s_.markerPath.empty() && !writeMarker(name, wasMonitor, true)) {
            recordError(HelperErrorCode::monitorModeFailed);
            return;
        }

        // 3. Monitor mode on the target channel, in up to three attempts.
        std::optional<double> activationMs;
        for (int attempt = 0; attempt < kAttempts && !capture; ++attempt) {
            {
                std::lock_guard guard(lock_);
                if (f_->stopRequested) {
                    f_->stoppedBy = "user";
                    return;
                }
            }
            auto poweredOn = leaveNetworkByPowerCycle(*wifi);
            if (!poweredOn) {
                recordError(HelperErrorCode::couldNotLeaveNetwork);
                return;
            }
            // libpcap here cannot switch the interface itself: monitor mode comes from the radio.
            // A switch that fails half-way (the type changed, the link stayed down) still leaves
            // the type to be changed back, so the clean-up does so whatever the answer.
            monitorOn = true;
            if (!wifi->setMonitorMode(true)) {
                recordError(HelperErrorCode::monitorModeFailed);
                return;
            }
            if (!setChannel(*wifi, target)) continue;
            if (wifi->activePHYMode() != wifi::PhyMode::None || !onTarget(*wifi, target)) continue;
            auto handle = s_.captureSource->open(name);
            if (!handle) {
                recordError(HelperErrorCode::monitorModeFailed);
                return;
            }
            activationMs = std::chrono::duration<double, std::milli>(s_.clock->now() - *poweredOn).count();
            if (wifi->activePHYMode() != wifi::PhyMode::None || !onTarget(*wifi, target)) continue;
            if (!handle->selectLinkType()) {
                recordError(HelperErrorCode::linkTypeUnavailable);
                return;
            }
            capture = std::move(handle);
            std::lock_guard guard(lock_);
            f_->powerOnToRFMonMs = activationMs;
        }
        if (!capture) {
            recordError(HelperErrorCode::couldNotLeaveNetwork);
            ensurePowerOn();
            return;
        }

        // 4. Output through our duplicate of the application's descriptor.
        if (!output.open(duplicateFd, capture->linkType())) {
            recordError(HelperErrorCode::invalidRequest);
            return;
        }
        // 5. Recording.
        PacketContext ctx;
        ctx.dumper = output.dumper();
        SteadyTime deadline;
        {
            std::lock_guard guard(lock_);
            f_->state = "recording";
        }
        deadline = s_.clock->now() + std::chrono::seconds(request.durationSec);
        // 6. One read pass at a time.
        for (;;) {
            {
                std::lock_guard guard(lock_);
                if (f_->stopRequested) {
                    f_->stoppedBy = f_->clientGone ? "clientGone" : "user";
                    return;
                }
            }
            const auto now = s_.clock->now();
            if (now >= deadline) {
                finishReason("timer");
                return;
            }
            const auto timeLeft = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            if (capture->readPass(dumpPacket, reinterpret_cast<u_char*>(&ctx), std::min(kLongestWait, timeLeft)) < 0) {
                recordError(HelperErrorCode::monitorModeFailed);
                return;
            }
            // A file that cannot take the frames (a full disk) ends the recording now: going on
            // would only report a truncated capture as a good one.
            if (ctx.writeError != 0) {
                recordWriteError(ctx.writeError);
                return;
            }
            long position = pcap_dump_ftell(output.dumper());
            {
                std::lock_guard guard(lock_);
                f_->frames = ctx.frames;
                f_->bytes = position < 0 ? 0 : position;
            }
            if (position >= 0 && position >= request.maxBytes) {
                finishReason("sizeLimit");
                return;
            }
        }
    }();

    // 7. Clean-up, on every way out.
    bool stoppedCleanly;
    {
        std::lock_guard guard(lock_);
        stoppedCleanly = f_->error.empty();
    }
    // A capture stopped before it recorded still leaves a valid capture of no frames rather than
    // an empty file that no reader accepts.
    if (!output.isOpen() && stoppedCleanly &&
        !output.open(duplicateFd, capture ? capture->linkType() : DLT_IEEE802_11_RADIO))
        recordError(HelperErrorCode::invalidRequest);
    // The last of the capture leaves the stream's buffer here; that write can fail too.
    if (int closeError = output.close(); closeError != 0) {
        std::lock_guard guard(lock_);
        if (f_->error.empty()) {
            f_->error = writeErrorText(closeError);
            f_->stoppedBy = "error";
        }
    }
    if (duplicateFd >= 0) ::close(duplicateFd);
    capture.reset();
    {
        std::lock_guard guard(lock_);
        f_->captureClosedAt = s_.clock->wallNow();
        f_->state = "restoring";
    }
    if (monitorOn) wifi->setMonitorMode(false);
    if (handedOff) s_.handoff->giveBack(name);
    inhibit.reset();
    std::lock_guard guard(lock_);
    f_->state = f_->error.empty() ? "finished" : "failed";
}

}  // namespace ferrowave::helper
