#include "app/sensor/SensorManagement.h"

#include <cstdlib>
#include <cstring>

namespace ferrowave {

bool acceptanceMode() {
    const char* v = std::getenv("VRN_BUILD8_ACCEPTANCE");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

TessalyReadings& TessalyReadings::shared() {
    static TessalyReadings instance;
    return instance;
}

void TessalyReadings::reconcile() {}

RemoteScopelle& RemoteScopelle::shared() {
    static RemoteScopelle instance;
    return instance;
}

void RemoteScopelle::start(std::function<Json()> scan, std::function<void()>,
                           std::function<void(const std::string&)> note) {
    if (acceptanceMode()) return;
    // The Mac is not paired for remote scans until pairing exists, so nothing is polled yet.
    scan_ = std::move(scan);
    note_ = std::move(note);
}

}  // namespace ferrowave
