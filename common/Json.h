#pragma once
// JSON values exchanged with the web application, the helper and the monitoring service.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowave {

using Json = nlohmann::json;

// Compact JSON of a dictionary; "{}" when it cannot be serialised (invalid UTF-8 in a string).
std::string serializeOrEmptyObject(const Json& value);

// The deepest nesting of arrays and objects taken from outside. Real documents stay within a
// handful of levels; copying, comparing, writing and converting a value all recurse once per
// level, so a document nested a hundred thousand deep would end the process on its stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// What parsing does with an object that names one member twice. The parser keeps the last value
// without a word, which a peer's answer may rely on; a file a person wrote must not silently mean
// one of two things.
enum class DuplicateMembers { keepLast, refuse };

// Parses text that came from outside; nothing on any syntax error, any NUL byte or nesting deeper
// than kMaxJsonDepth (and, when asked, any object naming a member twice), never throws. `why`, when
// given, is told the reason in words that can follow a file's name: "is not valid JSON (syntax
// error at byte 12)", "gives the member \"port\" twice".
std::optional<Json> parseJson(std::string_view text, std::string* why = nullptr,
                              DuplicateMembers duplicates = DuplicateMembers::keepLast);

}  // namespace ferrowave
