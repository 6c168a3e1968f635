#pragma once
// JSON values exchanged with the web application, the helper and the monitoring service.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowave {

using Json = nlohmann::json;

// Compact JSON of a dictionary; "{}" when it cannot be serialised (invalid UTF-8 in a string).
std::string serializeOrEmptyObject(const Json& value);

// Parses text that came from outside; nothing on any syntax error, never throws.
std::optional<Json> parseJson(std::string_view text);

}  // namespace ferrowave
