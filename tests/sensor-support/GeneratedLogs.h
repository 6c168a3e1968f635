#pragma once
// Log texts for differential tests: lines of every form the redaction patterns meet, some of
// them reaching into the next lines (names and values after line breaks, quoted values over
// several lines), in an order and with line endings drawn from `seed`.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ferrowave::test {

std::string generatedLog(std::uint32_t seed, std::size_t bytes);

}  // namespace ferrowave::test
