#include "app/scanner/ProcessValues.h"

namespace ferrowave {

namespace {
VendorTable& table() {
    static VendorTable t;
    return t;
}
}  // namespace

const VendorTable& processOUI() { return table(); }
void setProcessOUI(VendorTable t) { table() = std::move(t); }

}  // namespace ferrowave
