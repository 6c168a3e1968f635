/*
 * Walks an element buffer once, storing and counting each element that fits, and records whether
 * the walk ended exactly at the buffer's end.
 */
#include "ieee80211/BeaconElements.h"

namespace ferrowave::beacon {

ElementWalk walkElements(Bytes buffer) {
    ElementWalk walk;
    walk.consumedExactly = forEachElement(buffer, [&](std::uint8_t id, const ByteReader& body) {
        walk.elements.store(id, body.view());
        ++walk.count;
    });
    return walk;
}

}  // namespace ferrowave::beacon
