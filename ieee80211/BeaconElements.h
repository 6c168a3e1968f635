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
class ElementMap {
public:
    void store(std::uint8_t id, Bytes body);

    bool has(ElementKey key) const { return slot(key).has_value(); }
    // A reader over the body of the element, nothing when it is absent.
    std::optional<ByteReader> body(ElementKey key) const;
    // A reader over the body when it holds at least minLength octets.
    std::optional<ByteReader> body(ElementKey key, std::size_t minLength) const;

private:
    const std::optional<Bytes>& slot(ElementKey key) const { return key.extension ? ext_[key.id] : ids_[key.id]; }
    std::array<std::optional<Bytes>, 256> ids_{};
    std::array<std::optional<Bytes>, 256> ext_{};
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
