#pragma once
// Removes credentials from log text before it leaves the machine in a log bundle, while Wi-Fi
// network names stay readable.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ferrowave::sensor {

namespace SensorLogRedactor {

inline constexpr std::string_view removed = "[removed]";

// The redacted text (UTF-8 in, UTF-8 out); never fails, and costs in proportion to the text's
// length. Network names written in one of the known forms are left as written; any credential
// that a removal rule matches is replaced, also where it follows a name that has no closing
// delimiter ("Connected to Home password=...", ssid=Home|password=...).
std::string redact(std::string_view text);

// Reads up to `size` bytes into `into`: the count read, 0 at the end of the text, below 0 on
// an error. Writes one piece of the redacted text.
using Reader = std::function<long(char* into, std::size_t size)>;
using Writer = std::function<void(std::string_view piece)>;

// The redaction of an open file, from its current offset to its end, written a piece at a time
// as it is read; the pieces together are redact() of the whole content, while memory stays in
// proportion to a chunk of lines, not to the file. False when reading fails (what was written
// stays written).
bool redactFile(int fd, const Writer& write);

// The same for text that `read` gives, which must hold no byte 0x1E (the placeholder's mark,
// with which redact() takes the text whole). False when `read` reports an error.
bool redact(const Reader& read, const Writer& write, std::size_t chunkBytes);

namespace detail {
// The same, working on chunks of about `chunkBytes` bytes of whole lines (tests make them small
// to put many chunk ends where patterns meet them).
std::string redact(std::string_view text, std::size_t chunkBytes);
}  // namespace detail

}  // namespace SensorLogRedactor

// The first `count` user-perceived characters (extended grapheme clusters) of UTF-8 text.
std::string graphemePrefix(std::string_view utf8, std::size_t count);

}  // namespace ferrowave::sensor
