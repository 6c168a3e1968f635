/*
 * Builds raw information-element octet strings for the parser tests. An Elements value collects
 * id, length and body triples through chained calls. The free functions make bodies for the HT,
 * VHT, HE and EHT capability and operation elements: the fields these tests vary are parameters,
 * and the other octets are fixed or zero. ext() wraps a body in element 255 with its extension id
 * first. raw() appends octets without framing, so tests can build truncated or malformed buffers.
 * span() views the stored vector, so it is valid only while the Elements value lives and is not
 * changed.
 */
#pragma once
// Builds information-element buffers for tests, element by element.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace ferrowave::test {

class Elements {
public:
    Elements& add(std::uint8_t id, std::vector<std::uint8_t> body) {
        bytes_.push_back(id);
        // The length is a single octet, so bodies must stay below 256 octets for the cast to keep
        // their size.
        bytes_.push_back(static_cast<std::uint8_t>(body.size()));
        bytes_.insert(bytes_.end(), body.begin(), body.end());
        return *this;
    }
    Elements& ext(std::uint8_t extId, std::vector<std::uint8_t> body) {
        // The length written includes the extension id: ext(35, {1,2,3}) yields 255, 4, 35, 1, 2,
        // 3.
        body.insert(body.begin(), extId);
        return add(255, std::move(body));
    }
    Elements& raw(std::vector<std::uint8_t> octets) {
        bytes_.insert(bytes_.end(), octets.begin(), octets.end());
        return *this;
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::span<const std::uint8_t> span() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// Bodies of the capability and operation elements with the fields the rate and width rules read.
inline std::vector<std::uint8_t> htCaps(std::uint8_t info0, std::vector<std::uint8_t> mcs) {
    // HT capability info's low octet goes at 0, and up to 16 MCS-set octets are copied from offset
    // 3, after the 2-octet info and 1 parameter octet.
    std::vector<std::uint8_t> b(26, 0);
    b[0] = info0;
    for (std::size_t i = 0; i < mcs.size() && i < 16; ++i) b[3 + i] = mcs[i];
    return b;
}
inline std::vector<std::uint8_t> htOp(std::uint8_t primary, std::uint8_t secondaryOffset) {
    std::vector<std::uint8_t> b(22, 0);
    b[0] = primary;
    b[1] = secondaryOffset;
    return b;
}
inline std::vector<std::uint8_t> vhtCaps(std::uint8_t info0, std::uint16_t rxMap) {
    std::vector<std::uint8_t> b(12, 0);
    b[0] = info0;
    // The receive map uses two bits per stream, starting with stream 1. 0xFFFA gives 10, 10 and
    // then 11s, which means two streams of MCS 0-9 and the rest unsupported.
    b[4] = rxMap & 0xFF;
    b[5] = rxMap >> 8;
    return b;
}
inline std::vector<std::uint8_t> vhtOp(std::uint8_t width, std::uint8_t ccfs0, std::uint8_t ccfs1) {
    return {width, ccfs0, ccfs1, 0xFC, 0xFF};
}
inline std::vector<std::uint8_t> heCaps(std::uint16_t rxMap80, std::uint16_t rxMap160 = 0xFFFF, bool with160 = false) {
    // Seventeen capability octets stay zero. A 21-octet body holds the maps for up to 80 MHz, and
    // 25 octets add the 160 MHz maps, of which only the receive half is written.
    std::vector<std::uint8_t> b(with160 ? 25 : 21, 0);
    b[17] = rxMap80 & 0xFF;
    b[18] = rxMap80 >> 8;
    b[19] = rxMap80 & 0xFF;  // transmit map, not read
    b[20] = rxMap80 >> 8;
    if (with160) {
        b[21] = rxMap160 & 0xFF;
        b[22] = rxMap160 >> 8;
    }
    return b;
}
// HE Operation with optional VHT information / co-hosted indicator and 6 GHz information.
inline std::vector<std::uint8_t> heOp(bool vhtInfo, bool coHosted, bool sixGhz, std::uint8_t control = 0,
                                      std::uint8_t ccfs0 = 0, std::uint8_t ccfs1 = 0) {
    // Bits 14, 15 and 17 announce the VHT, co-hosted and 6 GHz fields. The three low octets go
    // little-endian, followed by the fixed octets 01 FC FF.
    std::uint32_t params = (vhtInfo ? 1u << 14 : 0) | (coHosted ? 1u << 15 : 0) | (sixGhz ? 1u << 17 : 0);
    std::vector<std::uint8_t> b{std::uint8_t(params), std::uint8_t(params >> 8), std::uint8_t(params >> 16), 0x01, 0xFC, 0xFF};
    if (vhtInfo) b.insert(b.end(), {1, 42, 0});
    if (coHosted) b.push_back(3);
    // The optional parts follow in that order. In a body with only 6 GHz information, control and
    // the two CCFS octets sit at 7-9; with all three parts they sit at 11-13, in 15 octets. A bare
    // body is zero-padded to 10.
    if (sixGhz) b.insert(b.end(), {37, control, ccfs0, ccfs1, 0x0C});
    while (b.size() < 10) b.push_back(0);
    return b;
}
inline std::vector<std::uint8_t> ehtOp(std::uint8_t control, std::uint8_t ccfs0, std::uint8_t ccfs1, bool infoPresent = true) {
    // Bit 0 of the first octet flags the operation information. After four fixed octets, control,
    // CCFS0 and CCFS1 sit at offsets 5-7.
    return {std::uint8_t(infoPresent ? 0x01 : 0x00), 0x44, 0x44, 0x44, 0x44, control, ccfs0, ccfs1};
}
// EHT Capabilities with the receive NSS of the three MCS groups for 80, 160 and 320 MHz.
inline std::vector<std::uint8_t> ehtCaps(std::uint8_t nss80, std::uint8_t nss160, std::uint8_t nss320) {
    // Eleven zero capability octets come first, then three octets each for 80, 160 and 320 MHz,
    // with n in both nibbles. ehtCaps(4,4,4) ends in nine 0x44 octets, 20 octets in all.
    std::vector<std::uint8_t> b(11, 0);
    for (std::uint8_t n : {nss80, nss160, nss320})
        for (int g = 0; g < 3; ++g) b.push_back(static_cast<std::uint8_t>(n | n << 4));
    return b;
}

}  // namespace ferrowave::test
