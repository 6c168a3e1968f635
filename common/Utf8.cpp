/*
 * Accepts only well-formed UTF-8. Each lead byte fixes the length of its sequence, and the
 * continuation bytes build the code point. Overlong forms, surrogates and values above U+10FFFF
 * are refused.
 */
#include "common/Utf8.h"

#include <cstdint>
#include <cstring>

namespace ferrowave {

bool isValidUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        // Long runs of ASCII (most text) are checked eight bytes at a time.
        while (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            // A set high bit in any of the eight bytes ends the fast path, and the byte-by-byte
            // check then takes over from that word.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i == n) break;
        std::uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // C0 and C1 are left out because they could only encode values below 0x80, so two-byte
        // forms need no overlong check later.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // For example, E0 80 80 yields 0, which is overlong, and ED A0 80 yields 0xD800, which is
        // a surrogate.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

}  // namespace ferrowave
