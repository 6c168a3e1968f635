#pragma once
// The walk over a buffer of 802.11 information elements (ID octet, length octet, body), as a
// scan or a beacon carries them. Every step checks that the element's header and its whole body
// fit before anything is taken, and the caller learns whether the walk ended exactly at the end
// of the buffer. Decoders never see the buffer itself, only a bounded reader over one body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/ByteReader.h"

namespace ferrowave::beacon {

using Bytes = std::span<const std::uint8_t>;

// Element IDs and extension IDs (IEEE 802.11) that the decoders read.
namespace eid {
inline constexpr std::uint8_t SupportedRates = 1;
inline constexpr std::uint8_t Tim = 5;
inline constexpr std::uint8_t Country = 7;
inline constexpr std::uint8_t BssLoad = 11;
inline constexpr std::uint8_t HtCapabilities = 45;
inline constexpr std::uint8_t Rsn = 48;
inline constexpr std::uint8_t ExtendedSupportedRates = 50;
inline constexpr std::uint8_t MobilityDomain = 54;
inline constexpr std::uint8_t HtOperation = 61;
inline constexpr std::uint8_t RmEnabledCapabilities = 70;
inline constexpr std::uint8_t ExtendedCapabilities = 127;
inline constexpr std::uint8_t VhtCapabilities = 191;
inline constexpr std::uint8_t VhtOperation = 192;
inline constexpr std::uint8_t Extension = 255;
}  // namespace eid
namespace ext {
inline constexpr std::uint8_t HeCapabilities = 35;
inline constexpr std::uint8_t HeOperation = 36;
inline constexpr std::uint8_t EhtOperation = 106;
inline constexpr std::uint8_t EhtCapabilities = 108;
}  // namespace ext

// Names one element kind: a plain element ID, or an extension ID behind element 255.
struct ElementKey {
    std::uint8_t id = 0;
    bool extension = false;
};
constexpr ElementKey element(std::uint8_t id) { return {id, false}; }
constexpr ElementKey extension(std::uint8_t id) { return {id, true}; }

// The bodies of the elements of one buffer, by ID; when an ID occurs twice, the later one is
// kept. Extension elements (ID 255 with a non-empty body) are kept by extension ID, their body
// starting after the extension ID; an empty element 255 stays under 255 in the plain map.
// A map is made for every network of every scan: only its presence bits are cleared, and a
// body slot is read only after its bit says it was stored, so making one costs 64 bytes of
// stores rather than the whole table.
class ElementMap {
public:
    ElementMap() {}  // the slots are written before they are read (see above)
    ElementMap(const ElementMap& other) { *this = other; }
    ElementMap& operator=(const ElementMap& other) {
        present_ = other.present_;
        for (unsigned i = 0; i < 512; ++i)
            if (bit(i)) slots_[i] = other.slots_[i];
        return *this;
    }

    void store(std::uint8_t id, Bytes body) {
        unsigned index = id;
        if (id == eid::Extension && !body.empty()) {
            index = 256u + body[0];
            body = body.subspan(1);
        }
        present_[index >> 6] |= std::uint64_t{1} << (index & 63);
        slots_[index] = Slot{body.data(), static_cast<std::uint8_t>(body.size())};
    }

    bool has(ElementKey key) const { return bit(index(key)); }
    // A reader over the body of the element, nothing when it is absent.
    std::optional<ByteReader> body(ElementKey key) const {
        const unsigned i = index(key);
        if (!bit(i)) return std::nullopt;
        return ByteReader(slots_[i].data, slots_[i].size);
    }
    // A reader over the body when it holds at least minLength octets.
    std::optional<ByteReader> body(ElementKey key, std::size_t minLength) const {
        const unsigned i = index(key);
        if (!bit(i) || slots_[i].size < minLength) return std::nullopt;
        return ByteReader(slots_[i].data, slots_[i].size);
    }

private:
    struct Slot {
        const std::uint8_t* data;
        std::uint8_t size;  // an element body holds at most 255 octets
    };
    static unsigned index(ElementKey key) { return key.extension ? 256u + key.id : key.id; }
    bool bit(unsigned i) const { return (present_[i >> 6] >> (i & 63)) & 1u; }

    std::array<std::uint64_t, 8> present_{};  // plain IDs 0..255, then extension IDs
    Slot slots_[512];
};

// Calls visit(id, ByteReader body) for every element that fits; stops at the first element
// whose header or body runs past the end. Returns true when the walk consumed the buffer
// exactly (no truncated element, no stray octet at the end).
template <typename Visit>
bool forEachElement(Bytes buffer, Visit&& visit) {
    ByteReader reader(buffer);
    while (!reader.empty()) {
        if (!reader.has(2)) return false;
        const std::uint8_t id = *reader.u8();
        const std::uint8_t length = *reader.u8();
        auto body = reader.sub(length);
        if (!body) return false;
        visit(id, *body);
    }
    return true;
}

struct ElementWalk {
    ElementMap elements;
    bool consumedExactly = true;
    std::size_t count = 0;  // elements that fitted
};

ElementWalk walkElements(Bytes buffer);

}  // namespace ferrowave::beacon
