#pragma once
// What the start-up uses of sensor management: the readings controller, which reconciles the
// agent's registration, and the poller of the monitoring service.
#include "app/sensor/RemoteScopelle.h"
#include "app/sensor/TessalyReadings.h"

namespace ferrowave {

// True when "VRN_BUILD8_ACCEPTANCE" is exactly "1".
bool acceptanceMode();

}  // namespace ferrowave
