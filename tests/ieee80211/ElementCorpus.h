#pragma once
// The element buffers of every beacon and probe response in the scanner fixtures: read from
// classic pcap files (802.11, radiotap or PPI link types), bare element lists and a raw frame.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ferrowave::test {

struct CorpusBuffer {
    std::string file;
    int frame = 0;                        // 1-based frame number within the file
    std::optional<std::string> bssid;     // from the frame header; none for bare element lists
    std::optional<int> beaconInterval;    // from the fixed fields
    std::vector<std::uint8_t> elements;   // what follows the 12 fixed octets
};

// Element buffers of one fixture file; beacons (subtype 8) and probe responses (5) only.
std::vector<CorpusBuffer> loadElementBuffers(const std::filesystem::path& file);
// Every fixture of a folder (.pcap, .cap, .ies, .dat, .bin), sorted by file name.
std::vector<CorpusBuffer> loadElementCorpus(const std::filesystem::path& folder);
// The same, with identical element buffers kept once.
std::vector<CorpusBuffer> uniqueBuffers(std::vector<CorpusBuffer> buffers);

// A classic pcap (link type 105) of synthetic beacons, one per buffer, in order.
std::string beaconPcap(const std::vector<CorpusBuffer>& buffers);

}  // namespace ferrowave::test
