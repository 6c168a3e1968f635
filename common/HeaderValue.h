#pragma once
// Whether text received from a peer may be sent in an HTTP header field: a control character
// would end the field and start fields of the sender's choosing.
#include <string_view>

namespace ferrowave {

inline bool safeHeaderValue(std::string_view value) {
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// A token that may be sent back in an Authorization field.
inline bool usableToken(std::string_view token) { return !token.empty() && safeHeaderValue(token); }

}  // namespace ferrowave
