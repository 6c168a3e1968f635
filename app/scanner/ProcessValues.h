#pragma once
// Values the whole application reads, set once at start-up before any server runs.
#include "shared/capture-core/VendorTable.h"

namespace ferrowave {

// The application's vendor table; empty until setProcessOUI and when the resource is missing.
const VendorTable& processOUI();
// Called once by the entry, before the bridge's accept loop exists.
void setProcessOUI(VendorTable table);

}  // namespace ferrowave
