/*
 * Checks the stored-entry archive builder: how it packs DOS time and date, the byte layout of
 * small archives, and that Python's zipfile and unzip read every entry back unchanged. Offsets are
 * found with ByteReader from the fixed ZIP header sizes: 30 bytes plus the name for a local
 * header, 46 plus the name for a central record, and 22 for the end record. Further tests cover
 * the UTF-8 flag on names outside ASCII and the refusal of input whose name length or entry count
 * the format cannot hold.
 */
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

#include <ctime>

#include "common/ByteReader.h"
#include "shared/sensor-support/StoredZip.h"
#include "tests/sensor-support/ZipReader.h"

namespace ferrowave::sensor {
namespace {
using Clock = std::chrono::system_clock;

using test::localTime;

// The end record's fields, read back with the checked reader.
struct EndRecord {
    std::uint16_t entries = 0;
    std::uint32_t size = 0, offset = 0;
};
// With no archive comment, the end record is the last 22 bytes; its entry count is stored twice
// and both copies must match, and the comment length must be 0.
EndRecord endRecord(const std::string& zip) {
    ByteReader r(asBytes(zip));
    EXPECT_TRUE(r.seek(zip.size() - 22));
    EXPECT_EQ(r.u32le(), 0x06054B50u);
    r.skip(4);
    EndRecord e;
    e.entries = *r.u16le();
    EXPECT_EQ(r.u16le(), e.entries);
    e.size = *r.u32le();
    e.offset = *r.u32le();
    EXPECT_EQ(r.u16le(), 0);
    return e;
}

TEST(SensorStoredZip, DosTimeOfTheWorkedExample) {
    auto stamp = StoredZip::dos(localTime(2024, 3, 9, 13, 45, 59));
    // 13:45:59 packs as 13<<11 + 45<<5 + 59/2 = 26624 + 1440 + 29 = 28093; the seconds field
    // halves, so odd seconds are lost.
    EXPECT_EQ(stamp.time, 28093);
    EXPECT_EQ(stamp.time, 0x6DBD);
    // The date is (2024 - 1980)<<9 + 3<<5 + 9 = 22528 + 96 + 9 = 22633.
    EXPECT_EQ(stamp.date, 22633);
    EXPECT_EQ(stamp.date, 0x5869);
}

TEST(SensorStoredZip, YearsOutsideTheFieldAreHeldAtItsEnds) {
    auto early = StoredZip::dos(localTime(1975, 6, 15, 10, 0, 0));
    // 1975 lies before 1980 and is held at year 0, which leaves 6<<5 + 15 for the month and day.
    EXPECT_EQ(early.date, 6 * 32 + 15);  // year field 0, its own month and day
    auto late = StoredZip::dos(localTime(2200, 6, 15, 10, 0, 0));
    // The year field has 7 bits, so 127 is its largest value.
    EXPECT_EQ(late.date >> 9, 127);  // 2107, not a wrapped year
    EXPECT_EQ((late.date >> 5) & 0xF, 6);
    EXPECT_EQ(late.date & 0x1F, 15);
}

TEST(SensorStoredZip, LayoutOfSmallArchives) {
    auto now = localTime(2024, 3, 9, 13, 45, 59);
    auto empty = StoredZip::make({}, now);
    ASSERT_TRUE(empty);
    // An empty archive consists of the end record alone.
    EXPECT_EQ(empty->size(), 22u);
    auto e = endRecord(*empty);
    EXPECT_EQ(e.entries, 0);
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.offset, 0u);

    auto one = StoredZip::make({{"a", ""}}, now);
    ASSERT_TRUE(one);
    // One entry named "a" with no data takes 31 bytes of local header, 47 of central record and 22
    // of end record, so 100 in all; the directory starts at 31.
    EXPECT_EQ(one->size(), 100u);
    e = endRecord(*one);
    EXPECT_EQ(e.entries, 1);
    EXPECT_EQ(e.offset, 31u);
    EXPECT_EQ(e.size, 47u);
    ByteReader r(asBytes(*one));
    // Skips the signature, version, flags, method, time and date (4+2+2+2+2+2 bytes) to reach the
    // CRC and the two sizes, all of which are 0 for empty data.
    r.skip(14);
    EXPECT_EQ(r.u32le(), 0u);  // CRC of nothing
    EXPECT_EQ(r.u32le(), 0u);
    EXPECT_EQ(r.u32le(), 0u);

    std::vector<ZipEntry> two{{"first.log", std::string(1000, 'x')}, {"second", "yz"}};
    auto archive = StoredZip::make(two, now);
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->size(), StoredZip::archiveSize(two));
    ByteReader c(asBytes(*archive));
    c.seek(endRecord(*archive).offset);
    // Second central entry's local-header offset.
    c.skip(46 + 9);
    c.skip(42);
    // The second local header starts right after the first entry: 30 + 9 + 1000 = 1039.
    EXPECT_EQ(c.u32le(), 30u + 9u + 1000u);
}

TEST(SensorStoredZip, IndependentReadersReadEveryEntryBack) {
    std::string binary;
    for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
    // Covers every byte value, an empty file and a file of over 300,000 bytes, so both readers
    // handle binary, empty and large stored data.
    std::vector<ZipEntry> files{{"README.txt", "hello\n"},
                                {"binary.bin", binary},
                                {"empty.log", ""},
                                {"big.log", std::string(300000, 'q') + "\xC3\xA9\n"}};
    auto now = localTime(2024, 3, 9, 13, 45, 59);
    auto zip = StoredZip::make(files, now);
    ASSERT_TRUE(zip);

    std::string unzipOut;
    EXPECT_TRUE(test::unzipTestsClean(*zip, &unzipOut)) << unzipOut;

    std::string error;
    auto read = test::readWithPython(*zip, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_TRUE(read->allCrcGood);
    ASSERT_EQ(read->entries.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& got = read->entries[i];
        SCOPED_TRACE(files[i].name);
        EXPECT_EQ(got.name, files[i].name);
        EXPECT_EQ(got.data, files[i].data);
        EXPECT_EQ(got.compressType, 0);
        EXPECT_EQ(got.flagBits, 0);
        EXPECT_EQ(got.extra, 0);
        EXPECT_EQ(got.comment, 0);
        EXPECT_EQ(got.fileSize, files[i].data.size());
        // Entries are stored, so the compressed and uncompressed sizes both equal the data length.
        EXPECT_EQ(got.compressSize, files[i].data.size());
        EXPECT_EQ(got.dateTime, (std::array<int, 6>{2024, 3, 9, 13, 45, 58}));  // two-second resolution
    }
}

// A name outside ASCII reads back as written in both readers; an ASCII name keeps flags 0.
TEST(SensorStoredZip, NamesOutsideAsciiReadBackAsUtf8) {
    const std::vector<ZipEntry> files{{"caf\xC3\xA9.log", "one\n"}, {"plain.log", "two\n"},
                                      {"\xE6\x97\xA5\xE5\xBF\x97-\xF0\x9F\x93\xB6.log", "three\n"}};
    auto zip = StoredZip::make(files, Clock::now());
    ASSERT_TRUE(zip);

    std::string error;
    auto read = test::readWithPython(*zip, &error);
    ASSERT_TRUE(read) << error;
    ASSERT_EQ(read->entries.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(read->entries[i].name, files[i].name);
        // Only the ASCII name at index 1 keeps flags 0; the others carry bit 11 (0x0800), the ZIP
        // flag for UTF-8 names.
        EXPECT_EQ(read->entries[i].flagBits, i == 1 ? 0 : 0x0800) << files[i].name;
    }

    // unzip extracts under the UTF-8 name (in a UTF-8 locale), and warns about nothing.
    test::TempDir dir;
    test::writeFile(dir.path() / "a.zip", *zip);
    test::ChildProcess unzip({"/usr/bin/unzip", "-o", (dir.path() / "a.zip").string(), "-d", (dir.path() / "x").string()},
                             {{"LC_ALL", "C.UTF-8"}});
    ASSERT_EQ(unzip.wait(std::chrono::seconds(60)), 0) << unzip.output() << unzip.errors();
    // Each extracted file must equal its entry's data byte for byte.
    for (const auto& f : files) EXPECT_EQ(test::readFile(dir.path() / "x" / f.name), f.data) << unzip.output();
    std::string unzipOut;
    EXPECT_TRUE(test::unzipTestsClean(*zip, &unzipOut)) << unzipOut;

    // The local header carries the same flags as the directory record.
    ByteReader local(asBytes(*zip));
    // Skips the signature and the version-needed field to reach the flags.
    local.skip(6);
    EXPECT_EQ(local.u16le(), 0x0800);
}

TEST(SensorStoredZip, RefusesWhatTheFormatCannotHold) {
    // A 70,000-byte name does not fit the 16-bit name-length field, and maxEntries + 1 entries
    // exceed the limit; make returns nothing in both cases.
    EXPECT_FALSE(StoredZip::make({{std::string(70000, 'n'), "x"}}, Clock::now()));
    std::vector<ZipEntry> many(StoredZip::maxEntries + 1, ZipEntry{"a", ""});
    EXPECT_FALSE(StoredZip::make(many, Clock::now()));
}

}  // namespace
}  // namespace ferrowave::sensor
