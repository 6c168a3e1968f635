/*
 * Holds the process's vendor table in one function-local static, optionally filled from the
 * bundled resource on first read.
 */
#include "app/scanner/ProcessValues.h"

#include <atomic>
#include <mutex>

namespace ferrowave {

namespace {
VendorTable& table() {
    static VendorTable t;
    return t;
}
std::atomic<bool> bundledOnFirstUse{false};
std::once_flag bundledLoad;
}  // namespace

const VendorTable& processOUI() {
    // call_once loads it once, even when several threads read first at the same time.
    if (bundledOnFirstUse.load()) std::call_once(bundledLoad, [] { table() = loadBundledVendorTable(); });
    return table();
}

void setProcessOUI(VendorTable t) { table() = std::move(t); }

void useBundledProcessOUI() { bundledOnFirstUse = true; }

}  // namespace ferrowave
