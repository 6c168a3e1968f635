#pragma once
// Whether a token received from a peer may be sent back in an HTTP header field (Authorization,
// say): a control character would end the field and start fields of the sender's choosing.
#include <string_view>

namespace ferrowave {

inline bool usableToken(std::string_view token) {
    if (token.empty()) return false;
    for (unsigned char c : token) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace ferrowave
