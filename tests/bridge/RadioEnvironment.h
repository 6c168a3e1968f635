#pragma once
// A simulated radio environment of any size, written at test time: the demo environment's real
// beacons repeated under distinct BSSIDs and names, so that large scans carry realistic elements.
#include <cstddef>
#include <filesystem>

namespace ferrowave::test {

// Writes the environment with `networks` networks to `file`; the current link stays the demo's.
void writeRadioEnvironment(const std::filesystem::path& file, std::size_t networks);

}  // namespace ferrowave::test
