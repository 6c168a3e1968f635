#pragma once
// Counts every allocation of the program it is linked into (AllocationCount.cpp replaces the
// global operator new), so that a test or benchmark can see what one call allocates.
#include <cstddef>

namespace ferrowave::test {

// Allocations made so far by the whole program.
std::size_t allocationCount();

}  // namespace ferrowave::test
