#pragma once
#include "app/pi/PiBridge.h"

namespace ferrowave {

// Writes an answer of the WLAN Pi bridge with the bridge's headers; the reason phrase comes
// from the status code.
void sendPiResponse(int fd, const PiBridgeResponse& response, bool privateNetwork);

// The reason phrase the bridge sends for a WLAN Pi status code ("Bad Gateway" for the rest).
const char* piReasonPhrase(int status);

}  // namespace ferrowave
