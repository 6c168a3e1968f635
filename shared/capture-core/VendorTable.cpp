#include "shared/capture-core/VendorTable.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/Utf8.h"
#include "platform/paths/Paths.h"

namespace ferrowave {

namespace {

// Length of the line terminator at position i, 0 when there is none. Terminators: LF, VT, FF,
// CR, CR LF, NEL (U+0085), LINE SEPARATOR (U+2028), PARAGRAPH SEPARATOR (U+2029).
std::size_t terminatorAt(std::string_view t, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '\n' || c == '\v' || c == '\f') return 1;
    if (c == '\r') return (i + 1 < t.size() && t[i + 1] == '\n') ? 2 : 1;
    if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80) {
        unsigned char d = static_cast<unsigned char>(t[i + 2]);
        if (d == 0xA8 || d == 0xA9) return 3;
    }
    return 0;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

}  // namespace

VendorTable parseVendorTable(std::string_view text) {
    VendorTable table;
    if (!isValidUtf8(text)) return table;
    bool headerSeen = false;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i, len = 0;
        while (i < text.size() && (len = terminatorAt(text, i)) == 0) ++i;
        std::string_view line = text.substr(start, i - start);
        i += len;
        if (line.empty()) continue;
        if (!headerSeen) {
            headerSeen = true;
            continue;
        }
        std::vector<std::string> fields;
        std::string field;
        bool quoting = false;
        for (char ch : line) {
            if (ch == '"') {
                quoting = !quoting;
            } else if (ch == ',' && !quoting) {
                fields.push_back(std::move(field));
                field.clear();
            } else {
                field.push_back(ch);
            }
        }
        fields.push_back(std::move(field));
        if (fields.size() > 2) table[upper(fields[1])] = fields[2];
    }
    return table;
}

VendorTable loadVendorTable(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return {};
    return parseVendorTable(ss.str());
}

VendorTable loadBundledVendorTable() { return loadVendorTable(paths::resource("oui.csv")); }

std::optional<std::string> vendorForBSSID(std::string_view bssid, const VendorTable& oui) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= bssid.size()) {
        std::size_t colon = bssid.find(':', start);
        if (colon == std::string_view::npos) colon = bssid.size();
        if (colon > start) pieces.push_back(bssid.substr(start, colon - start));
        start = colon + 1;
    }
    if (pieces.size() != 6) return std::nullopt;
    // The first piece must read as one unsigned 8-bit hexadecimal number.
    std::string_view first = pieces[0];
    if (!first.empty() && first.front() == '+') first.remove_prefix(1);
    if (first.empty()) return std::nullopt;
    unsigned octet = 0;
    for (char ch : first) {
        int digit = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                    : std::isxdigit(static_cast<unsigned char>(ch))
                        ? std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10
                        : -1;
        if (digit < 0) return std::nullopt;
        octet = octet * 16 + static_cast<unsigned>(digit);
        if (octet > 0xFF) return std::nullopt;
    }
    if (octet & 0x02) return std::nullopt;  // locally administered: no vendor
    std::string key = upper(pieces[0]) + upper(pieces[1]) + upper(pieces[2]);
    auto it = oui.find(key);
    if (it == oui.end()) return std::nullopt;
    return it->second;
}

}  // namespace ferrowave
