#pragma once
// The socket protocol between the application and the capture helper. A message is a 4-byte
// big-endian length and that many bytes of JSON:
//   request  {"selector": "<selector>", "arguments": [ ... ]}
//   reply    {"selector": "<selector>", "reply": [ ... ]}
// with the six methods' selectors, arguments and reply values in their fixed order and types.
// The capture file travels beside the start request as an SCM_RIGHTS descriptor; its place in
// the arguments is {"descriptor": 0}. Everything that arrives is checked here: size, nesting,
// the selector, the number and type of every argument, the number of descriptors, and that no
// object names a key twice.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/Json.h"

namespace ferrowave::capture {

inline constexpr int kProtocolVersion = 7;
// Far above the largest real message (a status reply is a few hundred bytes).
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr int kMaxNesting = 4;
inline constexpr std::size_t kMaxTextBytes = 1024;

enum class Method { helperVersion, startCapture, stopCapture, status, restoreWiFi, acknowledgeRecovery };

const char* selectorOf(Method m);
std::optional<Method> methodForSelector(std::string_view selector);
// How many descriptors travel with a request of this method.
int descriptorsFor(Method m);

struct StartArguments {
    std::string band;
    std::int64_t channel = 0;
    std::int64_t widthMhz = 0;
    std::int64_t durationSec = 0;
    std::int64_t maxBytes = 0;
    std::optional<std::string> previousSSID;
    std::optional<std::string> previousBSSID;
    bool operator==(const StartArguments&) const = default;
};

struct Request {
    Method method = Method::helperVersion;
    StartArguments start;  // startCapture only
    bool operator==(const Request&) const = default;
};

std::string encodeRequest(const Request& request);
// Nothing for anything that is not exactly a request of the protocol with `descriptors`
// descriptors attached.
std::optional<Request> decodeRequest(std::string_view body, std::size_t descriptors);

// The reply values in order: [7], [null] or ["busy"], [], [{status}], [true], [].
std::string encodeReply(Method method, const Json& values);
// The reply values when `body` is a well-formed reply to `method`, nothing otherwise.
std::optional<Json> decodeReply(Method method, std::string_view body);

// What the helper sends instead of any answer to a user it does not serve, just before it closes
// the connection: {"refused": "<the text to show the user>"}.
std::string encodeRefusal(const std::string& text);
// The text of such a refusal, nothing for any other message.
std::optional<std::string> decodeRefusal(std::string_view body);

// True when some object in `text` names one key twice (the parser would keep the last one, so
// a message could say one thing to a reader and another to the helper). Nothing else is judged.
bool hasDuplicateKeys(std::string_view text);

// The 4-byte length prefix; nothing when it announces an empty or oversized message.
std::optional<std::size_t> decodeLength(const std::uint8_t prefix[4]);
std::string encodeFrame(std::string_view body);

// True when no array or object in `text` is nested deeper than `maxDepth` (strings are skipped),
// checked before the parser ever sees the text.
bool nestingWithin(std::string_view text, int maxDepth);

}  // namespace ferrowave::capture
