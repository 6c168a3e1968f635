#pragma once
// What the loopback bridge uses of link measurement: the engine it builds once and the route
// that serves "/measure" and "/measure/status".
#include "app/measure/LiveMeasure.h"
#include "app/measure/MeasureEngine.h"
#include "app/measure/MeasureRoute.h"
