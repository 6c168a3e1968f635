// The classic pcap reader and the radiotap / 802.11 beacon decoder behind capture summaries.
// The file is streamed through one fixed buffer, so memory stays flat however large the
// capture is; every byte of a record is read through ByteReader.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/ByteReader.h"
#include "common/Descriptor.h"
#include "common/Utf8.h"
#include "shared/capture-core/CaptureCore.h"
#include "shared/capture-core/CaptureCoreDetail.h"

namespace ferrowave {

namespace capture_detail {

namespace {

constexpr std::uint16_t kLinkTypeRadiotap = 127;
constexpr std::size_t kMaxPresenceWords = 16;
constexpr std::uint32_t kPresenceExtended = 0x80000000u;
constexpr std::uint8_t kFlagFcsAtEnd = 0x10;
constexpr std::size_t kFcsBytes = 4;

// The radiotap fields that precede and include the ones we use, in presence-bit order:
// alignment (from the start of the header) and size, as the radiotap field definitions give them.
struct RadiotapField {
    std::uint8_t alignment;
    std::uint8_t size;
};
enum RadiotapBit { kTsft = 0, kFlags, kRate, kChannel, kFhss, kAntSignal, kAntNoise, kWalkedBits };
constexpr std::array<RadiotapField, kWalkedBits> kRadiotapFields{{
    {8, 8},  // TSFT
    {1, 1},  // Flags
    {1, 1},  // Rate
    {2, 4},  // Channel: frequency, flags
    {2, 2},  // FHSS
    {1, 1},  // dBm antenna signal
    {1, 1},  // dBm antenna noise
}};

std::optional<int> acceptedDbm(std::uint8_t raw) {
    int v = static_cast<std::int8_t>(raw);
    if (v >= -120 && v <= -1) return v;
    return std::nullopt;
}

// 802.11 frame layout of a beacon.
constexpr std::size_t kBssidOffset = 16;
constexpr std::size_t kBeaconElementsOffset = 36;  // 24-byte header + timestamp, interval, capability

enum ElementId : std::uint8_t { kSsid = 0, kDsParameterSet = 3, kHtOperation = 61, kVhtOperation = 192, kExtension = 255 };
constexpr std::uint8_t kExtHeOperation = 36;

// The network name of an SSID element: its bytes when they are UTF-8, else their hexadecimal
// form. Written into `out` only when it differs, so a network heard again allocates nothing.
void assignSsidText(std::string& out, std::span<const std::uint8_t> value) {
    std::string_view bytes(reinterpret_cast<const char*>(value.data()), value.size());
    if (isValidUtf8(bytes)) {
        if (out != bytes) out.assign(bytes);
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(value.size() * 2);
    for (std::uint8_t b : value) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 0x0F]);
    }
    if (out != hex) out = std::move(hex);
}

bool allZero(std::span<const std::uint8_t> value) {
    return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

// The 6 GHz primary channel of an HE Operation element (value starts with the extension id).
std::optional<int> heSixGhzPrimary(ByteReader value) {
    if (value.size() < 7) return std::nullopt;
    auto ext = value.u8();
    if (!ext || *ext != kExtHeOperation) return std::nullopt;
    auto b1 = value.u8(), b2 = value.u8(), b3 = value.u8();
    if (!b1 || !b2 || !b3) return std::nullopt;
    std::uint32_t params = *b1 | (std::uint32_t{*b2} << 8) | (std::uint32_t{*b3} << 16);
    std::size_t start = 7;
    if (params & (1u << 14)) start += 3;  // VHT Operation Information present
    if (params & (1u << 15)) start += 1;  // co-hosted BSS
    if (!(params & (1u << 17))) return std::nullopt;  // no 6 GHz Operation Information
    if (value.size() < start + 5) return std::nullopt;
    if (!value.seek(start)) return std::nullopt;
    auto primary = value.u8();
    if (!primary || *primary == 0) return std::nullopt;
    return *primary;
}

void parseBeacon(ByteReader frame, std::optional<int> frameSignal, SummaryState& state) {
    if (frame.size() < kBeaconElementsOffset) return;
    if (!frame.seek(kBssidOffset)) return;
    auto bssidBytes = frame.bytes(6);
    if (!bssidBytes) return;
    BssidKey key = 0;
    for (std::uint8_t b : *bssidBytes) key = (key << 8) | b;

    // The last SSID element: its bytes, empty for a hidden name.
    bool ssidSeen = false;
    std::span<const std::uint8_t> ssid;
    std::optional<int> channel;
    if (!frame.seek(kBeaconElementsOffset)) return;
    for (;;) {
        auto id = frame.u8();
        auto length = frame.u8();
        if (!id || !length) break;
        auto raw = frame.bytes(*length);
        if (!raw) break;
        ByteReader value(*raw);
        switch (*id) {
            case kSsid:
                ssidSeen = true;
                ssid = *raw;
                if (allZero(ssid)) {
                    state.hidden.insert(key);
                    ssid = {};
                }
                break;
            case kDsParameterSet:
            case kHtOperation:
                if (auto c = value.u8(); c && *c != 0) channel = *c;
                break;
            case kVhtOperation:
                if (raw->size() >= 3 && !channel) {
                    value.skip(1);
                    if (auto c = value.u8(); c && *c != 0) channel = *c;
                }
                break;
            case kExtension:
                if (auto c = heSixGhzPrimary(value)) channel = c;
                break;
            default: break;
        }
    }
    if (!ssidSeen) return;

    NetworkEntry& entry = state.networks[key];
    if (ssid.empty()) {
        static constexpr std::string_view kHidden = "Hidden network";
        if (entry.ssid != kHidden) entry.ssid.assign(kHidden);
    } else {
        assignSsidText(entry.ssid, ssid);
    }
    entry.beacons += 1;
    if (frameSignal && (!entry.maxSignalDbm || *frameSignal > *entry.maxSignalDbm)) entry.maxSignalDbm = frameSignal;
    if (channel) entry.channel = channel;
}

}  // namespace

void parseRadiotap(std::span<const std::uint8_t> record, SummaryState& state) {
    CaptureSummary& summary = state.summary;
    ByteReader in(record);
    auto version = in.u8();
    in.skip(1);  // padding
    auto headerLength = in.u16le();
    if (record.size() < 8 || version != 0) return;
    if (!headerLength || *headerLength < 8 || *headerLength > record.size()) return;

    // The header as a view of its own, so that alignment counts from its first byte and no
    // field can reach into the 802.11 frame.
    ByteReader header(record.first(*headerLength));
    header.skip(4);
    std::uint32_t firstWord = 0;
    for (std::size_t words = 0;;) {
        auto word = header.u32le();
        if (!word) return;
        if (++words > kMaxPresenceWords) return;
        if (words == 1) firstWord = *word;
        if (!(*word & kPresenceExtended)) break;
    }

    std::optional<std::uint8_t> flags;
    std::optional<int> frameSignal;
    for (int bit = 0; bit < kWalkedBits; ++bit) {
        if (!(firstWord & (1u << bit))) continue;
        const RadiotapField& f = kRadiotapFields[static_cast<std::size_t>(bit)];
        if (!header.align(f.alignment)) break;
        auto field = header.sub(f.size);
        if (!field) break;
        switch (bit) {
            case kFlags: flags = field->u8(); break;
            case kChannel:
                if (auto freq = field->u16le()) summary.channelFreqMhz = *freq;
                break;
            case kAntSignal:
                if (auto raw = field->u8())
                    if (auto v = acceptedDbm(*raw)) {
                        summary.signals.push_back(*v);
                        frameSignal = v;
                    }
                break;
            case kAntNoise:
                if (auto raw = field->u8())
                    if (auto v = acceptedDbm(*raw)) summary.noises.push_back(*v);
                break;
            default: break;
        }
    }

    std::size_t frameEnd = record.size();
    if (flags && (*flags & kFlagFcsAtEnd)) frameEnd = frameEnd >= kFcsBytes ? frameEnd - kFcsBytes : 0;
    if (frameEnd <= *headerLength || frameEnd - *headerLength < 2) return;
    ByteReader frame(record.subspan(*headerLength, frameEnd - *headerLength));

    auto fc = frame.peek();
    if (!fc) return;
    int type = (*fc >> 2) & 0x03;
    switch (type) {
        case 0: summary.management += 1; break;
        case 1: summary.control += 1; return;
        case 2: summary.data += 1; return;
        default: return;
    }
    switch (*fc >> 4) {
        case 4: summary.probeRequests += 1; return;
        case 5: summary.probeResponses += 1; return;
        case 8: summary.beacons += 1; break;
        default: return;
    }
    parseBeacon(frame, frameSignal, state);
}

std::string bssidText(BssidKey key) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(17, ':');
    for (int i = 0; i < 6; ++i) {
        auto b = static_cast<std::uint8_t>(key >> (8 * (5 - i)));
        text[static_cast<std::size_t>(3 * i)] = kHex[b >> 4];
        text[static_cast<std::size_t>(3 * i + 1)] = kHex[b & 0x0F];
    }
    return text;
}

void finishSummary(SummaryState& state, const VendorTable& oui) {
    CaptureSummary& summary = state.summary;
    summary.ssidsHeard.clear();
    summary.ssidsHeard.reserve(state.networks.size());
    for (auto& [key, entry] : state.networks) {
        std::string text = bssidText(key);
        auto maker = vendor(text, oui);
        summary.ssidsHeard.push_back(
            CaptureNetwork{entry.ssid, std::move(text), entry.beacons, entry.maxSignalDbm, entry.channel, std::move(maker)});
    }
    std::sort(summary.ssidsHeard.begin(), summary.ssidsHeard.end(), [](const CaptureNetwork& a, const CaptureNetwork& b) {
        int sa = a.maxSignalDbm.value_or(-999), sb = b.maxSignalDbm.value_or(-999);
        if (sa != sb) return sa > sb;
        return a.bssid > b.bssid;
    });
    summary.hiddenBssids.clear();
    for (BssidKey key : state.hidden) summary.hiddenBssids.push_back(bssidText(key));
    std::sort(summary.hiddenBssids.begin(), summary.hiddenBssids.end());
}

}  // namespace capture_detail

namespace {

// Sequential reads of a descriptor through one buffer that reads ahead in large chunks and
// hands out views that stay valid until the next take. The buffer starts small and grows only
// as far as the largest record needs, so it never exceeds kMaxCapacity whatever the file's size.
class StreamReader {
public:
    explicit StreamReader(int fd) : fd_(fd), buffer_(kInitialCapacity) {}

    // The next n bytes, or fewer when the file ends first. n must not exceed kMaxCapacity.
    std::span<const std::uint8_t> take(std::size_t n) {
        if (end_ - start_ < n && !eof_) fill(n);
        std::size_t got = std::min(n, end_ - start_);
        std::span<const std::uint8_t> out(buffer_.data() + start_, got);
        start_ += got;
        return out;
    }

    static constexpr std::size_t kInitialCapacity = 64 * 1024;
    static constexpr std::size_t kMaxCapacity = 1024 * 1024;  // a 512 KiB record and its header always fit

private:
    void fill(std::size_t n) {
        if (buffer_.size() - start_ < n) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
            if (buffer_.size() < n) buffer_.resize(std::min(kMaxCapacity, std::bit_ceil(n)));
        }
        while (end_ - start_ < n && !eof_) {
            ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
            if (got < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "Cannot read the capture file");
            }
            if (got == 0) eof_ = true;
            end_ += static_cast<std::size_t>(got);
        }
    }

    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0, end_ = 0;
    bool eof_ = false;
};

static_assert(CaptureCore::maxRecordBytes <= StreamReader::kMaxCapacity);

enum class ByteOrder { little, big };

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t offset, ByteOrder order) {
    ByteReader r(b);
    r.seek(offset);
    return (order == ByteOrder::little ? r.u32le() : r.u32be()).value_or(0);
}

struct Magic {
    std::array<std::uint8_t, 4> bytes;
    std::optional<ByteOrder> order;  // nothing: pcapng
};
constexpr std::array<Magic, 5> kMagics{{
    {{0x0a, 0x0d, 0x0d, 0x0a}, std::nullopt},
    {{0xd4, 0xc3, 0xb2, 0xa1}, ByteOrder::little},
    {{0x4d, 0x3c, 0xb2, 0xa1}, ByteOrder::little},
    {{0xa1, 0xb2, 0xc3, 0xd4}, ByteOrder::big},
    {{0xa1, 0xb2, 0x3c, 0x4d}, ByteOrder::big},
}};

}  // namespace

CaptureSummary CaptureCore::summarize(int fd, const VendorTable* oui) {
    StreamReader in(fd);
    auto global = in.take(24);
    if (global.size() < 24) throw CaptureCoreError::invalidPcap();
    const Magic* magic = nullptr;
    for (const auto& m : kMagics)
        if (std::equal(m.bytes.begin(), m.bytes.end(), global.begin())) {
            magic = &m;
            break;
        }
    if (magic == nullptr) throw CaptureCoreError::invalidPcap();
    if (!magic->order) throw CaptureCoreError::unsupportedFormat();
    const ByteOrder order = *magic->order;

    capture_detail::SummaryState state;
    state.summary.linkType = u32(global, 20, order);
    const bool radiotap = state.summary.linkType == capture_detail::kLinkTypeRadiotap;

    for (;;) {
        auto header = in.take(16);
        if (header.empty()) break;
        if (header.size() < 16) {
            state.summary.truncated = true;
            break;
        }
        std::uint32_t captured = u32(header, 8, order);
        if (captured > maxRecordBytes) {
            state.summary.truncated = true;
            break;
        }
        auto body = in.take(captured);
        if (body.size() < captured) {
            state.summary.truncated = true;
            break;
        }
        state.summary.frames += 1;
        if (radiotap) capture_detail::parseRadiotap(body, state);
    }

    VendorTable found;
    if (oui == nullptr) found = capture_detail::bundledVendors(state);
    capture_detail::finishSummary(state, oui != nullptr ? *oui : found);
    return std::move(state.summary);
}

CaptureSummary CaptureCore::summarize(const std::filesystem::path& file, const VendorTable* oui) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + file.string());
    Descriptor guard(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return summarize(fd, oui);
}

}  // namespace ferrowave
