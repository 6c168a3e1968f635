#pragma once
// The live Wi-Fi layer over nl80211: the default interface's state and scans. The kernel is
// reached through a small transport (libnl's generic-netlink socket in the program, recorded
// kernel bytes in tests); everything the kernel answers goes through our own parsers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/wifi/WiFi.h"
#include "platform/wifi/nl80211/NetworkManagerScan.h"
#include "platform/wifi/nl80211/Netlink.h"
#include "platform/wifi/nl80211/Nl80211Parse.h"

namespace ferrowave::nl80211 {

// A scan trigger that was sent: the kernel's answer to it, and the wait for the scan's end. The
// wait touches nothing but its own listening socket, so it runs while others use the transport.
class PendingScan {
public:
    virtual ~PendingScan() = default;
    // 0 when the kernel took the trigger (or a scan someone else started is already running),
    // else its negative errno; nothing is waited for then.
    virtual int triggerError() const = 0;
    // Waits up to `wait` for the end of the scan; true when new results were announced.
    virtual bool wait(std::chrono::milliseconds wait) = 0;
};

class Transport {
public:
    virtual ~Transport() = default;
    // The nl80211 family id; nothing when the kernel has no nl80211 (no Wi-Fi driver loaded).
    virtual std::optional<std::uint16_t> family() = 0;
    // Sends one request (sequence number and port are filled in here) and gathers its answer;
    // an answer that does not end within the time-out fails with -ETIMEDOUT. A lost answer
    // fails its own request only.
    virtual nl::Reply request(std::vector<std::uint8_t> message, bool dump, std::chrono::milliseconds timeout) = 0;
    // Starts listening for the end of scans and sends the trigger. The end counts when the kernel
    // names this interface or its radio: a scan that some other device of the radio runs (a P2P
    // device has no interface index) is the one a busy trigger waits for.
    virtual std::unique_ptr<PendingScan> startScan(std::vector<std::uint8_t> trigger, std::uint32_t ifindex,
                                                   std::optional<std::uint32_t> wiphy, std::chrono::milliseconds timeout) = 0;
};

// The live transport: libnl-genl-3 for the socket and the family and group lookup.
std::shared_ptr<Transport> makeLibnlTransport();

// Whether a datagram of the scan group ends the scan of an interface or of its radio: the kernel
// announces new results or an aborted scan. Nothing when the datagram says neither.
enum class ScanEvent { Finished, Aborted };
std::optional<ScanEvent> scanEvent(nl::Bytes datagram, std::uint16_t family, std::uint32_t ifindex,
                                   std::optional<std::uint32_t> wiphy);

// Requests the reading side sends.
std::vector<std::uint8_t> interfaceDumpRequest(std::uint16_t family);
std::vector<std::uint8_t> stationDumpRequest(std::uint16_t family, std::uint32_t ifindex);
std::vector<std::uint8_t> surveyDumpRequest(std::uint16_t family, std::uint32_t ifindex);
std::vector<std::uint8_t> wiphyDumpRequest(std::uint16_t family, std::uint32_t wiphy);
std::vector<std::uint8_t> scanDumpRequest(std::uint16_t family, std::uint32_t ifindex);
// An active scan of every channel with the wildcard name, as a scan for all networks asks.
std::vector<std::uint8_t> triggerScanRequest(std::uint16_t family, std::uint32_t ifindex);

// Whether rfkill blocks a wiphy's radio (soft or hard), from sysfs.
bool radioBlocked(const std::filesystem::path& sysfsRoot, const std::string& phyName);

struct ClientSettings {
    std::filesystem::path sysfsRoot = "/sys";
    std::chrono::milliseconds requestTimeout{2000};
    // The longest a scan waits for fresh results, asking NetworkManager and triggering together.
    std::chrono::milliseconds scanWait{15000};
    // Asked for a fresh scan before the kernel's trigger is tried; none: the trigger only.
    std::shared_ptr<FreshScanRequester> freshScan;
};

// The reading the client and the radio controls share. Every Wi-Fi interface the kernel lists
// (none when it refuses); the default one among them: the first station interface with a link,
// else the first station interface, else the first monitor interface (the same radio while a
// recording holds it).
std::vector<InterfaceInfo> listInterfaces(Transport& transport, std::uint16_t family, std::chrono::milliseconds timeout);
std::optional<InterfaceInfo> defaultInterface(const std::vector<InterfaceInfo>& interfaces);
// One interface's state, the name of its wiphy for rfkill, and the wiphy's bands as the kernel
// listed them (none when it did not answer), which decide how a channel is set.
struct InterfaceReading {
    wifi::InterfaceState state;
    std::string phyName;
    std::optional<WiphyInfo> wiphy;
};
InterfaceReading readInterface(Transport& transport, std::uint16_t family, const InterfaceInfo& iface,
                               const ClientSettings& settings);

std::shared_ptr<wifi::WiFiClient> makeNl80211WiFi(std::shared_ptr<Transport> transport, ClientSettings settings = {});
// Over the live transport, with NetworkManager on the system bus for fresh scans.
std::shared_ptr<wifi::WiFiClient> makeNl80211WiFi();

}  // namespace ferrowave::nl80211
