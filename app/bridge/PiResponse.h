#pragma once
#include <chrono>

#include "app/pi/PiBridge.h"

namespace ferrowave {

// Writes an answer of the WLAN Pi bridge with the bridge's headers; the reason phrase comes
// from the status code. An answer that was streamed already gets only its end: the last chunk,
// or a reset when it broke off.
void sendPiResponse(int fd, const PiBridgeResponse& response, bool privateNetwork);

// The client end of a large answer of the Pi on the bridge: the head with the bridge's fields
// and "Transfer-Encoding: chunked", then the body in chunks as it arrives.
class PiStreamToBridgeClient final : public PiAnswerSink {
public:
    PiStreamToBridgeClient(int fd, bool privateNetwork) : fd_(fd), privateNetwork_(privateNetwork) {}
    PiBodyMode begin(int status, const std::string& contentType) override;
    bool write(std::string_view piece) override;

private:
    int fd_;
    bool privateNetwork_;
};

// How long a streamed answer waits for a client that has stopped reading.
inline constexpr std::chrono::milliseconds kPiStreamStall{10000};

// The reason phrase the bridge sends for a WLAN Pi status code ("Bad Gateway" for the rest).
const char* piReasonPhrase(int status);

}  // namespace ferrowave
