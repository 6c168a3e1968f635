#pragma once
// What the start-up uses of sensor management: reconciling the agent's registration and the
// poller of the monitoring service. Until sensor management is joined, both do nothing beyond
// honouring the acceptance switch.
#include <functional>
#include <string>

#include "common/Json.h"

namespace ferrowave {

class TessalyReadings {
public:
    static TessalyReadings& shared();
    void reconcile();
};

class RemoteScopelle {
public:
    static RemoteScopelle& shared();
    void start(std::function<Json()> scan, std::function<void()> requestLocation,
               std::function<void(const std::string&)> note);

private:
    std::function<Json()> scan_;
    std::function<void(const std::string&)> note_;
};

// True when "VRN_BUILD8_ACCEPTANCE" is exactly "1".
bool acceptanceMode();

}  // namespace ferrowave
