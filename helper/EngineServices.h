#pragma once
// What the capture engine needs from the machine, each behind a small interface so the engine's
// rules run the same against the live system, a replayed capture and the tests' doubles.
#include <pcap/pcap.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ferrowave::helper {

class EngineClock {
public:
    virtual ~EngineClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual std::chrono::system_clock::time_point wallNow() = 0;
    virtual void sleep(std::chrono::milliseconds d) = 0;
};
std::shared_ptr<EngineClock> makeSystemClock();

// An activated capture on one interface.
class CaptureHandle {
public:
    virtual ~CaptureHandle() = default;
    // Selects the link type the capture records (127, 802.11 with radiotap, unless the source
    // was made for another) and confirms it reads back.
    virtual bool selectLinkType() = 0;
    // The link type of the frames a read pass hands out, which the capture file declares.
    virtual int linkType() const = 0;
    // One read pass: waits at most `wait` for frames, then the frames that are ready go to
    // `handler` with `user`, on a live capture at most one buffer's worth (8 MiB) or as many as
    // one read time-out (250 ms) of handling allows, so that a pass ends however fast they come.
    // The number of frames read (0 when none came in time), or a negative number when the read
    // failed.
    virtual int readPass(pcap_handler handler, u_char* user, std::chrono::milliseconds wait) = 0;
};

class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // Opens and activates a capture on the interface (snapshot length 65535, read time-out
    // 250 ms, 8 MiB buffer); nothing when the interface cannot be opened or activated.
    virtual std::unique_ptr<CaptureHandle> open(const std::string& interfaceName) = 0;
};
// libpcap on the live interface, recording `linkType` (a wired test interface has no radiotap).
std::shared_ptr<CaptureSource> makeLiveCaptureSource(int linkType = DLT_IEEE802_11_RADIO);
// The frames of a capture file, read with libpcap's offline reader, `framesPerPass` frames per
// pass (0: all at once) and a pause after each pass (by default the read time-out, so a
// recording of it looks like one of a quiet channel).
std::shared_ptr<CaptureSource> makeReplayCaptureSource(std::filesystem::path file, int framesPerPass,
                                                       std::chrono::milliseconds pause = std::chrono::milliseconds(250));

// Interface names and the power fallback that works by taking the link down and up.
class LinkControl {
public:
    virtual ~LinkControl() = default;
    // 1 to 15 bytes of letters, digits, '-', '_' and '.', naming an interface that the kernel
    // shows to be a Wi-Fi interface. No other name reaches a child process.
    virtual bool isWifiInterfaceName(const std::string& name) = 0;
    // `ip link set dev NAME up|down`; true when it exited with status 0.
    virtual bool setLinkPower(const std::string& name, bool on) = 0;
};
std::shared_ptr<LinkControl> makeIpLinkControl(std::string ipProgram = "",
                                               std::filesystem::path sysClassNet = "/sys/class/net");
// The name rule alone: the characters and the length, without asking the kernel.
bool isPlausibleInterfaceName(const std::string& name);

// Keeps NetworkManager from fighting over an interface while it records.
class NetworkHandoff {
public:
    virtual ~NetworkHandoff() = default;
    // True when NetworkManager managed the interface and has let it go.
    virtual bool release(const std::string& interfaceName) = 0;
    virtual void giveBack(const std::string& interfaceName) = 0;
};
// nmcli when it is installed (`program` empty: looked up), nothing otherwise.
std::shared_ptr<NetworkHandoff> makeNmcliHandoff(std::string program = "");
std::shared_ptr<NetworkHandoff> makeNoHandoff();

// Keeps the machine from sleeping while a capture runs.
class PowerInhibitor {
public:
    virtual ~PowerInhibitor() = default;
    class Hold {
    public:
        virtual ~Hold() = default;
    };
    // The hold lasts as long as the object; nothing when no lock could be had.
    virtual std::unique_ptr<Hold> acquire(const std::string& why) = 0;
};
// A logind inhibitor lock for "sleep" and "idle"; nothing where logind is absent.
std::shared_ptr<PowerInhibitor> makeLogindInhibitor();
std::shared_ptr<PowerInhibitor> makeNoInhibitor();

}  // namespace ferrowave::helper
