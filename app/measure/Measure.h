#pragma once
// What the loopback bridge uses of link measurement: the engine it builds once and the route
// that serves "/measure" and "/measure/status".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/LocalHttp.h"

namespace ferrowave {

class Measuring {
public:
    virtual ~Measuring() = default;
};

class MeasureEngine : public Measuring {};

std::shared_ptr<MeasureEngine> makeLiveMeasureEngine(std::optional<std::string> appVersion = std::nullopt);

// Serves "/measure" and "/measure/status" completely and answers true; writes nothing and
// answers false for every other path. Never closes the socket.
bool handleMeasureRoute(const LocalRequest& request, int fd, std::uint16_t port, Measuring& engine, bool radioBusy);

}  // namespace ferrowave
