#include "common/Json.h"

namespace ferrowave {

std::string serializeOrEmptyObject(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception&) {
        return "{}";
    }
}

std::optional<Json> parseJson(std::string_view text) {
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

}  // namespace ferrowave
