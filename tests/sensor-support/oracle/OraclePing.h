#pragma once
// The earlier ping summary reader (ICU regular expressions), kept as the reference of the
// differential tests of the hand-written one.
#include <optional>
#include <string>
#include <string_view>

#include "shared/sensor-support/PingOutput.h"

namespace ferrowave::oracle {

// What the earlier implementation gives for `output`.
std::optional<PingLeg> parsePing(std::string_view output, std::string target);

}  // namespace ferrowave::oracle
