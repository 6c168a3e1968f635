#include "tests/ieee80211/AllocationCount.h"

#include <atomic>
#include <cstdlib>
#include <new>

// GCC takes the replaced pair for a mismatch once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ferrowave::test {

std::size_t allocationCount() { return allocations.load(std::memory_order_relaxed); }

}  // namespace ferrowave::test
