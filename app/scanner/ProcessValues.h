#pragma once
// Values the whole application reads, set once at start-up before any server runs.
#include "shared/capture-core/VendorTable.h"

namespace ferrowave {

// The application's vendor table; empty until setProcessOUI and when the resource is missing.
// After useBundledProcessOUI, the bundled table, read at the first call.
const VendorTable& processOUI();
// Called once by the entry, before the bridge's accept loop exists.
void setProcessOUI(VendorTable table);
// The bundled table is parsed when it is first needed (the first scan), not at start: a tray
// that is never asked to scan does not hold it.
void useBundledProcessOUI();

}  // namespace ferrowave
