// The one reader of whole files from outside: regular files only, a hard size limit, no wait.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/FileRead.h"
#include "tests/files/HostileFiles.h"

namespace ferrowave {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bytes this process has asked read() for so far.
std::uint64_t bytesRead() {
    // Each line of /proc/self/io is a "name: value" pair, so reading one word and one number at a
    // time walks it; rchar also counts this reader's own reads of the file, which is why callers
    // allow a small overhead rather than expecting zero.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    // Stops when extraction fails at the end of the file; with no rchar line the function gives 0,
    // so a difference of two calls is then 0 as well.
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

TEST(RegularFile, ReadsARegularFileWithinItsLimitAndRefusesEverythingElse) {
    test::TempDir dir;
    const fs::path small = dir.path() / "small.json";
    // 16 bytes makes the limit inclusive to check: a limit of 16 reads it, a limit of 15 refuses
    // it with "is larger than 15 bytes".
    test::writeFile(small, "0123456789abcdef");  // 16 bytes
    fs::create_symlink(small, dir.path() / "link.json");
    fs::create_directory(dir.path() / "folder");
    test::writeFile(dir.path() / "empty", "");

    struct Row {
        const char* name;
        fs::path file;
        std::size_t limit;
        FileReadFault fault;
        std::string message;  // or the contents when there is no fault
    };
    const Row rows[] = {
        {"fits", small, 1024, FileReadFault::none, "0123456789abcdef"},
        {"exactly the limit", small, 16, FileReadFault::none, "0123456789abcdef"},
        {"one byte over", small, 15, FileReadFault::tooLarge, "is larger than 15 bytes"},
        {"empty", dir.path() / "empty", 15, FileReadFault::none, ""},
        {"through a symbolic link", dir.path() / "link.json", 16, FileReadFault::none, "0123456789abcdef"},
        {"missing", dir.path() / "missing.json", 16, FileReadFault::missing, "cannot be read: No such file or directory"},
        {"below something that is not a folder", small / "inner", 16, FileReadFault::missing,
         "cannot be read: Not a directory"},
        {"a folder", dir.path() / "folder", 16, FileReadFault::notRegular, "is not a regular file"},
        {"a character device", "/dev/zero", 16, FileReadFault::notRegular, "is not a regular file"},
        // /proc reports a size of 0 for files that hold text: the limit holds on what is read.
        {"a size that lies, over the limit", "/proc/self/status", 64, FileReadFault::tooLarge,
         "is larger than 64 bytes"},
    };
    // Each row must either give contents and no message, or give a message and no contents, never
    // both.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const FileRead r = readRegularFile(row.file, row.limit);
        EXPECT_EQ(r.fault, row.fault);
        if (row.fault == FileReadFault::none) {
            ASSERT_TRUE(r.contents);
            EXPECT_EQ(*r.contents, row.message);
            EXPECT_TRUE(r.message.empty());
        } else {
            EXPECT_FALSE(r.contents);
            EXPECT_EQ(r.message, row.message);
        }
        // Identity is expected whenever the path led to something that could be examined: a
        // folder, a device and a file over its limit carry one; only the missing rows do not.
        EXPECT_EQ(r.identity.has_value(), row.fault != FileReadFault::missing);
    }

    // With a roomy limit, /proc/self/status is read whole even though it reports a size of 0, so
    // reading goes on to the end of the file instead of stopping at the reported size.
    const FileRead status = readRegularFile("/proc/self/status", 1024 * 1024);
    ASSERT_TRUE(status.contents);
    EXPECT_NE(status.contents->find("Pid:"), std::string::npos);
}

TEST(RegularFile, FifoIsRefusedAtOnceWithOrWithoutAWriter) {
    test::TempDir dir;
    const fs::path fifo = dir.path() / "settings.json";
    test::placeFifo(fifo);
    fs::create_symlink(fifo, dir.path() / "link.json");

    // Through a symbolic link the FIFO is reached and still refused, so following links does not
    // get round the check.
    for (const fs::path& path : {fifo, dir.path() / "link.json"}) {
        SCOPED_TRACE(path.filename().string());
        FileRead r;
        // If the reader blocks in open() waiting for a writer, releaseFifoReaders lets it go on;
        // the test then fails on the time limit instead of hanging.
        EXPECT_TRUE(test::endsWithin(
            5s, [&] { r = readRegularFile(path, 1024); }, [&] { test::releaseFifoReaders(fifo); }));
        EXPECT_EQ(r.fault, FileReadFault::notRegular);
        EXPECT_EQ(r.message, "is not a regular file");
    }

    // A writer that holds the FIFO open and never writes changes nothing.
    int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    // Opening a FIFO with O_RDWR does not block on Linux, so this writer exists before the read
    // starts, and a reader that opened the FIFO would then wait on read() for data that never
    // comes.
    ASSERT_GE(writer, 0);
    FileRead r;
    EXPECT_TRUE(test::endsWithin(5s, [&] { r = readRegularFile(fifo, 1024); }, [] {}));
    EXPECT_EQ(r.fault, FileReadFault::notRegular);
    ::close(writer);
}

TEST(RegularFile, FileOverTheLimitIsRefusedWithoutReadingIt) {
    test::TempDir dir;
    const fs::path huge = dir.path() / "environment.json";
    constexpr std::size_t limit = 64 * 1024 * 1024;
    // Three sizes are tried: one byte over 64 MiB, 1 MiB over, and 64 GiB. The files are sparse,
    // so none of them takes room on disk.
    for (off_t size : {off_t{limit} + 1, off_t{limit} + 1024 * 1024, off_t{1} << 36}) {
        SCOPED_TRACE(size);
        test::placeSparseFile(huge, size);
        const std::uint64_t before = bytesRead();
        const FileRead r = readRegularFile(huge, limit);
        // Less than 64 KiB read while the file is 64 MiB or more shows that the refusal comes from
        // the size given by stat, not from reading the contents.
        const std::uint64_t read = bytesRead() - before;
        EXPECT_EQ(r.fault, FileReadFault::tooLarge);
        // A limit that is a whole number of MiB is named in MiB here, while the 15- and 64-byte
        // limits above are named in bytes.
        EXPECT_EQ(r.message, "is larger than 64 MiB");
        ASSERT_TRUE(r.identity);
        // The identity carries the full size of the file, even 64 GiB, although nothing of it was
        // read.
        EXPECT_EQ(r.identity->size, size);
        EXPECT_LT(read, 64u * 1024) << "the file was read";
    }
}

}  // namespace
}  // namespace ferrowave
