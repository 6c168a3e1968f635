#pragma once
// The earlier bundle builder, kept as a reference for differential tests.
#include "shared/sensor-support/SensorLogBundler.h"

namespace ferrowave::sensor::oracle {

SensorLogBundle build(const std::filesystem::path& folder, std::chrono::system_clock::time_point now, int days,
                      int maxBytes, const std::optional<std::filesystem::path>& statusURL,
                      const std::optional<std::string>& appVersion, const std::string& systemVersion);

}  // namespace ferrowave::sensor::oracle
