/*
 * Builds capture bytes by hand for the reader tests. Little-endian helpers and a concatenating +
 * produce byte vectors. radiotap() turns a Radio description into presence words and aligned
 * fields through radiotapHeader, and the frame builders lay out 802.11 headers and bodies that go
 * after it. PcapFile writes a 24-byte global header in its constructor, then a 16-byte record
 * header and the given bytes on each record call, all in the byte order chosen at construction. A
 * record is usually radiotap(...) + a frame, optionally passed through withFcs.
 */
#pragma once
// Builders for small capture files: radiotap headers laid out by the field rules, 802.11 frames,
// and classic pcap files in either byte order with micro- or nanosecond timestamps.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ferrowave::test {

using Bytes = std::vector<std::uint8_t>;

// The left operand is taken by value, so chained sums like le16(a) + le16(b) never change their
// inputs.
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Low byte first: le16(0x0401) gives {0x01, 0x04}.
inline Bytes le16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
inline Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// Radiotap field alignment and size by presence bit (the published field definitions).
struct RtField {
    // Both in bytes; alignment is counted from the start of the radiotap header.
    std::uint8_t alignment, size;
};
// A bit missing from this table makes at() throw std::out_of_range, so headers can only use the
// bits listed here.
inline RtField radiotapField(int bit) {
    static const std::map<int, RtField> fields{{0, {8, 8}},  {1, {1, 1}},  {2, {1, 1}},  {3, {2, 4}},
                                                {4, {2, 2}},  {5, {1, 1}},  {6, {1, 1}},  {7, {2, 2}},
                                                {11, {1, 1}}, {14, {2, 2}}, {19, {1, 3}}, {21, {4, 8}}};
    return fields.at(bit);
}

// One presence word of the radiotap namespace: its fields by bit, values little-endian.
using RadiotapWord = std::map<int, Bytes>;

// A radiotap header: every word but the last announces the next (bit 31) and restarts the
// radiotap namespace (bit 29), as multi-antenna drivers write per-chain fields.
inline Bytes radiotapHeader(const std::vector<RadiotapWord>& words) {
    // Version, pad and the two length bytes start at zero; the length is filled in once every
    // field is placed.
    Bytes h{0, 0, 0, 0};
    std::vector<std::uint32_t> presence;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::uint32_t p = 0;
        for (const auto& [bit, value] : words[i]) p |= 1u << bit;
        if (i + 1 < words.size()) p |= (1u << 29) | (1u << 31);
        presence.push_back(p);
    }
    // All presence words come before any field, so the first field starts at 4 + 4 × the number of
    // words.
    for (auto p : presence) h = h + le32(p);
    for (const auto& word : words)
        for (const auto& [bit, value] : word) {
            // Fields are padded up to their alignment over the whole header: with two words h
            // already has 12 bytes, so an 8-aligned TSFT gets 4 zero bytes and starts at 16.
            RtField f = radiotapField(bit);
            while (h.size() % f.alignment) h.push_back(0);
            Bytes v = value;
            // Short values are zero-padded and long ones cut to the field size, so {0x0c} given
            // for a 2-byte field becomes {0x0c, 0x00}.
            v.resize(f.size, 0);
            h = h + v;
        }
    // The total length goes little-endian into bytes 2 and 3.
    h[2] = static_cast<std::uint8_t>(h.size());
    h[3] = static_cast<std::uint8_t>(h.size() >> 8);
    return h;
}

// Each empty optional leaves its bit out of the first presence word.
struct Radio {
    std::optional<std::uint8_t> flags;
    std::optional<std::uint16_t> freq;
    std::optional<int> signal;
    std::optional<int> noise;
    std::vector<int> antennaSignals;  // per-chain signals in extra presence words
    bool tsft = false;
};

inline Bytes radiotap(const Radio& r) {
    RadiotapWord first;
    if (r.tsft) first[0] = Bytes(8, 0x11);
    if (r.flags) first[1] = {*r.flags};
    // Always present, so even radiotap({}) has a presence word with one field.
    first[2] = {0x0c};  // rate 6 Mb/s
    // The channel field is the frequency followed by a flags word: one value below 3000 MHz,
    // another from 3000 up.
    if (r.freq) first[3] = le16(*r.freq) + le16(r.freq.value() < 3000 ? 0x00a0 : 0x0140);
    // Signals are stored as one signed byte: -60 becomes 0xc4.
    if (r.signal) first[5] = {static_cast<std::uint8_t>(*r.signal)};
    if (r.noise) first[6] = {static_cast<std::uint8_t>(*r.noise)};
    std::vector<RadiotapWord> words{first};
    std::uint8_t antenna = 0;
    // Each per-chain signal gets its own presence word, carrying the signal and an antenna index
    // that counts up from 0.
    for (int s : r.antennaSignals) words.push_back({{5, {static_cast<std::uint8_t>(s)}}, {11, {antenna++}}});
    return radiotapHeader(words);
}

using Mac = std::array<std::uint8_t, 6>;

inline Bytes element(std::uint8_t id, const Bytes& value) {
    // The length is a single byte, so a value must be at most 255 bytes long.
    Bytes e{id, static_cast<std::uint8_t>(value.size())};
    return e + value;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A management frame: frame control, duration, addresses, sequence, then the body.
inline Bytes managementFrame(std::uint8_t subtype, const Mac& bssid, const Bytes& body) {
    // Type 0 with the subtype in the top nibble, e.g. 8 << 4 = 0x80 for a beacon; flags and
    // duration are zero, then broadcast destination and bssid as both source and BSSID, 24 header
    // bytes in all.
    Bytes f{static_cast<std::uint8_t>(subtype << 4), 0, 0, 0};
    Mac broadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    f.insert(f.end(), broadcast.begin(), broadcast.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.push_back(0x10);
    f.push_back(0x00);
    return f + body;
}

// A beacon: fixed fields (timestamp, interval 100 TU, capability ESS) and the elements.
inline Bytes beacon(const Mac& bssid, const Bytes& elements) {
    // 8-byte zero timestamp, interval 100, capability 0x0401 written as 01 04: 12 fixed bytes, so
    // beacon(kAp1, ssid("A")) is 24 + 12 + 3 = 39 bytes.
    Bytes fixed(8, 0);
    fixed = fixed + le16(100) + le16(0x0401);
    return managementFrame(8, bssid, fixed + elements);
}
inline Bytes probeResponse(const Mac& bssid, const Bytes& elements) {
    Bytes fixed(8, 0);
    fixed = fixed + le16(100) + le16(0x0401);
    return managementFrame(5, bssid, fixed + elements);
}
// The sender fills both address slots that managementFrame uses for the BSSID; the body is an
// empty SSID element and one rate element.
inline Bytes probeRequest(const Mac& sender) { return managementFrame(4, sender, element(0, {}) + element(1, {0x82})); }
inline Bytes ack(const Mac& to) {
    // Frame control, zero duration, then the receiver: a 10-byte frame with no body.
    Bytes f{0xd4, 0, 0, 0};
    f.insert(f.end(), to.begin(), to.end());
    return f;
}
inline Bytes dataFrame(const Mac& bssid, std::size_t payload) {
    Bytes f{0x08, 0x01, 0, 0};  // data, to DS
    for (int i = 0; i < 3; ++i) f.insert(f.end(), bssid.begin(), bssid.end());
    f.push_back(0x20);
    f.push_back(0x00);
    // After the 24-byte header come these 8 fixed bytes, then payload bytes of 0x5a, so
    // dataFrame(b, 40) is 72 bytes long.
    f = f + Bytes{0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00};
    f.resize(f.size() + payload, 0x5a);
    return f;
}

inline Bytes withFcs(Bytes frame) {
    // zlib's crc32 over every frame byte, appended little-endian as four bytes; the tests pair it
    // with radiotap flags 0x10.
    uLong crc = crc32(0L, frame.data(), static_cast<uInt>(frame.size()));
    return frame + le32(static_cast<std::uint32_t>(crc));
}

// A classic pcap file.
class PcapFile {
public:
    // Defaults to link type 127, the one the reader decodes; choosing nanoseconds changes only the
    // magic, not the record timestamps written.
    PcapFile(std::uint32_t linkType = 127, bool bigEndian = false, bool nanoseconds = false)
        : big_(bigEndian) {
        // The magic goes through put32 like every other field, so its byte order tells a reader
        // which order the file uses.
        std::uint32_t magic = nanoseconds ? 0xa1b23c4d : 0xa1b2c3d4;
        put32(magic);
        put16(2);
        put16(4);
        put32(0);
        put32(0);
        // Version 2.4, zero time zone and accuracy, snapshot length 65535.
        put32(65535);
        put32(linkType);
    }
    // One record; capturedLength overrides the length written in the record header.
    PcapFile& record(const Bytes& body, std::optional<std::uint32_t> capturedLength = std::nullopt) {
        // Record n is stamped 1700000000 + n seconds and n * 1000 in the fraction field.
        put32(1700000000 + count_);
        put32(count_ * 1000);
        // capturedLength replaces only the included length; the original length and the bytes
        // written are still the real body, so an override describes a record that doesn't match
        // what follows it.
        put32(capturedLength.value_or(static_cast<std::uint32_t>(body.size())));
        put32(static_cast<std::uint32_t>(body.size()));
        bytes_.insert(bytes_.end(), body.begin(), body.end());
        ++count_;
        return *this;
    }
    // Appends bytes with no record header, for files that end in partial data.
    PcapFile& raw(const Bytes& b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    std::string str() const { return std::string(bytes_.begin(), bytes_.end()); }
    std::size_t size() const { return bytes_.size(); }

private:
    void put16(std::uint16_t v) {
        if (big_) {
            bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
            bytes_.push_back(static_cast<std::uint8_t>(v));
        } else {
            bytes_.push_back(static_cast<std::uint8_t>(v));
            bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    }
    // Built from two put16 calls, high half first in big-endian and low half first otherwise.
    void put32(std::uint32_t v) {
        if (big_) {
            put16(static_cast<std::uint16_t>(v >> 16));
            put16(static_cast<std::uint16_t>(v));
        } else {
            put16(static_cast<std::uint16_t>(v));
            put16(static_cast<std::uint16_t>(v >> 16));
        }
    }

    bool big_;
    // Numbers the records for their timestamps.
    std::uint32_t count_ = 0;
    Bytes bytes_;
};

}  // namespace ferrowave::test
