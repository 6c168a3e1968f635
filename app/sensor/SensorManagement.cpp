/*
 * Decides from the environment whether the program runs in acceptance mode.
 */
#include "app/sensor/SensorManagement.h"

#include <cstdlib>
#include <cstring>

namespace ferrowave {

bool acceptanceMode() {
    const char* v = std::getenv("VRN_BUILD8_ACCEPTANCE");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace ferrowave
