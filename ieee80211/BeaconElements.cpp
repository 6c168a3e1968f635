#include "ieee80211/BeaconElements.h"

namespace ferrowave::beacon {

void ElementMap::store(std::uint8_t id, Bytes body) {
    if (id == eid::Extension && !body.empty()) {
        ext_[body[0]] = body.subspan(1);
        return;
    }
    ids_[id] = body;
}

std::optional<ByteReader> ElementMap::body(ElementKey key) const {
    const auto& s = slot(key);
    if (!s) return std::nullopt;
    return ByteReader(*s);
}

std::optional<ByteReader> ElementMap::body(ElementKey key, std::size_t minLength) const {
    const auto& s = slot(key);
    if (!s || s->size() < minLength) return std::nullopt;
    return ByteReader(*s);
}

ElementWalk walkElements(Bytes buffer) {
    ElementWalk walk;
    walk.consumedExactly = forEachElement(buffer, [&](std::uint8_t id, const ByteReader& body) {
        walk.elements.store(id, body.view());
        ++walk.count;
    });
    return walk;
}

}  // namespace ferrowave::beacon
