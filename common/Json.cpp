#include "common/Json.h"

#include <set>
#include <vector>

namespace ferrowave {

namespace {

// Brackets are counted outside strings only; for any text the parser would accept this is its
// exact nesting, and a text it would refuse is refused either way.
bool nestsDeeperThan(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// Thrown out of the parser by the callback that finds a member named twice.
struct DuplicateMember {
    std::string name;
};

// Remembers the member names of every object still open; a name seen before in the same object
// ends the parse.
Json::parser_callback_t duplicateFinder(std::vector<std::set<std::string>>& open) {
    return [&open](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second)
                    throw DuplicateMember{parsed.get<std::string>()};
                break;
            default: break;
        }
        return true;
    };
}

}  // namespace

std::string serializeOrEmptyObject(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception&) {
        return "{}";
    }
}

std::optional<Json> parseJson(std::string_view text, std::string* why, DuplicateMembers duplicates) {
    // No JSON text holds a NUL byte, and the parser's reader takes one for the end of its input:
    // "{...}" followed by a NUL and anything at all would read as "{...}".
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        if (why) *why = "is not valid JSON (a NUL byte at byte " + std::to_string(nul + 1) + ")";
        return std::nullopt;
    }
    // Checked before parsing, so that no deep value is ever built.
    if (nestsDeeperThan(text, kMaxJsonDepth)) {
        if (why) *why = "nests arrays and objects deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return std::nullopt;
    }
    try {
        if (duplicates == DuplicateMembers::keepLast) return Json::parse(text.begin(), text.end());
        std::vector<std::set<std::string>> open;
        return Json::parse(text.begin(), text.end(), duplicateFinder(open));
    } catch (const DuplicateMember& d) {
        // Quoted as JSON writes it, so no byte of the text reaches a terminal raw.
        if (why) *why = "gives the member " + Json(d.name).dump(-1, ' ', false, Json::error_handler_t::replace) + " twice";
    } catch (const Json::parse_error& e) {
        if (why) *why = "is not valid JSON (syntax error at byte " + std::to_string(e.byte) + ")";
    } catch (const Json::exception&) {
        if (why) *why = "is not valid JSON";
    }
    return std::nullopt;
}

}  // namespace ferrowave
