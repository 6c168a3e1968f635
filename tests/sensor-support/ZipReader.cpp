/*
 * Writes an archive to a temporary folder and reads it back with two outside tools: a Python
 * script that reports each entry as JSON with its data in hex, and unzip -t. readWithPython turns
 * the script's JSON into a ReadArchive, and unzipTestsClean reduces unzip's report to true or
 * false.
 */
#include "tests/sensor-support/ZipReader.h"

#include "common/Json.h"
#include "tests/support/TestSupport.h"

namespace ferrowave::test {

namespace {
std::string fromHex(const std::string& hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    // Only digits and lower-case hex letters decode correctly, and the loop bound drops a trailing
    // odd character.
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(nib(hex[i]) * 16 + nib(hex[i + 1])));
    return out;
}
}  // namespace

std::optional<ReadArchive> readWithPython(const std::string& zip, std::string* error) {
    TempDir dir;
    writeFile(dir.path() / "a.zip", zip);
    ChildProcess py({"/usr/bin/python3", (sourceDir() / "tests/sensor-support/read_zip.py").string(),
                     (dir.path() / "a.zip").string()});
    auto rc = py.wait(std::chrono::seconds(60));
    if (rc != 0) {
        if (error) *error = py.errors();
        return std::nullopt;
    }
    auto json = parseJson(py.output());
    // Output that does not parse also gives nothing, but error is left untouched.
    if (!json) return std::nullopt;
    ReadArchive out;
    // A null "testzip" value means no entry failed its check.
    out.allCrcGood = (*json)["testzip"].is_null();
    for (const auto& e : (*json)["entries"]) {
        ReadEntry r;
        r.name = e["name"].get<std::string>();
        r.crc = e["crc"].get<std::uint32_t>();
        r.compressSize = e["compress_size"].get<std::uint64_t>();
        r.fileSize = e["file_size"].get<std::uint64_t>();
        r.compressType = e["compress_type"].get<int>();
        r.flagBits = e["flag_bits"].get<int>();
        r.extra = e["extra"].get<int>();
        r.comment = e["comment"].get<int>();
        for (int i = 0; i < 6; ++i) r.dateTime[static_cast<std::size_t>(i)] = e["date_time"][static_cast<std::size_t>(i)].get<int>();
        r.headerOffset = e["header_offset"].get<std::uint64_t>();
        r.data = fromHex(e["data"].get<std::string>());
        out.entries.push_back(std::move(r));
    }
    return out;
}

bool unzipTestsClean(const std::string& zip, std::string* output) {
    TempDir dir;
    writeFile(dir.path() / "a.zip", zip);
    ChildProcess unzip({"/usr/bin/unzip", "-t", (dir.path() / "a.zip").string()});
    auto rc = unzip.wait(std::chrono::seconds(60));
    std::string out = unzip.output() + unzip.errors();
    if (output) *output = out;
    // An exit status of 0 is not enough on its own: the combined output must also contain "No
    // errors detected" and no "warning".
    return rc == 0 && out.find("No errors detected") != std::string::npos && out.find("warning") == std::string::npos;
}

}  // namespace ferrowave::test
