#pragma once
// Pieces of the capture core that its callers never need, kept visible for its own tests.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/Json.h"
#include "shared/capture-core/CaptureCore.h"
#include "shared/capture-core/VendorTable.h"

namespace ferrowave::capture_detail {

// A JSON value that the JSON reader holds as an integer (not a Boolean, not floating point).
std::optional<std::int64_t> jsonInteger(const Json* value);

// The vendor of a BSSID text: the same rule as vendorForBSSID.
std::optional<std::string> vendor(std::string_view bssid, const VendorTable& oui);

// Six address bytes packed into one integer; the text form is made once per BSSID at the end.
using BssidKey = std::uint64_t;
std::string bssidText(BssidKey key);

struct NetworkEntry {
    std::string ssid;
    std::int64_t beacons = 0;
    std::optional<int> maxSignalDbm;
    std::optional<int> channel;
};

// Everything one summary builds up while the file is read.
struct SummaryState {
    CaptureSummary summary;
    std::unordered_map<BssidKey, NetworkEntry> networks;
    std::unordered_set<BssidKey> hidden;
};

// Decodes one record's bytes as radiotap + 802.11 into the state. Never fails: anything
// malformed ends the decoding of that frame with whatever was recorded so far.
void parseRadiotap(std::span<const std::uint8_t> record, SummaryState& state);

// The entries of the bundled oui.csv for the networks heard: only they are looked up, so a
// summary pays for the table in proportion to what it names, and one without networks not at all.
VendorTable bundledVendors(const SummaryState& state);

// Orders the networks and hidden BSSIDs into the summary's lists.
void finishSummary(SummaryState& state, const VendorTable& oui);

}  // namespace ferrowave::capture_detail
