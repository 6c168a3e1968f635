#pragma once
#include "common/Json.h"

namespace ferrowave {

// One scan of the networks around the machine as the scan payload, or a failure payload.
// Blocks for as long as the radio's scan takes; call it off the main thread.
Json scanPayload();

}  // namespace ferrowave
