#pragma once
// The capture core: request and channel rules, capture file names, and the summary of a classic
// pcap file with radiotap-framed 802.11 frames. The application and the helper both compile it,
// so both sides judge a recording request by exactly the same rules.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Json.h"
#include "shared/capture-core/VendorTable.h"

namespace ferrowave {

// The capture core's failures. The description is the user-facing message.
class CaptureCoreError : public std::exception {
public:
    enum class Code { invalidRequest, unsupportedFormat, invalidPcap };

    explicit CaptureCoreError(Code code) : code_(code) {}
    static CaptureCoreError invalidRequest() { return CaptureCoreError(Code::invalidRequest); }
    static CaptureCoreError unsupportedFormat() { return CaptureCoreError(Code::unsupportedFormat); }
    static CaptureCoreError invalidPcap() { return CaptureCoreError(Code::invalidPcap); }

    Code code() const { return code_; }
    // "Invalid capture request", "pcapng isn't supported" or "Invalid classic pcap file".
    static const char* message(Code code);
    const char* what() const noexcept override { return message(code_); }

    bool operator==(const CaptureCoreError& other) const { return code_ == other.code_; }

private:
    Code code_;
};

// One recording: where to listen, for how long, and how large the file may grow.
struct CaptureRequest {
    std::string band;     // "2.4", "5" or "6"
    int channel = 0;      // channel number within the band
    int widthMhz = 0;     // 20, 40, 80 or 160
    int durationSec = 0;  // 10...600
    std::int64_t maxBytes = 209715200;

    bool operator==(const CaptureRequest&) const = default;
};

// One BSSID whose beacons were heard in a capture.
struct CaptureNetwork {
    std::string ssid;  // "Hidden network" for an empty or all-zero SSID
    std::string bssid;  // "0a:1b:2c:3d:4e:5f"
    std::int64_t beacons = 0;
    std::optional<int> maxSignalDbm;
    std::optional<int> channel;
    std::optional<std::string> vendor;

    Json dictionary() const;
    bool operator==(const CaptureNetwork&) const = default;
};

// The BSSIDs of a capture that share one network name.
struct CaptureNetworkGroup {
    std::string ssid;
    std::vector<CaptureNetwork> bssids;

    // The strongest signal among the members that have one.
    std::optional<int> maxSignalDbm() const;
    Json dictionary() const;
    bool operator==(const CaptureNetworkGroup&) const = default;
};

// What a classic pcap file holds.
struct CaptureSummary {
    std::int64_t frames = 0;  // complete records read
    bool truncated = false;   // the file ended inside a record, or a record was too large
    std::int64_t linkType = 0;
    std::int64_t management = 0;
    std::int64_t control = 0;
    std::int64_t data = 0;
    std::int64_t beacons = 0;
    std::int64_t probeRequests = 0;
    std::int64_t probeResponses = 0;
    std::vector<int> signals;  // accepted dBm antenna signal values, one per frame, file order
    std::vector<int> noises;   // accepted dBm antenna noise values, one per frame, file order
    std::optional<int> channelFreqMhz;  // of the last frame that carried one
    std::vector<CaptureNetwork> ssidsHeard;  // one per BSSID, strongest first
    std::vector<std::string> hiddenBssids;   // ascending

    struct SignalStats {
        std::optional<int> min, median, max;
        bool operator==(const SignalStats&) const = default;
    };
    SignalStats signalDbm() const;
    std::optional<int> noiseDbmMedian() const;
    // The element at index count / 2 of the sorted list: always one of the inputs, no averaging.
    static std::optional<int> median(std::vector<int> values);
    std::vector<CaptureNetworkGroup> networkGroups() const;
    Json dictionary() const;

    bool operator==(const CaptureSummary&) const = default;
};

// The time zone a capture file is named in: the machine's current zone, or a fixed offset.
struct CaptureTimeZone {
    std::optional<std::chrono::seconds> utcOffset;  // nothing: the current zone

    static CaptureTimeZone current() { return {}; }
    static CaptureTimeZone fixed(std::chrono::seconds offset) { return {offset}; }
};

// Stateless operations of the capture core.
struct CaptureCore {
    CaptureCore() = delete;

    // 200 MiB: the largest size limit a request may carry, and every request's default.
    static constexpr std::int64_t maxBytes = 209715200;
    // The largest record the reader accepts; a larger one ends the summary as truncated.
    static constexpr std::uint32_t maxRecordBytes = 524288;

    static bool isValidChannel(std::string_view band, std::int64_t channel, std::int64_t widthMhz);
    // The centre channel of a valid channel at a width (the channel itself at 20 MHz); nothing
    // for an invalid one. 40 MHz in 2.4 GHz lies above channels 1 to 7 and below the others.
    static std::optional<int> centerChannel(std::string_view band, std::int64_t channel, std::int64_t widthMhz);
    static bool validate(const CaptureRequest& request);
    // The JSON body of a web request; throws CaptureCoreError::invalidRequest on anything wrong.
    // The result has passed validate() and carries the default size limit.
    static CaptureRequest parseRequestJSON(std::string_view body);

    using NameTaken = std::function<bool(const std::string& candidate)>;
    // "Ferrowave capture ch<channel> yyyy-MM-dd HH.mm.ss.pcap", or with " (2)", " (3)", ...
    // before ".pcap" while `exists` says the name is taken.
    static std::string fileName(int channel, std::chrono::system_clock::time_point date,
                                CaptureTimeZone timeZone, const NameTaken& exists);
    static std::string fileName(int channel, const NameTaken& exists) {
        return fileName(channel, std::chrono::system_clock::now(), CaptureTimeZone::current(), exists);
    }

    // Summarises a capture file. Without a table the core's own vendor table (the bundled
    // oui.csv) names the vendors. Throws std::system_error when the file cannot be opened or
    // read, CaptureCoreError::unsupportedFormat for pcapng and invalidPcap for anything else
    // that is not classic pcap.
    static CaptureSummary summarize(const std::filesystem::path& file, const VendorTable* oui = nullptr);
    // The same for an open descriptor read from its current position; the descriptor stays open.
    static CaptureSummary summarize(int fd, const VendorTable* oui = nullptr);
};

}  // namespace ferrowave
