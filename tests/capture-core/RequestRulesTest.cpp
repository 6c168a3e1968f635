// Channel plan, request validation, the web request body and capture file names.
#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <locale>
#include <set>
#include <stdexcept>
#include <string>

#include "shared/capture-core/CaptureCore.h"
#include "shared/capture-core/CaptureCoreDetail.h"
#include "tests/support/TestSupport.h"

namespace ferrowave {
namespace {

struct ChannelCase {
    const char* band;
    int channel;
    int width;
    bool valid;
};

TEST(CaptureCoreChannels, Table) {
    const ChannelCase cases[] = {
        {"2.4", 1, 20, true},    {"2.4", 13, 40, true},   {"2.4", 14, 20, false}, {"2.4", 0, 20, false},
        {"2.4", 6, 80, false},   {"2.4", 6, 160, false},  {"2.4", 6, 30, false},  {"5", 36, 20, true},
        {"5", 177, 20, true},    {"5", 144, 40, true},    {"5", 161, 80, true},   {"5", 165, 80, false},
        {"5", 177, 80, false},   {"5", 165, 160, true},   {"5", 177, 160, true},  {"5", 128, 160, true},
        {"5", 144, 160, false},  {"5", 132, 160, false},  {"5", 34, 20, false},   {"5", 38, 40, false},
        {"5", 68, 20, false},    {"5", 96, 20, false},    {"5", 145, 20, false},  {"5", 181, 20, false},
        {"5", 36, 30, false},    {"6", 1, 20, true},      {"6", 233, 20, true},   {"6", 233, 40, false},
        {"6", 229, 40, true},    {"6", 221, 80, true},    {"6", 225, 80, false},  {"6", 221, 160, true},
        {"6", 225, 160, false},  {"6", 237, 20, false},   {"6", -3, 20, false},   {"2.4GHz", 6, 20, false},
        {"6e", 5, 20, false},    {"", 6, 20, false},      {"5 ", 36, 20, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CaptureCore::isValidChannel(c.band, c.channel, c.width), c.valid)
            << c.band << " ch" << c.channel << " " << c.width << " MHz";
    for (int width : {20, 40, 80, 160}) EXPECT_FALSE(CaptureCore::isValidChannel("6", 3, width)) << width;
}

// The whole plan, counted per band and width, against the published channel counts.
TEST(CaptureCoreChannels, CountsPerBandAndWidth) {
    struct Count {
        const char* band;
        int width;
        int channels;
    };
    const Count counts[] = {{"2.4", 20, 13}, {"2.4", 40, 13}, {"2.4", 80, 0},  {"2.4", 160, 0},
                            {"5", 20, 28},   {"5", 40, 28},   {"5", 80, 24},   {"5", 160, 24},
                            {"6", 20, 59},   {"6", 40, 58},   {"6", 80, 56},   {"6", 160, 56}};
    for (const auto& c : counts) {
        int n = 0;
        for (int ch = -5; ch <= 300; ++ch) n += CaptureCore::isValidChannel(c.band, ch, c.width);
        EXPECT_EQ(n, c.channels) << c.band << " " << c.width;
    }
}

TEST(CaptureCoreValidation, Limits) {
    struct Case {
        int duration;
        std::int64_t maxBytes;
        bool valid;
    };
    const Case cases[] = {{10, 1, true},   {600, 209715200, true}, {9, 1000, false},
                          {601, 1000, false}, {60, 0, false},       {60, 209715201, false},
                          {60, -1, false}, {-10, 1000, false}};
    for (const auto& c : cases) {
        CaptureRequest r{"5", 36, 80, c.duration, c.maxBytes};
        EXPECT_EQ(CaptureCore::validate(r), c.valid) << c.duration << " s, " << c.maxBytes << " bytes";
    }
    EXPECT_FALSE(CaptureCore::validate(CaptureRequest{"5", 165, 80, 60}));
    EXPECT_EQ(CaptureRequest{}.maxBytes, CaptureCore::maxBytes);
}

TEST(CaptureCoreRequestJSON, Accepted) {
    struct Case {
        std::string body;
        CaptureRequest expected;
    };
    const Case cases[] = {
        {R"({"channel": 36, "widthMhz": 80, "durationSec": 60})", {"5", 36, 80, 60, 209715200}},
        {R"({"channel": 6, "widthMhz": 20, "durationSec": 30})", {"2.4", 6, 20, 30}},
        {R"({"channel": 5, "widthMhz": 20, "durationSec": 30, "band": "6"})", {"6", 5, 20, 30}},
        {R"({"channel": 40, "widthMhz": 40, "durationSec": 600})", {"5", 40, 40, 600}},
        // Without a band, channel 5 is 2.4 GHz: a 6 GHz request must name its band.
        {R"({"channel": 5, "widthMhz": 20, "durationSec": 30})", {"2.4", 5, 20, 30}},
        {R"({"channel": 13, "widthMhz": 40, "durationSec": 10, "band": "2.4"})", {"2.4", 13, 40, 10}},
        {R"({"channel": 36, "widthMhz": 20, "durationSec": 60, "channel": 44})", {"5", 44, 20, 60}},
    };
    for (const auto& c : cases) {
        CaptureRequest r;
        ASSERT_NO_THROW(r = CaptureCore::parseRequestJSON(c.body)) << c.body;
        EXPECT_EQ(r, c.expected) << c.body;
    }
}

TEST(CaptureCoreRequestJSON, Refused) {
    const std::string refused[] = {
        R"({"channel": 36, "widthMhz": 80, "durationSec": 60, "maxBytes": 1000})",
        R"({"channel": 36.0, "widthMhz": 80, "durationSec": 60})",
        R"({"channel": "36", "widthMhz": 80, "durationSec": 60})",
        R"({"channel": true, "widthMhz": 80, "durationSec": 60})",
        R"({"channel": null, "widthMhz": 80, "durationSec": 60})",
        R"({"channel": [36], "widthMhz": 80, "durationSec": 60})",
        R"({"channel": 3.6e1, "widthMhz": 80, "durationSec": 60})",
        R"({"channel": 36, "widthMhz": 80, "durationSec": 60, "band": null})",
        R"({"channel": 36, "widthMhz": 80, "durationSec": 60, "band": 5})",
        R"({"channel": 36, "widthMhz": 80, "durationSec": 60, "band": "5GHz"})",
        R"({"channel": 36, "widthMhz": 80})",
        R"({"widthMhz": 80, "durationSec": 60})",
        R"([{"channel": 36, "widthMhz": 80, "durationSec": 60}])",
        R"("channel")",
        R"({"channel": 20, "widthMhz": 20, "durationSec": 60})",
        R"({"channel": 178, "widthMhz": 20, "durationSec": 60})",
        R"({"channel": 36, "widthMhz": 80, "durationSec": 601})",
        R"({"channel": 4294967332, "widthMhz": 20, "durationSec": 60})",  // 2^32 + 36
        R"({"channel": 36, "widthMhz": 20, "durationSec": 18446744073709551676})",
        R"({"channel": 36, "widthMhz": 80, "durationSec": 60)",
        R"({"channel": 36, "widthMhz": 80, "durationSec": 60} x)",
        "",
        "{\"channel\": 36, \"widthMhz\": 80, \"durationSec\": 60, \"band\": \"\xff\"}",
    };
    for (const auto& body : refused) {
        try {
            CaptureCore::parseRequestJSON(body);
            ADD_FAILURE() << "accepted: " << body;
        } catch (const CaptureCoreError& e) {
            EXPECT_EQ(e.code(), CaptureCoreError::Code::invalidRequest) << body;
            EXPECT_STREQ(e.what(), "Invalid capture request");
        }
    }
}

TEST(CaptureCoreRequestJSON, BodySizeLimit) {
    std::string base = R"({"channel": 36, "widthMhz": 80, "durationSec": 60})";
    std::string exactly1024 = base;
    exactly1024.insert(1, 1024 - base.size(), ' ');
    ASSERT_EQ(exactly1024.size(), 1024u);
    EXPECT_EQ(CaptureCore::parseRequestJSON(exactly1024).channel, 36);
    std::string over = " " + exactly1024;
    EXPECT_THROW(CaptureCore::parseRequestJSON(over), CaptureCoreError);
}

TEST(CaptureCoreJSONInteger, TellsIntegersFromFloatsAndBooleans) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {{"36", 36},        {"-4", -4},           {"0", 0},          {"36.0", std::nullopt},
                          {"true", std::nullopt}, {"false", std::nullopt}, {"\"36\"", std::nullopt},
                          {"null", std::nullopt}, {"[]", std::nullopt},    {"{}", std::nullopt},
                          {"1e2", std::nullopt},  {"9223372036854775807", INT64_MAX},
                          {"9223372036854775808", std::nullopt}};
    for (const auto& c : cases) {
        Json v = Json::parse(c.json);
        EXPECT_EQ(capture_detail::jsonInteger(&v), c.value) << c.json;
    }
    EXPECT_EQ(capture_detail::jsonInteger(nullptr), std::nullopt);
}

TEST(CaptureCoreErrors, MessagesAndEquality) {
    EXPECT_STREQ(CaptureCoreError::invalidRequest().what(), "Invalid capture request");
    EXPECT_STREQ(CaptureCoreError::unsupportedFormat().what(), "pcapng isn't supported");
    EXPECT_STREQ(CaptureCoreError::invalidPcap().what(), "Invalid classic pcap file");
    EXPECT_EQ(CaptureCoreError::invalidPcap(), CaptureCoreError(CaptureCoreError::Code::invalidPcap));
    EXPECT_FALSE(CaptureCoreError::invalidPcap() == CaptureCoreError::invalidRequest());
}

// 2024-05-01 14:03:59 UTC.
const auto kMay1 = std::chrono::system_clock::from_time_t(1714572239);

TEST(CaptureCoreFileName, CountsPastTakenNames) {
    struct Case {
        int channel;
        std::chrono::seconds offset;
        std::set<std::string> taken;
        std::string expected;
    };
    const std::string base = "Ferrowave capture ch36 2024-05-01 14.03.59";
    const Case cases[] = {
        {36, std::chrono::seconds(0), {}, base + ".pcap"},
        {36, std::chrono::seconds(0), {base + ".pcap", base + " (2).pcap"}, base + " (3).pcap"},
        {36, std::chrono::seconds(0), {base + " (2).pcap"}, base + ".pcap"},
        {6, std::chrono::hours(2), {}, "Ferrowave capture ch6 2024-05-01 16.03.59.pcap"},
        {149, -std::chrono::hours(15), {}, "Ferrowave capture ch149 2024-04-30 23.03.59.pcap"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        auto name = CaptureCore::fileName(c.channel, kMay1, CaptureTimeZone::fixed(c.offset), [&](const std::string& n) {
            asked.push_back(n);
            return c.taken.count(n) > 0;
        });
        EXPECT_EQ(name, c.expected);
        EXPECT_EQ(asked.back(), c.expected);  // the name returned was checked
    }
}

TEST(CaptureCoreFileName, CurrentZoneIgnoresTheUsersLocale) {
    // The name is in the machine's zone, with the digits and the 24-hour clock of the C locale
    // whatever the user's locale: Persian writes other digits, US English a 12-hour clock. The
    // locales are compiled here, so the test does not depend on which ones the machine has.
    const char* const kLocales[] = {"fa_IR", "en_US"};
    test::TempDir dir;
    for (const char* name : kLocales) {
        test::ChildProcess localedef(
            {"/usr/bin/localedef", "-i", name, "-f", "UTF-8", (dir.path() / (std::string(name) + ".UTF-8")).string()});
        ASSERT_EQ(localedef.wait(std::chrono::seconds(60)), 0) << name << ": " << localedef.errors();
    }
    {
        test::ScopedEnv tz("TZ", "IST-5:30");  // 14:03:59 UTC is 19:33:59 here
        test::ScopedEnv path("LOCPATH", dir.path().c_str());
        ::tzset();
        const std::string saved = ::setlocale(LC_ALL, nullptr);
        for (const char* name : kLocales) {
            SCOPED_TRACE(name);
            test::ScopedEnv all("LC_ALL", (std::string(name) + ".UTF-8").c_str());
            try {
                std::locale::global(std::locale(""));  // the C library's locale follows
            } catch (const std::runtime_error& e) {
                ADD_FAILURE() << "the locale was not taken: " << e.what();
                continue;
            }
            // The locale does write this moment's time its own way.
            const std::time_t secs = std::chrono::system_clock::to_time_t(kMay1);
            std::tm tm{};
            ::localtime_r(&secs, &tm);
            char own[64];
            const std::size_t n = std::strftime(own, sizeof own, "%X", &tm);
            EXPECT_NE(std::string(own, n), "19:33:59");

            auto fileName =
                CaptureCore::fileName(36, kMay1, CaptureTimeZone::current(), [](const std::string&) { return false; });
            std::locale::global(std::locale::classic());
            ::setlocale(LC_ALL, saved.c_str());
            EXPECT_EQ(fileName, "Ferrowave capture ch36 2024-05-01 19.33.59.pcap");
        }
    }
    ::tzset();  // later tests see the zone they started with
}

}  // namespace
}  // namespace ferrowave
