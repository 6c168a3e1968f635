#pragma once
// The Wi-Fi layer: what the scanner, the measurement sampler and the menu read from the radio.
// Raw values keep the platform's numbering (band 1/2/3, width 1..4, PHY mode 0..7, security
// 0..15) so the rules built on them stay as written. Backends: the simulated radio of a JSON
// environment file, and the live nl80211 one.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferrowave::wifi {

// Raw PHY modes: 0 none, 1 802.11a, 2 b, 3 g, 4 n, 5 ac, 6 ax, 7 be.
enum class PhyMode : int { None = 0, A = 1, B = 2, G = 3, N = 4, AC = 5, AX = 6, BE = 7 };

// Raw security types (0 none .. 15 OWE transition).
enum class Security : int {
    None = 0, WEP = 1, WPAPersonal = 2, WPAPersonalMixed = 3, WPA2Personal = 4, Personal = 5,
    DynamicWEP = 6, WPAEnterprise = 7, WPAEnterpriseMixed = 8, WPA2Enterprise = 9, Enterprise = 10,
    WPA3Personal = 11, WPA3Enterprise = 12, WPA3Transition = 13, OWE = 14, OWETransition = 15,
};

struct Channel {
    int number = 0;
    int band = 0;   // 1 = 2.4 GHz, 2 = 5 GHz, 3 = 6 GHz, anything else unknown
    int width = 0;  // 1 = 20 MHz, 2 = 40, 3 = 80, 4 = 160, 5 = 320, anything else unknown
    bool operator==(const Channel&) const = default;
};

struct ScannedNetwork {
    std::optional<std::string> bssid;  // as the platform gives it; hidden without location access
    std::optional<std::string> ssid;
    int rssi = 0;   // dBm
    int noise = 0;  // dBm, 0 = no reading
    std::optional<Channel> channel;
    std::optional<std::vector<std::uint8_t>> informationElements;
    std::optional<std::string> countryCode;
    int beaconInterval = 0;  // time units of 1.024 ms
    std::vector<PhyMode> phyModes;
    std::vector<Security> securities;

    bool supportsPHYMode(PhyMode m) const;
    bool supportsSecurity(Security s) const;
};

struct InterfaceState {
    std::string name;
    bool powerOn = false;
    std::optional<std::string> bssid;
    std::optional<std::string> ssid;
    int rssi = 0;           // dBm, 0 = no reading
    int noise = 0;          // dBm, 0 = no reading
    double txRateMbps = 0;  // 0 = no reading
    PhyMode activePHYMode = PhyMode::None;
    std::optional<Channel> channel;
    std::vector<Channel> supportedChannels;
    std::optional<Security> security;  // of the current link; nothing when unknown
};

struct ScanResult {
    std::vector<ScannedNetwork> networks;
    std::optional<std::string> error;  // set when the scan failed
    // False when the radio could not be made to scan and `networks` is what it kept from an
    // earlier scan.
    bool triggered = true;
};

class WiFiClient {
public:
    virtual ~WiFiClient() = default;
    // A short name of the backend ("simulated", "nl80211", "none").
    virtual std::string backendName() const = 0;
    // The default Wi-Fi interface and its current state; nothing when there is none.
    virtual std::optional<InterfaceState> interfaceState() = 0;
    // Scans every network in range; blocks as long as the radio takes.
    virtual ScanResult scan() = 0;
    // The same scan as a result that is never changed once handed out. A radio whose networks
    // are known not to have changed since an earlier scan may hand out that scan's very result
    // again, so a caller may take the same object for the same networks; a new object says
    // nothing either way.
    virtual std::shared_ptr<const ScanResult> sharedScan() { return std::make_shared<const ScanResult>(scan()); }
};

// A machine without Wi-Fi: no interface, and a scan fails.
std::shared_ptr<WiFiClient> makeNoWiFi();

// An environment file larger than this is taken as damaged and never read.
inline constexpr std::size_t kMaxEnvironmentFileBytes = 64 * 1024 * 1024;

// Told the loader's message, once for each change of the environment file that leaves it
// unusable.
using EnvironmentFaultReporter = std::function<void(const std::string& message)>;

// The radio described by a JSON environment file; throws std::runtime_error with a message that
// names the file and the fault when the file cannot be read or does not describe an environment.
// The file is read again whenever it changes; while a changed file cannot be used the radio has
// no interface, and `report` (standard error when empty) hears why.
std::shared_ptr<WiFiClient> makeSimulatedWiFi(const std::filesystem::path& environmentFile,
                                              EnvironmentFaultReporter report = {});

// The process-wide Wi-Fi client, the one the program chose at start-up (no Wi-Fi until set).
std::shared_ptr<WiFiClient> currentWiFi();
void setCurrentWiFi(std::shared_ptr<WiFiClient> client);

}  // namespace ferrowave::wifi
