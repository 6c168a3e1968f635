#pragma once
// The vendor (OUI) table: assignment prefix in upper case to organisation name, read from the
// oui.csv resource. One loader serves the application's start-up, its menu and capture summaries.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ferrowave {

using VendorTable = std::unordered_map<std::string, std::string>;

// Parses the text of an oui.csv file; an empty table when the text is not valid UTF-8.
VendorTable parseVendorTable(std::string_view text);
// Reads and parses a file; an empty table when it is missing or unreadable.
VendorTable loadVendorTable(const std::filesystem::path& file);
// The table of the oui.csv resource shipped with the programs.
VendorTable loadBundledVendorTable();

// Only the entries of `prefixes` (six upper-case hexadecimal digits each): the same entries the
// whole table holds for them, found without building it, for a caller that needs a few names.
VendorTable parseVendorTable(std::string_view text, const std::vector<std::string>& prefixes);
VendorTable loadVendorTable(const std::filesystem::path& file, const std::vector<std::string>& prefixes);
VendorTable loadBundledVendorTable(const std::vector<std::string>& prefixes);

// The table's key for a BSSID: its first three octets in upper case; nothing for a malformed or
// locally administered address.
std::optional<std::string> vendorPrefix(std::string_view bssid);

// The vendor of a BSSID; nothing for a malformed or locally administered address.
std::optional<std::string> vendorForBSSID(std::string_view bssid, const VendorTable& oui);

// A noise reading in dBm made optional: the platform reports 0 when it has none.
inline std::optional<int> measuredNoise(int noise) {
    if (noise == 0) return std::nullopt;
    return noise;
}

}  // namespace ferrowave
