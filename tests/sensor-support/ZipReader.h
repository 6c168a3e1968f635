#pragma once
// Reads archives back with independent readers: Python's zipfile and Info-ZIP's unzip.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ferrowave::test {

struct ReadEntry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressSize = 0, fileSize = 0;
    int compressType = -1, flagBits = -1, extra = -1, comment = -1;
    std::array<int, 6> dateTime{};
    std::uint64_t headerOffset = 0;
    std::string data;
};

struct ReadArchive {
    bool allCrcGood = false;  // zipfile's testzip() found no bad entry
    std::vector<ReadEntry> entries;
};

// Python's view of the archive; nothing when Python could not open it (its error is in `error`).
std::optional<ReadArchive> readWithPython(const std::string& zip, std::string* error = nullptr);

// `unzip -t`: true when every entry tests OK and unzip warns about nothing.
bool unzipTestsClean(const std::string& zip, std::string* output = nullptr);

}  // namespace ferrowave::test
