/*
 * Turns capture fixtures into CorpusBuffer records that hold the element list of each beacon or
 * probe response, and writes such lists back out as a capture. loadElementCorpus picks fixtures by
 * extension, in path order, and hands each file to loadElementBuffers. That function reads bare
 * element lists, a single raw frame or a classic pcap, whose records are unwrapped from radiotap
 * or PPI before fromFrame checks the frame type and cuts out the BSSID, beacon interval and
 * elements. uniqueBuffers drops repeated element octets, and beaconPcap builds a link-type-105
 * capture that loads back through the same path.
 */
#include "tests/ieee80211/ElementCorpus.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "common/ByteReader.h"

namespace ferrowave::test {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kLinkIeee80211 = 105;
constexpr std::uint32_t kLinkRadiotap = 127;
constexpr std::uint32_t kLinkPpi = 192;

std::vector<std::uint8_t> readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string macText(std::span<const std::uint8_t> mac) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

// The 802.11 frame inside a radiotap header, without a trailing FCS when the Flags field says so.
std::optional<std::span<const std::uint8_t>> fromRadiotap(std::span<const std::uint8_t> packet) {
    ByteReader r(packet);
    if (!r.skip(2)) return std::nullopt;
    auto length = r.u16le();
    // The little-endian header length follows version and pad. It must fit in the packet, because
    // the frame is taken from that offset.
    if (!length || *length > packet.size()) return std::nullopt;
    std::uint32_t first = 0;
    // Present words chain while bit 31 is set. All of them are consumed so that the reader reaches
    // the first field, but only the first word's bits are used.
    for (bool firstWord = true;; firstWord = false) {
        auto word = r.u32le();
        if (!word) return std::nullopt;
        if (firstWord) first = *word;
        if (!(*word & 0x80000000u)) break;
    }
    // Only fields before Flags are walked. TSFT (bit 0) needs 8-octet alignment and 8 octets, then
    // Flags (bit 1) is one octet in which 0x10 marks a trailing FCS.
    bool fcs = false;
    if (first & 0x01) {  // TSFT, 8 octets aligned to 8
        if (!r.align(8) || !r.skip(8)) return std::nullopt;
    }
    if (first & 0x02) {
        auto flags = r.u8();
        if (!flags) return std::nullopt;
        fcs = *flags & 0x10;
    }
    auto frame = packet.subspan(*length);
    // Example: a header length of 18 in a 120-octet packet leaves 102 octets, or 98 once the FCS
    // is dropped. A frame shorter than 4 octets becomes empty.
    if (fcs) frame = frame.first(frame.size() >= 4 ? frame.size() - 4 : 0);
    return frame;
}

// The 802.11 frame inside a PPI header; the 802.11-Common field's flags tell about the FCS.
std::optional<std::span<const std::uint8_t>> fromPpi(std::span<const std::uint8_t> packet) {
    ByteReader r(packet);
    if (!r.skip(2)) return std::nullopt;
    auto length = r.u16le();
    // Version and flags are skipped, then the length is read and the 4-octet link type skipped, so
    // the fields begin at offset 8.
    if (!length || *length > packet.size() || !r.skip(4)) return std::nullopt;
    bool fcs = false;
    // Fields are read within the header only, so a field size cannot reach into the 802.11 frame.
    auto fields = ByteReader(packet.first(*length));
    fields.seek(8);
    while (fields.has(4)) {
        auto type = fields.u16le();
        auto size = fields.u16le();
        // A size that runs past the header ends the walk, and fields read before it still count.
        auto data = fields.sub(*size);
        if (!data) break;
        // Field type 2 holds an 8-octet TSF and then flags, where bit 0 marks an FCS. If there are
        // several such fields, the last one decides.
        if (*type == 2 && data->skip(8)) {  // 802.11-Common: TSF, then flags
            if (auto flags = data->u16le()) fcs = *flags & 0x0001;
        }
    }
    auto frame = packet.subspan(*length);
    if (fcs) frame = frame.first(frame.size() >= 4 ? frame.size() - 4 : 0);
    return frame;
}

std::optional<CorpusBuffer> fromFrame(std::span<const std::uint8_t> frame) {
    // Management header (24) and the fixed fields of a beacon or probe response (12).
    if (frame.size() < 36) return std::nullopt;
    const std::uint8_t fc = frame[0];
    // Only the first frame-control octet is checked: 0x80 is a beacon and 0x50 a probe response.
    if (fc != 0x80 && fc != 0x50) return std::nullopt;
    CorpusBuffer b;
    // Address 3, at offset 16, is taken as the BSSID. After 24 header octets and 8 timestamp
    // octets the interval sits at 32-33, so 64 00 reads as 100, and the elements start at 36.
    b.bssid = macText(frame.subspan(16, 6));
    b.beaconInterval = frame[32] | frame[33] << 8;
    b.elements.assign(frame.begin() + 36, frame.end());
    return b;
}

std::vector<CorpusBuffer> fromPcap(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    std::vector<CorpusBuffer> out;
    ByteReader r(bytes);
    auto magic = r.u32le();
    // Only the little-endian microsecond magic is accepted, and any other capture yields nothing.
    // The 16 skipped octets are version, time zone, accuracy and snapshot length, which puts the
    // link type at offset 20.
    if (!magic || *magic != 0xa1b2c3d4u || !r.skip(16)) return out;
    auto linkField = r.u32le();
    if (!linkField) return out;
    const std::uint32_t link = *linkField & 0xFFFF;  // upper bits may carry FCS-length hints
    // frameNo counts every record, skipped ones included, so it matches the record's position in
    // the file. Each record header is timestamps (8 octets), captured length, then on-wire length.
    for (int frameNo = 1; r.has(16); ++frameNo) {
        r.skip(8);
        auto captured = r.u32le();
        r.skip(4);
        auto packet = r.bytes(*captured);
        // A captured length that runs past the file ends the loop, and the earlier results are
        // kept.
        if (!packet) break;
        std::optional<std::span<const std::uint8_t>> frame;
        if (link == kLinkIeee80211) frame = *packet;
        if (link == kLinkRadiotap) frame = fromRadiotap(*packet);
        if (link == kLinkPpi) frame = fromPpi(*packet);
        // Other link types and wrappers that fail to parse skip the record.
        if (!frame) continue;
        if (auto b = fromFrame(*frame)) {
            b->file = name;
            b->frame = frameNo;
            out.push_back(std::move(*b));
        }
    }
    return out;
}

}  // namespace

std::vector<CorpusBuffer> loadElementBuffers(const fs::path& file) {
    const std::string name = file.filename().string();
    const auto bytes = readBytes(file);
    const auto ext = file.extension().string();
    // Bare element lists have no header: they get frame 1, no BSSID and no interval, and the whole
    // file becomes the elements.
    if (ext == ".ies" || ext == ".dat") return {CorpusBuffer{name, 1, std::nullopt, std::nullopt, bytes}};
    if (ext == ".bin") {
        auto b = fromFrame(bytes);
        if (!b) return {};
        b->file = name;
        b->frame = 1;
        return {*b};
    }
    // Every other extension, including .cap, is read as pcap.
    return fromPcap(bytes, name);
}

std::vector<CorpusBuffer> loadElementCorpus(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) {
        const auto ext = e.path().extension().string();
        if (ext == ".pcap" || ext == ".cap" || ext == ".ies" || ext == ".dat" || ext == ".bin") files.push_back(e.path());
    }
    // Files are sorted by full path so the corpus order is stable. Subfolders are not entered.
    std::sort(files.begin(), files.end());
    std::vector<CorpusBuffer> all;
    for (const auto& f : files) {
        auto some = loadElementBuffers(f);
        std::move(some.begin(), some.end(), std::back_inserter(all));
    }
    return all;
}

std::vector<CorpusBuffer> uniqueBuffers(std::vector<CorpusBuffer> buffers) {
    std::set<std::vector<std::uint8_t>> seen;
    std::vector<CorpusBuffer> out;
    for (auto& b : buffers)
        if (seen.insert(b.elements).second) out.push_back(std::move(b));
    return out;
}

std::string beaconPcap(const std::vector<CorpusBuffer>& buffers) {
    std::string out;
    auto put16 = [&](std::uint16_t v) { out.push_back(char(v & 0xFF)), out.push_back(char(v >> 8)); };
    auto put32 = [&](std::uint32_t v) { put16(std::uint16_t(v & 0xFFFF)), put16(std::uint16_t(v >> 16)); };
    // The global header is magic, version 2.4, zero time zone and accuracy, snapshot 262144 and
    // link type 105, all little-endian as fromPcap expects.
    put32(0xa1b2c3d4u);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(262144);
    put32(kLinkIeee80211);
    for (const auto& b : buffers) {
        std::string frame;
        // Every frame shares one source and BSSID. Interval 100 and capabilities 0x0011 end the 36
        // octets, so fromFrame finds the elements at 36 again.
        frame += std::string("\x80\x00\x00\x00", 4);                      // beacon, duration
        frame += std::string(6, '\xff');                                 // broadcast
        frame += std::string("\x02\x00\x00\x00\x00\x01", 6);             // source
        frame += std::string("\x02\x00\x00\x00\x00\x01", 6);             // BSSID
        frame += std::string(2, '\0');                                   // sequence
        frame += std::string(8, '\0');                                   // timestamp
        frame += std::string("\x64\x00\x11\x00", 4);                      // interval 100, capabilities
        frame.append(b.elements.begin(), b.elements.end());
        put32(0);
        put32(0);
        // Timestamps are zero, and the captured and on-wire lengths both equal the frame size, so
        // each buffer reads back as one beacon.
        put32(static_cast<std::uint32_t>(frame.size()));
        put32(static_cast<std::uint32_t>(frame.size()));
        out += frame;
    }
    return out;
}

}  // namespace ferrowave::test
