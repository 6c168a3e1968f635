// The agent's queue file read two ways on the same bytes: the hand-written array splitter and
// element checker the agent uses to load a large queue without building it, against the JSON
// parser and the sample decoder. Wherever they disagree the loader would keep a sample that
// cannot be sent, or drop one that can.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "agent/LocalStore.h"
#include "agent/QueuedSample.h"
#include "agent/Records.h"

using namespace ferrowave;
using namespace ferrowave::agent;

namespace {

// The sample time the decoder finds in an element's text, or nothing.
std::optional<std::int64_t> decodedTime(std::string_view text) {
    auto json = parseJson(text);
    if (!json) return std::nullopt;
    auto pending = decodePending(*json);
    if (!pending) return std::nullopt;
    return pending->sample.timestamp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The element checker decides as the decoder does, with the same sample time.
    if (checkQueued(text) != decodedTime(text)) std::abort();

    // The splitter against the parser: a text is an array of parseable elements for one exactly
    // when it is for the other, and then the elements are the same values in the same order.
    // One difference is known and left: the parser skips a byte order mark at the start of the
    // text it is given, so it takes one before the array, where the splitter refuses the file,
    // and one before an element read on its own, where the whole file is not JSON. The agent
    // never writes one; texts holding one are compared without that part.
    std::string_view file = text;
    if (file.substr(0, 3) == "\xEF\xBB\xBF") file.remove_prefix(3);
    if (file.find("\xEF\xBB\xBF") != std::string_view::npos) return 0;
    const auto whole = parseJson(file);
    const auto parts = splitJsonArray(file);
    std::optional<std::vector<Json>> split;
    if (parts) {
        split.emplace();
        for (std::string_view part : *parts) {
            auto value = parseJson(part);
            if (!value) {
                split.reset();
                break;
            }
            split->push_back(std::move(*value));
            // Each element as the loader takes it.
            if (checkQueued(trimJsonSpace(part)) != decodedTime(part)) std::abort();
        }
    }
    const bool wholeIsArray = whole && whole->is_array();
    if (wholeIsArray != split.has_value()) std::abort();
    if (wholeIsArray && *whole != Json(*split)) std::abort();
    return 0;
}
