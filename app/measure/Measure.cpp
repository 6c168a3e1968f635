/*
 * Builds a `MeasureEngine` with no arguments, and the measure route never handles a request; it
 * always returns false.
 */
#include "app/measure/Measure.h"

namespace ferrowave {

std::shared_ptr<MeasureEngine> makeLiveMeasureEngine(std::optional<std::string>) {
    return std::make_shared<MeasureEngine>();
}

bool handleMeasureRoute(const LocalRequest&, int, std::uint16_t, Measuring&, bool) { return false; }

}  // namespace ferrowave
