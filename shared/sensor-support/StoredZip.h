#pragma once
// A minimal PKZIP writer for log bundles: every entry stored (method 0), one time stamp for all
// entries, no extra fields, comments, data descriptors or ZIP64 records. A name outside ASCII
// carries the language-encoding flag, so readers decode it as UTF-8.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowave::sensor {

struct ZipEntry {
    std::string name;  // UTF-8
    std::string data;  // raw bytes
};

struct DosTimestamp {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};

namespace StoredZip {

// The format's own limits; make() refuses inputs beyond them.
inline constexpr std::size_t maxEntries = 65535;
inline constexpr std::size_t maxNameBytes = 65535;
inline constexpr std::uint64_t maxOffset = 0xFFFFFFFFull;

// Exact archive size for entries with these names and data lengths, without building it.
std::uint64_t archiveSize(const std::vector<ZipEntry>& files);

// The whole archive, entries in the given order, all stamped with `date` (local time);
// nothing when an input exceeds the format's limits.
std::optional<std::string> make(const std::vector<ZipEntry>& files, std::chrono::system_clock::time_point date);

// DOS time and date of a moment in the local time zone; years before 1980 count as 1980 and
// years after 2107 (the last one the seven-bit year field holds) as 2107.
DosTimestamp dos(std::chrono::system_clock::time_point date);

}  // namespace StoredZip
}  // namespace ferrowave::sensor
