// The application's view of the shared config.json: defaults, limits and the base check, read
// from files, including files that are not files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/sensor/RemoteScopelleConfig.h"
#include "shared/sensor-support/ConfigFile.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

namespace fs = std::filesystem;

// An empty object yields every default: no token, remote scans allowed, a ten-minute interval, no
// last scan time and no base.
TEST(ConfigView, ValuesDefaultsAndLimits) {
    RemoteScopelleConfig none(Json::object());
    EXPECT_EQ(none.token(), std::nullopt);
    EXPECT_TRUE(none.allowRemoteScans());
    EXPECT_EQ(none.scanIntervalMinutes(), 10);
    EXPECT_EQ(none.lastEnvScanAt(), std::nullopt);
    EXPECT_EQ(none.base(), std::nullopt);

    struct Case {
        const char* text;
        std::int64_t interval;
        bool allow;
        std::optional<std::int64_t> last;
    };
    // Intervals are clamped to 0..10080, so 20000 and a value past 64 bits both give 10080, and -5
    // gives 0. A string falls back to the default of 10. Only a JSON false turns remote scans off.
    // lastEnvScanAt truncates fractions toward zero, so 123.9 gives 123 and -1.5 gives -1. Strings
    // and values outside the signed 64-bit range, such as ±9.3e18, give nothing.
    const std::vector<Case> cases = {
        {R"({"scanIntervalMinutes":20000})", 10080, true, std::nullopt},
        {R"({"scanIntervalMinutes":-5})", 0, true, std::nullopt},
        {R"({"scanIntervalMinutes":0})", 0, true, std::nullopt},
        {R"({"scanIntervalMinutes":30})", 30, true, std::nullopt},
        {R"({"scanIntervalMinutes":"30"})", 10, true, std::nullopt},
        {R"({"scanIntervalMinutes":18446744073709551615})", 10080, true, std::nullopt},
        {R"({"allowRemoteScans":false})", 10, false, std::nullopt},
        {R"({"allowRemoteScans":"no"})", 10, true, std::nullopt},
        {R"({"lastEnvScanAt":1700000000123})", 10, true, 1700000000123},
        {R"({"lastEnvScanAt":1700000000123.9})", 10, true, 1700000000123},
        {R"({"lastEnvScanAt":-1.5})", 10, true, -1},
        {R"({"lastEnvScanAt":"1700000000123"})", 10, true, std::nullopt},
        {R"({"lastEnvScanAt":18446744073709551615})", 10, true, std::nullopt},
        {R"({"lastEnvScanAt":9.3e18})", 10, true, std::nullopt},
        {R"({"lastEnvScanAt":-9.3e18})", 10, true, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case text is valid JSON, so the parse is dereferenced without a check.
        RemoteScopelleConfig v(*parseJson(c.text));
        EXPECT_EQ(v.scanIntervalMinutes(), c.interval) << c.text;
        EXPECT_EQ(v.allowRemoteScans(), c.allow) << c.text;
        EXPECT_EQ(v.lastEnvScanAt(), c.last) << c.text;
    }
    // Only an https URL with a host, an optional port and at most a lone trailing slash is kept,
    // unchanged. An http scheme, user info, a query, a fragment, any path segment, non-URL text or
    // a non-string value gives no base.
    const std::vector<std::pair<Json, std::optional<std::string>>> bases = {
        {"https://monitor.example", "https://monitor.example"},
        {"https://monitor.example/", "https://monitor.example/"},
        {"https://monitor.example:8443", "https://monitor.example:8443"},
        {"http://monitor.example", std::nullopt},
        {"https://u@monitor.example", std::nullopt},
        {"https://u:p@monitor.example", std::nullopt},
        {"https://monitor.example?x=1", std::nullopt},
        {"https://monitor.example#f", std::nullopt},
        {"https://monitor.example/api", std::nullopt},
        {"https://monitor.example/a/..", std::nullopt},
        {"not a url", std::nullopt},
        {42, std::nullopt},
    };
    for (const auto& [value, want] : bases)
        EXPECT_EQ(RemoteScopelleConfig(Json{{"apiBase", value}}).base(), want) << value.dump();
}

// read distinguishes a missing file, which gives an empty view, from a file that exists but is not
// a JSON object, is malformed, is not a regular file or is too large, each of which gives nothing.
TEST(ConfigView, FilesThatCannotBeRead) {
    test::TempDir dir;
    const fs::path file = dir.path() / "config.json";
    EXPECT_TRUE(RemoteScopelleConfig::read(file));  // missing: a view without fields
    for (const char* text : {"[1]", "{", "7"}) {
        test::writeFile(file, text);
        EXPECT_FALSE(RemoteScopelleConfig::read(file)) << text;
    }
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // refused at once, never waited on
    EXPECT_FALSE(RemoteScopelleConfig::read(file));
    fs::remove(file);
    // The wrapper adds 10 bytes around kMaxConfigBytes padding characters, so the file is exactly
    // 10 bytes over the limit.
    test::writeFile(file, "{\"pad\":\"" + std::string(RemoteScopelleConfig::kMaxConfigBytes, 'x') + "\"}");
    EXPECT_FALSE(RemoteScopelleConfig::read(file));

    // The token belongs to pairing: the application's save is refused and changes nothing.
    test::writeFile(file, R"({"token":"t"})");
    // Saving a token key throws before anything is written, so the token already on disk survives.
    EXPECT_THROW(RemoteScopelleConfig::save({{"token", "other"}}, file), sensor::ConfigFile::Failure);
    EXPECT_EQ(RemoteScopelleConfig::read(file)->token(), "t");
    // A save without a token merges its keys into the file and leaves the existing token in place.
    RemoteScopelleConfig::save({{"lastEnvScanAt", std::int64_t{5}}, {"allowRemoteScans", false}}, file);
    EXPECT_EQ(RemoteScopelleConfig::read(file)->lastEnvScanAt(), 5);
    EXPECT_EQ(RemoteScopelleConfig::read(file)->token(), "t");
}

}  // namespace
}  // namespace ferrowave
