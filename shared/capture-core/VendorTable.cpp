#include "shared/capture-core/VendorTable.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/TextLines.h"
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

// The first bytes of the terminators.
constexpr std::array<bool, 256> kMayEndLine = [] {
    std::array<bool, 256> may{};
    for (unsigned char c : {'\n', '\v', '\f', '\r'}) may[c] = true;
    may[0xC2] = may[0xE2] = true;
    return may;
}();

// The position of the next line terminator from `i` (the text's size when there is none), and
// its length in `len`.
std::size_t nextTerminator(std::string_view t, std::size_t i, std::size_t& len) {
    const char* p = t.data();
    const std::size_t n = t.size();
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    while (i < n) {
        // Eight bytes at a time while none is a control character up to CR or a non-ASCII byte.
        while (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((((w - kOnes * 0x0E) & ~w) | w) & kHighs) break;
            i += 8;
        }
        const std::size_t stop = std::min(n, i + 8);
        for (; i < stop; ++i)
            if (kMayEndLine[static_cast<unsigned char>(p[i])] && (len = terminatorAt(t, i)) != 0) return i;
    }
    len = 0;
    return n;
}

// Calls `use` with every line after the header, the first line that is not empty.
template <typename Use>
void eachEntryLine(std::string_view text, Use&& use) {
    bool headerSeen = false;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i, len = 0;
        i = nextTerminator(text, i, len);
        std::string_view line = text.substr(start, i - start);
        i += len;
        if (line.empty()) continue;
        if (!headerSeen) {
            headerSeen = true;
            continue;
        }
        use(line);
    }
}

// The comma-separated fields of a line. A quote toggles quoting and is dropped; a comma inside
// quotes belongs to the field.
std::vector<std::string> splitFields(std::string_view line) {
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
    return fields;
}

// std::toupper of every byte in the current locale, asked once per table rather than per byte.
using UpperTable = std::array<char, 256>;
UpperTable upperTable() {
    UpperTable table{};
    for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = static_cast<char>(std::toupper(c));
    return table;
}

// A key of up to seven bytes packed into one integer, its length in the top byte, so that
// looking one up is an integer comparison.
constexpr std::size_t kMaxPackedKey = 7;
std::uint64_t packKey(std::string_view key) {
    std::uint64_t packed = static_cast<std::uint64_t>(key.size()) << 56;
    for (std::size_t i = 0; i < key.size(); ++i)
        packed |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i])) << (8 * (6 - i));
    return packed;
}

// The packed key of a line: its second field upper-cased, by the rules of splitFields, without
// building the fields; nothing when there is no second field or it is longer than a packed key.
std::optional<std::uint64_t> lineKey(std::string_view line, const UpperTable& toUpper) {
    char field[kMaxPackedKey];
    std::size_t size = 0, index = 0;
    bool quoting = false;
    for (char ch : line) {
        if (ch == '"') {
            quoting = !quoting;
        } else if (ch == ',' && !quoting) {
            if (++index > 1) break;
        } else if (index == 1) {
            if (size == kMaxPackedKey) return std::nullopt;
            field[size++] = toUpper[static_cast<unsigned char>(ch)];
        }
    }
    if (index == 0) return std::nullopt;
    return packKey(std::string_view(field, size));
}

void addEntry(VendorTable& table, std::string_view line) {
    std::vector<std::string> fields = splitFields(line);
    if (fields.size() > 2) table[upper(fields[1])] = std::move(fields[2]);
}

// A vendor table is a few megabytes; anything far larger, or not a regular file, is not one.
constexpr std::size_t kMaxTableBytes = 64 * 1024 * 1024;

// A file's bytes, in pages of their own that go back to the system when the text is dropped:
// from the allocator, a buffer this large would stay in the arena of the thread that read it
// (the allocator raises its threshold for mapping after the first such buffer is freed).
struct PageBuffer {
    char* bytes = nullptr;
    std::size_t capacity = 0;
    explicit PageBuffer(std::size_t size) : capacity(size) {
        if (size == 0) return;
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        bytes = static_cast<char*>(p);
    }
    PageBuffer(PageBuffer&& other) noexcept : bytes(std::exchange(other.bytes, nullptr)), capacity(other.capacity) {}
    PageBuffer& operator=(PageBuffer&&) = delete;
    ~PageBuffer() {
        if (bytes != nullptr) ::munmap(bytes, capacity);
    }
};

struct TableText {
    PageBuffer buffer;
    std::size_t size = 0;
    std::string_view view() const { return {buffer.bytes, size}; }
};

std::optional<TableText> readTableFile(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<TableText> text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxTableBytes) {
        const auto capacity = static_cast<std::size_t>(st.st_size);
        TableText read{PageBuffer(capacity), 0};
        bool failed = false;
        while (read.size < capacity) {
            ssize_t n = ::read(fd, read.buffer.bytes + read.size, capacity - read.size);
            if (n > 0) {
                read.size += static_cast<std::size_t>(n);
            } else if (n == 0) {
                break;  // shorter than it was a moment ago
            } else if (errno != EINTR) {
                failed = true;
                break;
            }
        }
        if (!failed) text.emplace(std::move(read));
    }
    ::close(fd);
    return text;
}

}  // namespace

VendorTable parseVendorTable(std::string_view text) {
    VendorTable table;
    if (!isValidUtf8(text)) return table;
    eachEntryLine(text, [&](std::string_view line) { addEntry(table, line); });
    return table;
}

VendorTable parseVendorTable(std::string_view text, const std::vector<std::string>& prefixes) {
    VendorTable table;
    if (prefixes.empty() || !isValidUtf8(text)) return table;
    std::vector<std::uint64_t> wanted;
    for (const auto& prefix : prefixes) {
        if (prefix.size() > kMaxPackedKey) {
            // Not a prefix of this registry; still answered by the rules of the whole table.
            VendorTable whole = parseVendorTable(text);
            for (const auto& p : prefixes)
                if (auto it = whole.find(p); it != whole.end()) table.insert(*it);
            return table;
        }
        wanted.push_back(packKey(prefix));
    }
    std::sort(wanted.begin(), wanted.end());
    const UpperTable toUpper = upperTable();
    eachEntryLine(text, [&](std::string_view line) {
        auto key = lineKey(line, toUpper);
        if (key && std::binary_search(wanted.begin(), wanted.end(), *key)) addEntry(table, line);
    });
    return table;
}

VendorTable loadVendorTable(const std::filesystem::path& file) {
    auto text = readTableFile(file);
    return text ? parseVendorTable(text->view()) : VendorTable{};
}

VendorTable loadVendorTable(const std::filesystem::path& file, const std::vector<std::string>& prefixes) {
    if (prefixes.empty()) return {};
    auto text = readTableFile(file);
    return text ? parseVendorTable(text->view(), prefixes) : VendorTable{};
}

VendorTable loadBundledVendorTable() { return loadVendorTable(paths::resource("oui.csv")); }

VendorTable loadBundledVendorTable(const std::vector<std::string>& prefixes) {
    return loadVendorTable(paths::resource("oui.csv"), prefixes);
}

std::optional<std::string> vendorPrefix(std::string_view bssid) {
    const std::vector<std::string_view> pieces = splitPieces(bssid, ':');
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
    return upper(pieces[0]) + upper(pieces[1]) + upper(pieces[2]);
}

std::optional<std::string> vendorForBSSID(std::string_view bssid, const VendorTable& oui) {
    auto key = vendorPrefix(bssid);
    if (!key) return std::nullopt;
    auto it = oui.find(*key);
    if (it == oui.end()) return std::nullopt;
    return it->second;
}

}  // namespace ferrowave
