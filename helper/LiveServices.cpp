// The engine's services on a live Linux machine: the system clock, libpcap (live and replayed),
// `ip link`, nmcli and a logind inhibitor lock.
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>

#include "helper/EngineServices.h"
#include "platform/process/Process.h"

namespace ferrowave::helper {

namespace {

using namespace std::chrono_literals;

constexpr int kSnapLength = 65535;
constexpr int kReadTimeoutMs = 250;
constexpr int kBufferBytes = 8 * 1024 * 1024;
constexpr std::int64_t kToolTimeoutMs = 10000;

class SystemClock final : public EngineClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
    void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// One libpcap handle, live or offline; only the read pass differs.
class PcapHandle final : public CaptureHandle {
public:
    PcapHandle(pcap_t* p, int linkType, bool replay, int framesPerPass, std::chrono::milliseconds pause)
        : p_(p), linkType_(linkType), replay_(replay), perPass_(framesPerPass), pause_(pause) {}
    ~PcapHandle() override { pcap_close(p_); }

    bool selectLinkType() override {
        return pcap_set_datalink(p_, linkType_) == 0 && pcap_datalink(p_) == linkType_;
    }
    int linkType() const override { return linkType_; }
    int readPass(pcap_handler handler, u_char* user, std::chrono::milliseconds wait) override {
        if (replay_) {
            int n = pcap_dispatch(p_, perPass_ > 0 ? perPass_ : -1, handler, user);
            // A file has no quiet air to wait for: the pause stands in for the wait for frames.
            const auto pause = std::min(pause_, wait);
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            return n;
        }
        // The handle does not block (see open). Blocking, this libpcap (TPACKET_V3) waits for the
        // kernel's next block without a time limit, and the kernel never hands over an empty one:
        // on a silent channel the read would not return at all, and neither the deadline nor a
        // stop would be seen. The wait for frames is this bounded poll instead.
        pollfd ready{pcap_get_selectable_fd(p_), POLLIN, 0};
        const auto ms = std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, kReadTimeoutMs);
        if (::poll(&ready, 1, static_cast<int>(ms)) < 0 && errno != EINTR) return -1;
        if ((ready.revents & POLLNVAL) != 0) return -1;
        // Also after a wait that saw nothing: the read then returns at once, and it is the read
        // that reports an interface gone down.
        //
        // With count 0 this libpcap (TPACKET_V3) goes on to the ring's next block whenever it is
        // ready: while frames come faster than they are written, a read would never return, and
        // a stop, the deadline, the size limit and a client gone would wait for the air to
        // quieten. So a pass ends after one buffer's worth of frames or one read time-out of
        // handling them, whichever comes first; what is left waits in the ring for the next.
        BoundedPass pass{handler, user, p_, std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs)};
        const int n = pcap_dispatch(p_, 0, &BoundedPass::handle, reinterpret_cast<u_char*>(&pass));
        // PCAP_ERROR_BREAK is the bound taking effect, no failure; the frames handled count.
        return n == PCAP_ERROR_BREAK ? pass.frames : n;
    }

private:
    // One live pass's frames on their way to the engine's handler, and the pass's bound.
    struct BoundedPass {
        pcap_handler handler;
        u_char* user;
        pcap_t* p;
        std::chrono::steady_clock::time_point handleUntil;
        int frames = 0;
        std::int64_t bytes = 0;

        static void handle(u_char* self, const pcap_pkthdr* header, const u_char* bytes) {
            auto* pass = reinterpret_cast<BoundedPass*>(self);
            pass->handler(pass->user, header, bytes);
            ++pass->frames;
            // As the file counts them: a record header and the frame's captured bytes.
            pass->bytes += 16 + (header != nullptr ? header->caplen : 0);
            if (pass->bytes >= kBufferBytes || std::chrono::steady_clock::now() >= pass->handleUntil)
                pcap_breakloop(pass->p);
        }
    };

    pcap_t* p_;
    int linkType_;
    bool replay_;
    int perPass_;
    std::chrono::milliseconds pause_;
};

class LiveCaptureSource final : public CaptureSource {
public:
    explicit LiveCaptureSource(int linkType) : linkType_(linkType) {}
    std::unique_ptr<CaptureHandle> open(const std::string& interfaceName) override {
        char errbuf[PCAP_ERRBUF_SIZE] = {};
        pcap_t* p = pcap_create(interfaceName.c_str(), errbuf);
        if (p == nullptr) return nullptr;
        // No rfmon: the radio is already in monitor mode, and this libpcap cannot switch it.
        if (pcap_set_snaplen(p, kSnapLength) != 0 || pcap_set_timeout(p, kReadTimeoutMs) != 0 ||
            pcap_set_buffer_size(p, kBufferBytes) != 0 || pcap_activate(p) < 0 ||
            pcap_setnonblock(p, 1, errbuf) != 0 || pcap_get_selectable_fd(p) < 0) {
            pcap_close(p);
            return nullptr;
        }
        return std::make_unique<PcapHandle>(p, linkType_, false, 0, std::chrono::milliseconds(0));
    }

private:
    int linkType_;
};

class ReplayCaptureSource final : public CaptureSource {
public:
    ReplayCaptureSource(std::filesystem::path file, int perPass, std::chrono::milliseconds pause)
        : file_(std::move(file)), perPass_(perPass), pause_(pause) {}
    std::unique_ptr<CaptureHandle> open(const std::string&) override {
        char errbuf[PCAP_ERRBUF_SIZE] = {};
        pcap_t* p = pcap_open_offline(file_.c_str(), errbuf);
        if (p == nullptr) return nullptr;
        return std::make_unique<PcapHandle>(p, DLT_IEEE802_11_RADIO, true, perPass_, pause_);
    }

private:
    std::filesystem::path file_;
    int perPass_;
    std::chrono::milliseconds pause_;
};

class IpLinkControl final : public LinkControl {
public:
    IpLinkControl(std::string ip, std::filesystem::path sys) : ip_(std::move(ip)), sys_(std::move(sys)) {
        if (ip_.empty()) ip_ = findExecutable({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}).value_or("");
    }
    bool isWifiInterfaceName(const std::string& name) override {
        if (!isPlausibleInterfaceName(name)) return false;
        std::error_code ec;
        return std::filesystem::is_directory(sys_ / name / "wireless", ec) ||
               std::filesystem::exists(sys_ / name / "phy80211", ec);
    }
    bool setLinkPower(const std::string& name, bool on) override {
        if (ip_.empty() || !isWifiInterfaceName(name)) return false;
        ProcessOptions options;
        options.timeoutMs = kToolTimeoutMs;
        return runProcess(ip_, {"link", "set", "dev", name, on ? "up" : "down"}, options).ok();
    }

private:
    std::string ip_;
    std::filesystem::path sys_;
};

class NmcliHandoff final : public NetworkHandoff {
public:
    explicit NmcliHandoff(std::string program) : nmcli_(std::move(program)) {
        if (nmcli_.empty()) nmcli_ = findExecutable({"/usr/bin/nmcli", "/bin/nmcli"}).value_or("");
    }
    bool release(const std::string& name) override {
        if (nmcli_.empty() || !isPlausibleInterfaceName(name)) return false;
        auto state = run({"-g", "GENERAL.STATE", "device", "show", name});
        // "100 (connected)", "30 (disconnected)", ...; 10 is "unmanaged", and anything that
        // does not start with a number is no device NetworkManager knows.
        if (!state.ok()) return false;
        int code = 0;
        std::size_t i = 0;
        while (i < state.output.size() && i < 4 && std::isdigit(static_cast<unsigned char>(state.output[i])))
            code = code * 10 + (state.output[i++] - '0');
        if (i == 0 || code <= 10) return false;
        return run({"device", "set", name, "managed", "no"}).ok();
    }
    void giveBack(const std::string& name) override {
        if (!nmcli_.empty() && isPlausibleInterfaceName(name)) run({"device", "set", name, "managed", "yes"});
    }

private:
    ProcessResult run(const std::vector<std::string>& args) {
        ProcessOptions options;
        options.timeoutMs = kToolTimeoutMs;
        options.maxOutput = 64 * 1024;
        options.separateErrorOutput = true;
        return runProcess(nmcli_, args, options);
    }
    std::string nmcli_;
};

class NoHandoff final : public NetworkHandoff {
public:
    bool release(const std::string&) override { return false; }
    void giveBack(const std::string&) override {}
};

class FdHold final : public PowerInhibitor::Hold {
public:
    explicit FdHold(int fd) : fd_(fd) {}
    ~FdHold() override { ::close(fd_); }

private:
    int fd_;
};

class LogindInhibitor final : public PowerInhibitor {
public:
    std::unique_ptr<Hold> acquire(const std::string& why) override {
        sd_bus* bus = nullptr;
        if (sd_bus_open_system(&bus) < 0) return nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        int held = -1;
        if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "Inhibit") >= 0 &&
            sd_bus_message_append(call, "ssss", "sleep:idle", "Ferrowave", why.c_str(), "block") >= 0 &&
            sd_bus_call(bus, call, 2'000'000 /* µs: a stuck logind must not hold up the capture */, &error,
                        &reply) >= 0) {
            int fd = -1;
            if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) held = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        sd_bus_flush_close_unref(bus);
        if (held < 0) return nullptr;
        return std::make_unique<FdHold>(held);
    }
};

class NoInhibitor final : public PowerInhibitor {
public:
    std::unique_ptr<Hold> acquire(const std::string&) override { return nullptr; }
};

}  // namespace

bool isPlausibleInterfaceName(const std::string& name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        bool allowed = (c < 0x80 && std::isalnum(c)) || c == '-' || c == '_' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

std::shared_ptr<EngineClock> makeSystemClock() { return std::make_shared<SystemClock>(); }
std::shared_ptr<CaptureSource> makeLiveCaptureSource(int linkType) {
    return std::make_shared<LiveCaptureSource>(linkType);
}
std::shared_ptr<CaptureSource> makeReplayCaptureSource(std::filesystem::path file, int framesPerPass,
                                                       std::chrono::milliseconds pause) {
    return std::make_shared<ReplayCaptureSource>(std::move(file), framesPerPass, pause);
}
std::shared_ptr<LinkControl> makeIpLinkControl(std::string ipProgram, std::filesystem::path sysClassNet) {
    return std::make_shared<IpLinkControl>(std::move(ipProgram), std::move(sysClassNet));
}
std::shared_ptr<NetworkHandoff> makeNmcliHandoff(std::string program) {
    return std::make_shared<NmcliHandoff>(std::move(program));
}
std::shared_ptr<NetworkHandoff> makeNoHandoff() { return std::make_shared<NoHandoff>(); }
std::shared_ptr<PowerInhibitor> makeLogindInhibitor() { return std::make_shared<LogindInhibitor>(); }
std::shared_ptr<PowerInhibitor> makeNoInhibitor() { return std::make_shared<NoInhibitor>(); }

}  // namespace ferrowave::helper
