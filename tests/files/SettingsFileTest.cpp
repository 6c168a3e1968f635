// The application's settings file is read at start-up on the main thread: a FIFO or a huge file
// in its place must not hold the program, and is left as it is.
#include <gtest/gtest.h>

#include "app/measure/LiveMeasure.h"
#include "common/FileRead.h"
#include "platform/paths/Paths.h"
#include "tests/files/HostileFiles.h"

namespace ferrowave {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStoredId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Builds an object of exactly `size` bytes: the header, then padding x's, then the closing quote
// and brace (2 bytes). `size` must be larger than the header plus 2.
std::string settingsOfSize(std::size_t size) {
    std::string text = std::string(R"({"walkoraMeasureDeviceId":")") + kStoredId + R"(","padding":")";
    text += std::string(size - text.size() - 2, 'x');
    return text + "\"}";
}

TEST(SettingsFile, FifoOrOversizedFileIsLeftAloneAndTheIdentifierHoldsForThisRunOnly) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> place;
        std::string reason;
        std::optional<std::string> idFromFile;
    };
    const Row rows[] = {
        {"a JSON object at the limit is read",
         [](const fs::path& p) { test::replaceFile(p, settingsOfSize(paths::kMaxAppSettingsBytes)); }, "", kStoredId},
        {"a JSON object one byte over",
         [](const fs::path& p) { test::replaceFile(p, settingsOfSize(paths::kMaxAppSettingsBytes + 1)); },
         "is larger than 1 MiB", std::nullopt},
        {"a gigabyte", [](const fs::path& p) { test::placeSparseFile(p, off_t{1} << 30); }, "is larger than 1 MiB",
         std::nullopt},
        {"a FIFO", [](const fs::path& p) { test::placeFifo(p); }, "is not a regular file", std::nullopt},
        {"deep nesting", [](const fs::path& p) { test::replaceFile(p, test::nestedArrays(100000)); },
         "nests arrays and objects deeper than 128 levels", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has its own TempHome, made before appSettingsFile() is asked for its path.
        test::TempHome home;
        const fs::path file = paths::appSettingsFile();
        fs::create_directories(file.parent_path());
        // A real file is written first; each `place` then renames or writes over it.
        test::writeFile(file, "{}");
        row.place(file);
        // The identity is taken after the hostile file is in place, and compared at the end to
        // show the program neither rewrote nor replaced it.
        const auto before = identityOf(file);

        testing::internal::CaptureStderr();
        std::string id;
        // Reading the identifier must end within 5 seconds; a reader stuck on the FIFO is let go
        // so the test fails instead of hanging.
        EXPECT_TRUE(test::endsWithin(
            5s, [&] { id = DefaultsMeasureDeviceID().id(); }, [&] { test::releaseFifoReaders(file); }));
        const std::string said = testing::internal::GetCapturedStderr();

        // The identifier is a canonical UUID whether it came from the file or was made anew.
        EXPECT_EQ(canonicalUUID(id), id);
        if (row.idFromFile) {
            EXPECT_EQ(id, *row.idFromFile);
            EXPECT_EQ(said, "");
        } else {
            // The identifier is fresh for this run, and since the file stays untouched, it is not
            // stored.
            EXPECT_NE(id, kStoredId);
            // The message gives the program's short name, the path and the reason, and says the
            // file is left as it is.
            EXPECT_EQ(said, std::string(program_invocation_short_name) + ": the settings file " + file.string() + " " + row.reason + "; it is left as it is.\n");
        }
        EXPECT_EQ(identityOf(file), before) << "the settings file was replaced";
    }
}

}  // namespace
}  // namespace ferrowave
