#include "shared/sensor-support/StoredZip.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>

namespace ferrowave::sensor::StoredZip {
namespace {

void append32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void append16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

std::uint32_t crc32Of(std::string_view data) {
    // zlib's crc32 is the ISO 3309 / V.42 CRC that ZIP uses; feed it in chunks that fit uInt.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    const auto* p = reinterpret_cast<const Bytef*>(data.data());
    std::size_t left = data.size();
    while (left > 0) {
        uInt chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
        crc = ::crc32(crc, p, chunk);
        p += chunk;
        left -= chunk;
    }
    return static_cast<std::uint32_t>(crc);
}

// Bit 11 of the general-purpose flags: the name is UTF-8. Readers otherwise take the name as
// code page 437 and show "café.log" as "caf├⌐.log"; ASCII names need no flag.
constexpr std::uint16_t kUtf8NameFlag = 0x0800;

// "Version made by" 2.0; a name outside ASCII also names Unix as the system that made the entry,
// because Info-ZIP's unzip takes the names of entries made on MS-DOS (host 0) as code page 437
// even when the flag says UTF-8.
constexpr std::uint16_t kMadeByDos = 20, kMadeByUnix = (3u << 8) | 20;

std::uint16_t flagsFor(std::string_view name) {
    for (unsigned char c : name)
        if (c >= 0x80) return kUtf8NameFlag;
    return 0;
}

struct Central {
    std::string_view name;
    std::uint32_t crc;
    std::uint32_t size;
    std::uint32_t offset;
};

}  // namespace

DosTimestamp dos(std::chrono::system_clock::time_point date) {
    std::time_t secs = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    if (localtime_r(&secs, &tm) != nullptr) {
        year = tm.tm_year + 1900;
        month = tm.tm_mon + 1;
        day = tm.tm_mday;
        hour = tm.tm_hour;
        minute = tm.tm_min;
        second = tm.tm_sec;
    }
    year = std::clamp(year, 1980, 2107);
    DosTimestamp out;
    out.time = static_cast<std::uint16_t>(hour * 2048 + minute * 32 + second / 2);
    out.date = static_cast<std::uint16_t>((year - 1980) * 512 + month * 32 + day);
    return out;
}

std::uint64_t archiveSize(const std::vector<ZipEntry>& files) {
    std::uint64_t total = 22;
    for (const auto& f : files) total += 30 + 46 + 2 * static_cast<std::uint64_t>(f.name.size()) + f.data.size();
    return total;
}

std::optional<std::string> make(const std::vector<ZipEntry>& files, std::chrono::system_clock::time_point date) {
    if (files.size() > maxEntries) return std::nullopt;
    for (const auto& f : files)
        if (f.name.size() > maxNameBytes || f.data.size() > maxOffset) return std::nullopt;
    const std::uint64_t total = archiveSize(files);
    // Every offset, including that of the central directory, must fit 32 bits.
    if (total > maxOffset) return std::nullopt;

    const DosTimestamp stamp = dos(date);
    std::string out;
    out.reserve(static_cast<std::size_t>(total));
    std::vector<Central> central;
    central.reserve(files.size());
    // The fields a local header and its central directory record share, from "version needed"
    // to "extra length".
    auto appendEntryFields = [&](const Central& c) {
        append16(out, 20);  // version needed
        append16(out, flagsFor(c.name));
        append16(out, 0);   // stored
        append16(out, stamp.time);
        append16(out, stamp.date);
        append32(out, c.crc);
        append32(out, c.size);
        append32(out, c.size);
        append16(out, static_cast<std::uint16_t>(c.name.size()));
        append16(out, 0);  // extra length
    };

    for (const auto& f : files) {
        Central c{f.name, crc32Of(f.data), static_cast<std::uint32_t>(f.data.size()),
                  static_cast<std::uint32_t>(out.size())};
        append32(out, 0x04034B50);
        appendEntryFields(c);
        out += f.name;
        out += f.data;
        central.push_back(c);
    }

    const auto centralStart = static_cast<std::uint32_t>(out.size());
    for (const auto& c : central) {
        append32(out, 0x02014B50);
        append16(out, flagsFor(c.name) != 0 ? kMadeByUnix : kMadeByDos);
        appendEntryFields(c);
        append16(out, 0);  // comment
        append16(out, 0);  // disk
        append16(out, 0);  // internal attributes
        append32(out, 0);  // external attributes
        append32(out, c.offset);
        out += c.name;
    }
    const auto centralSize = static_cast<std::uint32_t>(out.size() - centralStart);

    append32(out, 0x06054B50);
    append16(out, 0);
    append16(out, 0);
    append16(out, static_cast<std::uint16_t>(central.size()));
    append16(out, static_cast<std::uint16_t>(central.size()));
    append32(out, centralSize);
    append32(out, centralStart);
    append16(out, 0);
    return out;
}

}  // namespace ferrowave::sensor::StoredZip
