// Every JSON document from outside goes through parseJson, which refuses deep nesting before any
// value is built, and, for a file a person wrote, a member named twice.
#include <gtest/gtest.h>

#include "common/Json.h"
#include "tests/files/HostileFiles.h"

namespace ferrowave {
namespace {

std::string nestedObjects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(levels, '}');
}

TEST(JsonDepth, NestingBeyondTheBoundIsRefusedWithItsReason) {
    const std::string tooDeep = "nests arrays and objects deeper than 128 levels";
    struct Row {
        const char* name;
        std::string text;
        std::string why;  // empty: accepted
    };
    const Row rows[] = {
        {"arrays at the bound", test::nestedArrays(128), ""},
        {"arrays one past it", test::nestedArrays(129), tooDeep},
        {"objects at the bound", nestedObjects(128), ""},
        {"objects one past it", nestedObjects(129), tooDeep},
        {"a hundred and fifty thousand arrays deep", R"({"interface":{"supportedChannels":)" +
                                                         test::nestedArrays(150000) + "}}",
         tooDeep},
        {"never closed", std::string(100000, '['), tooDeep},
        {"brackets inside a string do not count", "[\"" + std::string(1000, '[') + "\"]", ""},
        {"an escaped quote does not end the string", R"(["\")" + std::string(1000, '{') + "\"]", ""},
        {"an escaped backslash does", R"(["\\",)" + test::nestedArrays(128) + "]", tooDeep},
        {"side by side is not deeper", "[" + test::nestedArrays(127) + "," + test::nestedArrays(127) + "]", ""},
        {"broken", R"({"a": [1, 2,)", "is not valid JSON (syntax error at byte 13)"},
        {"not UTF-8", "[\"\xff\"]", "is not valid JSON (syntax error at byte 3)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string why = "untouched";
        const auto parsed = parseJson(row.text, &why);
        if (row.why.empty()) {
            ASSERT_TRUE(parsed) << why;
            // Every recursive walk of an accepted value stays within the bound.
            const Json copy = *parsed;
            EXPECT_EQ(copy, *parsed);
            EXPECT_EQ(parseJson(copy.dump()), copy);
            EXPECT_EQ(why, "untouched");
        } else {
            EXPECT_FALSE(parsed);
            EXPECT_EQ(why, row.why);
            EXPECT_FALSE(parseJson(row.text));  // the reason is optional
        }
    }
}

TEST(JsonFromOutside, AnyNulByteIsRefused) {
    using namespace std::string_literals;
    // The parser's reader stops at a NUL as at the end of its input, so whatever follows one
    // would never be looked at.
    const struct {
        const char* name;
        std::string text;
        std::string why;
    } rows[] = {
        {"garbage after a document", "{\"a\":1}\0{\"b\":2}"s, "is not valid JSON (a NUL byte at byte 8)"},
        {"padding after a document", "[1]"s + std::string(4096, '\0'), "is not valid JSON (a NUL byte at byte 4)"},
        {"inside a string", "[\"a\0b\"]"s, "is not valid JSON (a NUL byte at byte 4)"},
        {"alone", "\0"s, "is not valid JSON (a NUL byte at byte 1)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        EXPECT_FALSE(parseJson(row.text, &why));
        EXPECT_EQ(why, row.why);
    }
    EXPECT_TRUE(parseJson("{\"a\":\"\\u0000\"}"));  // an escaped NUL is a character like any other
}

TEST(JsonFromOutside, AMemberNamedTwiceIsRefusedWhenAsked) {
    const struct {
        const char* name;
        std::string text;
        std::string why;  // empty: accepted
    } rows[] = {
        {"at the top", R"({"port":1,"host":"a","port":2})", "gives the member \"port\" twice"},
        {"in a nested object", R"({"a":{"b":[{"c":1,"c":1}]}})", "gives the member \"c\" twice"},
        {"named as JSON writes it", "{\"a\\u0001\":1,\"a\\u0001\":2}", "gives the member \"a\\u0001\" twice"},
        {"alike objects side by side", R"([{"a":1},{"a":2}])", ""},
        {"one name at two levels", R"({"a":{"a":{"a":1}},"b":{"a":2}})", ""},
        {"after the object with it closed", R"({"x":{"a":1},"a":2})", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        const auto parsed = parseJson(row.text, &why, DuplicateMembers::refuse);
        EXPECT_EQ(why, row.why);
        EXPECT_EQ(parsed.has_value(), row.why.empty());
        // By default the parser's own rule stands: the last value.
        EXPECT_TRUE(parseJson(row.text));
    }
    EXPECT_EQ(parseJson(R"({"port":1,"port":2})")->at("port"), 2);
}

}  // namespace
}  // namespace ferrowave
